/*
 * Holds an existing file open on Windows, so that opening it for writing elsewhere fails until
 * release.
 */
#include "support/file_holder.h"

#ifdef _WIN32
#include <windows.h>

namespace support {

FileHolder::FileHolder(const std::filesystem::path& path, bool share_delete) {
    const DWORD share = FILE_SHARE_READ | (share_delete ? FILE_SHARE_DELETE : 0);
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    // CreateFileW fails with INVALID_HANDLE_VALUE, not null; storing that would make holds() true.
    if (handle != INVALID_HANDLE_VALUE)
        handle_ = handle;
}

void FileHolder::release() {
    if (handle_ != nullptr)
        CloseHandle(static_cast<HANDLE>(handle_));
    // The destructor calls this again after an explicit release; null prevents a second close.
    handle_ = nullptr;
}

}  // namespace support
#endif
