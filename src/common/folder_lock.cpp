#include "common/folder_lock.h"

#include <fstream>
#include <map>
#include <mutex>
#include <system_error>

#include "common/durable_file.h"
#include "common/system_error_text.h"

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

std::string held_elsewhere(const std::filesystem::path& folder) {
    return "日志文件夹 " + folder.string() +
           " 已被另一个正在运行的程序占用（同一个文件夹只能运行一个程序，请先关闭另一个）";
}

// Whether this process can create a file in `folder`: tried, since permissions alone do not
// tell (root, access lists, a read-only mount).
bool can_write_into(const std::filesystem::path& folder) {
    const std::filesystem::path probe = scratch_path_for(folder_lock_path(folder));
    if (!std::ofstream(probe, std::ios::binary))
        return false;
    std::error_code ignored;
    std::filesystem::remove(probe, ignored);
    return true;
}

// A folder that can be written but not locked could get the records of two programs at once;
// one where nothing can be written loses nothing by staying unlocked.
void refuse_if_writable(const std::filesystem::path& folder, const std::error_code& reason) {
    if (can_write_into(folder))
        throw FolderLockError("无法锁定日志文件夹 " + folder.string() + " 的锁文件 " +
                              folder_lock_path(folder).string() + ": " + system_error_text(reason) +
                              "（不锁定就无法保证只有一个程序写入这里的记录）");
}

#ifdef _WIN32

std::error_code system_error(DWORD code) {
    return std::error_code(static_cast<int>(code), std::system_category());
}

bool still_ours(const std::filesystem::path&, Handle) {
    return true;  // an open lock file cannot be removed on Windows
}

void take(const std::filesystem::path& folder, Held& locks) {
    const std::filesystem::path file = folder_lock_path(folder);
    // Read access is all LockFileEx needs: a read-only lock file, or another user's, still
    // takes its lock.
    const auto open = [&file](DWORD disposition) {
        return CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    };
    // Opened without creating first: a folder held by another program keeps even its times.
    HANDLE handle = open(OPEN_EXISTING);
    DWORD error = handle == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        handle = open(OPEN_ALWAYS);
        error = handle == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
    }
    if (handle == INVALID_HANDLE_VALUE) {
        refuse_if_writable(folder, system_error(error));
        return;
    }
    OVERLAPPED whole{};
    if (!LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &whole)) {
        const DWORD error = GetLastError();
        CloseHandle(handle);
        if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING)
            throw FolderLockedError(held_elsewhere(folder));
        refuse_if_writable(folder, system_error(error));
        return;
    }
    locks.locks[path_key(folder)] = handle;
    remove_scratch_files_of_other_processes(folder);
}

#else

// A lock file removed while the program runs no longer stands for the folder.
bool still_ours(const std::filesystem::path& folder, Handle fd) {
    struct stat open_file {};
    struct stat named {};
    return ::fstat(fd, &open_file) == 0 && ::stat(folder_lock_path(folder).c_str(), &named) == 0 &&
           open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
}

std::error_code last_error() {
    return std::error_code(errno, std::generic_category());
}

// A read-only lock file, or another user's, is opened for reading: flock needs no write
// access. Read and write are asked first all the same, since where flock is made of record
// locks (NFS) an exclusive lock needs them.
int open_lock_file(const std::filesystem::path& file, int create) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC | create, 0644);
    if (fd >= 0 || (errno != EACCES && errno != EPERM && errno != EROFS))
        return fd;
    return ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
}

void take(const std::filesystem::path& folder, Held& locks) {
    const std::filesystem::path file = folder_lock_path(folder);
    // Opened without O_CREAT first: a folder held by another program keeps even its times.
    int fd = open_lock_file(file, 0);
    if (fd < 0 && errno == ENOENT) {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        fd = open_lock_file(file, O_CREAT);
    }
    if (fd < 0) {
        refuse_if_writable(folder, last_error());
        return;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const std::error_code error = last_error();
        ::close(fd);
        if (error.value() == EWOULDBLOCK)
            throw FolderLockedError(held_elsewhere(folder));
        refuse_if_writable(folder, error);
        return;
    }
    locks.locks[path_key(folder)] = fd;
    remove_scratch_files_of_other_processes(folder);
}

#endif

}  // namespace

std::filesystem::path folder_lock_path(const std::filesystem::path& folder) {
    return folder / kLockFileName;
}

void hold_folder_lock(const std::filesystem::path& folder) {
    Held& locks = held();
    std::lock_guard lock(locks.mutex);
    const auto found = locks.locks.find(path_key(folder));
    if (found != locks.locks.end()) {
        if (still_ours(folder, found->second))
            return;
        locks.locks.erase(found);  // the old handle stays open: closing it is of no use
    }
    take(folder, locks);
}
