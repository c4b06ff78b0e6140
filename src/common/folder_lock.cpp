#include "common/folder_lock.h"

#include <map>
#include <mutex>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace {

constexpr const char* kLockFileName = "monitor_state.lock";

#ifdef _WIN32
using Handle = HANDLE;
#else
using Handle = int;
#endif

// The locks this process holds, by folder; never released before the process ends.
struct Held {
    std::mutex mutex;  // guards `locks`
    std::map<std::filesystem::path, Handle> locks;
};

Held& held() {
    static Held* locks = new Held();  // outlives every static destructor: the lock stays
    return *locks;
}

std::filesystem::path key_of(const std::filesystem::path& folder) {
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(folder, ec);
    return (ec ? folder : absolute).lexically_normal();
}

std::string held_elsewhere(const std::filesystem::path& folder) {
    return "日志文件夹 " + folder.string() +
           " 已被另一个正在运行的程序占用（同一个文件夹只能运行一个程序，请先关闭另一个）";
}

#ifdef _WIN32

bool still_ours(const std::filesystem::path&, Handle) {
    return true;  // an open lock file cannot be removed on Windows
}

void take(const std::filesystem::path& folder, Held& locks) {
    const std::filesystem::path file = folder_lock_path(folder);
    const auto open = [&file](DWORD disposition) {
        return CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    };
    // Opened without creating first: a folder held by another program keeps even its times.
    HANDLE handle = open(OPEN_EXISTING);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND)
            return;
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        handle = open(OPEN_ALWAYS);
    }
    if (handle == INVALID_HANDLE_VALUE)
        return;
    OVERLAPPED whole{};
    if (!LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &whole)) {
        const DWORD error = GetLastError();
        CloseHandle(handle);
        if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING)
            throw FolderLockedError(held_elsewhere(folder));
        return;
    }
    locks.locks[key_of(folder)] = handle;
}

#else

// A lock file removed while the program runs no longer stands for the folder.
bool still_ours(const std::filesystem::path& folder, Handle fd) {
    struct stat open_file {};
    struct stat named {};
    return ::fstat(fd, &open_file) == 0 && ::stat(folder_lock_path(folder).c_str(), &named) == 0 &&
           open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
}

void take(const std::filesystem::path& folder, Held& locks) {
    const std::filesystem::path file = folder_lock_path(folder);
    // Opened without O_CREAT first: a folder held by another program keeps even its times.
    int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    }
    if (fd < 0)
        return;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK)
            throw FolderLockedError(held_elsewhere(folder));
        return;
    }
    locks.locks[key_of(folder)] = fd;
}

#endif

}  // namespace

std::filesystem::path folder_lock_path(const std::filesystem::path& folder) {
    return folder / kLockFileName;
}

void hold_folder_lock(const std::filesystem::path& folder) {
    Held& locks = held();
    std::lock_guard lock(locks.mutex);
    const auto found = locks.locks.find(key_of(folder));
    if (found != locks.locks.end()) {
        if (still_ours(folder, found->second))
            return;
        locks.locks.erase(found);  // the old handle stays open: closing it is of no use
    }
    take(folder, locks);
}
