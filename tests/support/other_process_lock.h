#pragma once

// Another running program holding a folder's lock, for the tests of the one-program-per-folder
// rule. POSIX only: the child is made by fork().

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "common/folder_lock.h"

namespace support {

class OtherProcessLock {
  public:
    explicit OtherProcessLock(const std::filesystem::path& folder) {
        std::filesystem::create_directories(folder);
        const std::string file = folder_lock_path(folder).string();
        int ready[2];
        int release[2];
        if (::pipe(ready) != 0 || ::pipe(release) != 0)
            throw std::runtime_error("pipe");
        child_ = ::fork();
        if (child_ == 0) {
            // Only system calls in the child: the parent may have other threads.
            ::close(ready[0]);
            ::close(release[1]);
            const int fd = ::open(file.c_str(), O_RDWR | O_CREAT, 0644);
            const char ok = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? '1' : '0';
            if (::write(ready[1], &ok, 1) != 1)
                ::_exit(1);
            char ignored = 0;
            while (::read(release[0], &ignored, 1) > 0) {
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        release_ = release[1];
        char ok = '0';
        const bool read_one = ::read(ready[0], &ok, 1) == 1;
        ::close(ready[0]);
        if (!read_one || ok != '1')
            throw std::runtime_error("the other process could not take the lock");
    }
    ~OtherProcessLock() { end(); }
    OtherProcessLock(const OtherProcessLock&) = delete;
    OtherProcessLock& operator=(const OtherProcessLock&) = delete;

    // The other program ends, and its lock with it.
    void end() {
        if (child_ <= 0)
            return;
        ::close(release_);
        int status = 0;
        ::waitpid(child_, &status, 0);
        child_ = -1;
    }

  private:
    pid_t child_ = -1;
    int release_ = -1;
};

}  // namespace support
