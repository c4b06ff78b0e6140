#pragma once

#include <filesystem>
#include <string>

namespace support {

// Creates a new, empty folder under the system's temporary folder, named `prefix` and a
// random part, and returns its path; the standard library's calls work on every platform.
std::filesystem::path make_temp_folder(const std::string& prefix);

// Removes `folder` and what it holds. Windows removes no open file, and a process keeps the
// folder locks it took until it ends: there such a file and the folders above it stay (the
// monitors of this process share the lock again), everything else goes.
void remove_temp_folder(const std::filesystem::path& folder);

// The bytes of `path`; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);
// Writes `content` as the whole of `path`, its folders made first.
void write_file(const std::filesystem::path& path, const std::string& content);

}  // namespace support
