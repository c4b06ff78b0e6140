/*
 * Probes a lock by trying to take it without waiting through a newly opened handle, giving back at
 * once whatever it wins.
 */
#include "support/lock_probe.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace support {

bool lock_is_held(const std::filesystem::path& file) {
#ifdef _WIN32
    HANDLE handle = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    // A file that cannot be opened, such as a missing one, counts as not held.
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    // Zeroed offset plus length 1 means only byte 0 is tried; the unlock must name the same range.
    OVERLAPPED whole{};
    const bool locked =
        LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &whole);
    // Read the error before later calls can overwrite it.
    const bool held = !locked && GetLastError() == ERROR_LOCK_VIOLATION;
    if (locked)
        UnlockFileEx(handle, 0, 1, 0, &whole);
    CloseHandle(handle);
    return held;
#else
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // flock belongs to the open file description, so this separate open conflicts even within one
    // process.
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);  // lets go of the probe's own lock, if it got one
    return held;
#endif
}

#ifdef _WIN32
// A failed open does not throw; the handle stays invalid and nothing is held.
SharedReadOnly::SharedReadOnly(const std::filesystem::path& file)
    : handle_(CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr)) {}

SharedReadOnly::~SharedReadOnly() {
    if (handle_ != INVALID_HANDLE_VALUE)
        CloseHandle(handle_);
}
#endif

}  // namespace support
