#pragma once

// Where the workbook reader and writer open .xlsx packages (zip files) on disk: the one place
// that turns a path into what the zip library takes.

#include <unzip.h>
#include <zip.h>

#include <filesystem>
#include <optional>
#include <string>

// An existing package opened for reading; null when it cannot be opened as a zip file.
unzFile open_package_for_reading(const std::filesystem::path& path);

// The whole content of the package's current part; nothing when it cannot be opened or read
// to its end.
std::optional<std::string> read_current_part(unzFile zip);

// A new package, replacing any file at `path`; null when it cannot be created.
zipFile create_package(const std::filesystem::path& path);
