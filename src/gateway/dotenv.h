#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>

// A .env file that exists but cannot be read as UTF-8 text.
class DotenvError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Loads KEY=VALUE lines into the environment; a variable the environment already holds keeps
// its value. A missing file changes nothing; lines that cannot be parsed are skipped.
// Understood: blank and "#" comment lines, an optional "export " prefix, single-quoted
// (literal) and double-quoted values, and ${NAME} references to other variables.
void load_dotenv_file(const std::filesystem::path& path);

// ".env" in the current folder, else in the program's folder; the first found wins.
std::optional<std::filesystem::path> find_dotenv();

// find_dotenv() then load_dotenv_file(); nothing when no file is found.
void load_dotenv();
