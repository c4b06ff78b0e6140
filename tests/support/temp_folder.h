#pragma once

#include <filesystem>
#include <string>

namespace support {

// Creates a new, empty folder under the system's temporary folder, named `prefix` and a
// random part, and returns its path; the standard library's calls work on every platform.
std::filesystem::path make_temp_folder(const std::string& prefix);

}  // namespace support
