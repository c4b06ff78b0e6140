#pragma once

#include <filesystem>

namespace support {

// Whether `file` is locked, as another program that opens it finds: the probe opens the file
// on its own, so it sees a lock of its own process too.
bool lock_is_held(const std::filesystem::path& file);

}  // namespace support
