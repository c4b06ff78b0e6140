#include "reports/workbook_in_use.h"

#ifdef _WIN32
#include <windows.h>
#endif

bool workbook_in_use(const std::filesystem::path& path) {
#ifdef _WIN32
    // The access a replacement needs (delete), sharing everything but write: another handle
    // with write access, or one that shares no delete, makes this a sharing violation.
    HANDLE file =
        CreateFileW(path.c_str(), GENERIC_READ | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
    }
    CloseHandle(file);
    return false;
#else
    (void)path;
    return false;
#endif
}
