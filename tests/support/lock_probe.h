#pragma once

#include <filesystem>

namespace support {

// Whether `file` is locked, as another program that opens it finds: the probe opens the file
// on its own, so it sees a lock of its own process too.
bool lock_is_held(const std::filesystem::path& file);

#ifdef _WIN32
// Holds `file` open for reading while it lives, sharing it with readers only, as a backup
// program or a virus scanner may: nobody can open it for writing meanwhile.
class SharedReadOnly {
  public:
    explicit SharedReadOnly(const std::filesystem::path& file);
    ~SharedReadOnly();
    SharedReadOnly(const SharedReadOnly&) = delete;
    SharedReadOnly& operator=(const SharedReadOnly&) = delete;

  private:
    void* handle_;
};
#endif

}  // namespace support
