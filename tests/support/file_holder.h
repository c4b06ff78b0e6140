#pragma once

#include <filesystem>

namespace support {

#ifdef _WIN32
// A handle on an existing file as a spreadsheet program keeps the workbook it has open: with
// write access, sharing read, and delete too when `share_delete`. Windows applies sharing to
// every handle alike, so one of this process stands for another program's. Closed with the
// object or by release().
class FileHolder {
  public:
    FileHolder(const std::filesystem::path& path, bool share_delete);
    ~FileHolder() { release(); }
    FileHolder(const FileHolder&) = delete;
    FileHolder& operator=(const FileHolder&) = delete;

    bool holds() const { return handle_ != nullptr; }
    void release();

  private:
    void* handle_ = nullptr;
};
#endif

}  // namespace support
