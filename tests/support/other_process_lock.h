#pragma once

// Another running program holding a folder's lock, for the tests of the one-program-per-folder
// rule. POSIX only: the child is made by fork().

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

#include "common/folder_lock.h"

namespace support {

// Another program: `body` runs in a child process and says one character (`said`); the child
// then keeps what it took (open files, locks) until end().
class OtherProgram {
  public:
    explicit OtherProgram(const std::function<char()>& body) {
        int ready[2];
        int release[2];
        if (::pipe(ready) != 0 || ::pipe(release) != 0)
            throw std::runtime_error("pipe");
        child_ = ::fork();
        if (child_ == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            const char answer = body();
            if (::write(ready[1], &answer, 1) != 1)
                ::_exit(1);
            char ignored = 0;
            while (::read(release[0], &ignored, 1) > 0) {
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        release_ = release[1];
        if (::read(ready[0], &said, 1) != 1)
            said = 0;
        ::close(ready[0]);
    }
    ~OtherProgram() { end(); }
    OtherProgram(const OtherProgram&) = delete;
    OtherProgram& operator=(const OtherProgram&) = delete;

    // The other program ends, and what it held with it.
    void end() {
        if (child_ <= 0)
            return;
        ::close(release_);
        int status = 0;
        ::waitpid(child_, &status, 0);
        child_ = -1;
    }

    char said = 0;

  private:
    pid_t child_ = -1;
    int release_ = -1;
};

class OtherProcessLock {
  public:
    explicit OtherProcessLock(const std::filesystem::path& folder)
        : program_([file = lock_file_of(folder)] {
              // Only system calls in the child: the parent may have other threads.
              const int fd = ::open(file.c_str(), O_RDWR | O_CREAT, 0644);
              return fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? '1' : '0';
          }) {
        if (program_.said != '1')
            throw std::runtime_error("the other process could not take the lock");
    }

    // The other program ends, and its lock with it.
    void end() { program_.end(); }

  private:
    static std::string lock_file_of(const std::filesystem::path& folder) {
        std::filesystem::create_directories(folder);
        return folder_lock_path(folder).string();
    }

    OtherProgram program_;
};

}  // namespace support
