#include "common/durable_file.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "common/system_error_text.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace {

std::string process_id() {
#ifdef _WIN32
    return std::to_string(GetCurrentProcessId());
#else
    return std::to_string(static_cast<long>(::getpid()));
#endif
}

constexpr const char* kScratchMark = ".tmp-";

using NativeText = std::filesystem::path::string_type;

// The process id at the end of a scratch file's name; empty for any other name. Native text,
// so that a name of any characters can be tested.
NativeText scratch_owner(const NativeText& name) {
    const NativeText mark = std::filesystem::path(kScratchMark).native();
    const std::size_t at = name.rfind(mark);
    if (at == NativeText::npos)
        return {};
    NativeText id = name.substr(at + mark.size());
    const bool digits =
        std::all_of(id.begin(), id.end(), [](auto c) { return c >= '0' && c <= '9'; });
    return digits ? id : NativeText();
}

// Within the process the writes of one file take turns.
std::mutex& write_mutex() {
    static std::mutex mutex;
    return mutex;
}

#ifdef _WIN32

std::error_code last_error() {
    return std::error_code(static_cast<int>(GetLastError()), std::system_category());
}

// Returns the error of the first step that failed; empty when the file is on the disk.
std::error_code write_and_flush(const std::filesystem::path& temporary,
                                const std::string& content) {
    HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return last_error();
    std::error_code code;
    std::size_t done = 0;
    while (!code && done < content.size()) {
        DWORD written = 0;
        const DWORD chunk =
            static_cast<DWORD>(std::min<std::size_t>(content.size() - done, 1u << 30));
        if (!WriteFile(file, content.data() + done, chunk, &written, nullptr))
            code = last_error();
        done += written;
    }
    if (!code && !FlushFileBuffers(file))
        code = last_error();
    if (!CloseHandle(file) && !code)
        code = last_error();
    return code;
}

std::error_code replace(const std::filesystem::path& temporary, const std::filesystem::path& path) {
    if (!MoveFileExW(temporary.c_str(), path.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return last_error();
    return {};
}

#else

std::error_code last_error() {
    return std::error_code(errno, std::generic_category());
}

std::error_code write_and_flush(const std::filesystem::path& temporary,
                                const std::string& content) {
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return last_error();
    std::error_code code;
    std::size_t done = 0;
    while (!code && done < content.size()) {
        const ssize_t written = ::write(fd, content.data() + done, content.size() - done);
        if (written < 0) {
            if (errno != EINTR)
                code = last_error();
        } else {
            done += static_cast<std::size_t>(written);
        }
    }
    // Without this the rename may reach the disk before the content: after a power cut the
    // file would be there, but empty.
    if (!code && ::fsync(fd) != 0)
        code = last_error();
    if (::close(fd) != 0 && !code)
        code = last_error();
    return code;
}

std::error_code replace(const std::filesystem::path& temporary, const std::filesystem::path& path) {
    if (::rename(temporary.c_str(), path.c_str()) != 0)
        return last_error();
    // The rename lives in the folder: flushed too, or a power cut may bring the old file back.
    const std::filesystem::path folder =
        path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    // The file is in place by now; a folder that cannot be flushed (some file systems refuse)
    // does not make the save a failure.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
    return {};
}

#endif

}  // namespace

std::string scratch_suffix() {
    return std::string(kScratchMark) + process_id();
}

std::filesystem::path scratch_path_for(const std::filesystem::path& path) {
    std::filesystem::path scratch = path;
    scratch += scratch_suffix();
    return scratch;
}

void remove_scratch_files_of_other_processes(const std::filesystem::path& folder) {
    const NativeText own = std::filesystem::path(process_id()).native();
    std::error_code error;
    std::filesystem::directory_iterator entries(folder, error);
    if (error)
        return;
    std::vector<std::filesystem::path> left;
    for (; entries != std::filesystem::directory_iterator(); entries.increment(error)) {
        if (error)
            break;
        const NativeText owner = scratch_owner(entries->path().filename().native());
        std::error_code kind;
        if (!owner.empty() && owner != own && entries->is_regular_file(kind))
            left.push_back(entries->path());
    }
    for (const std::filesystem::path& path : left)
        std::filesystem::remove(path, error);
}

void write_file_durably(const std::filesystem::path& path, const std::string& content) {
    const std::filesystem::path temporary = scratch_path_for(path);
    std::lock_guard lock(write_mutex());
    std::error_code code = write_and_flush(temporary, content);
    if (!code)
        code = replace(temporary, path);
    if (code) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        throw file_error(path, code);
    }
}

bool keep_file_aside(const std::filesystem::path& file, const std::string& stamp) {
    std::error_code error;
    if (!std::filesystem::exists(file, error))
        return true;  // nothing left to keep
    for (int attempt = 1; attempt < 100; ++attempt) {
        std::filesystem::path target = file;
        target += ".damaged-" + stamp;
        if (attempt > 1)
            target += "-" + std::to_string(attempt);
        if (std::filesystem::exists(target, error))
            continue;
        if (std::filesystem::copy_file(file, target, error))
            return true;
        // A file that cannot even be read cannot be copied; moving it keeps it all the same,
        // and the saves that would replace it are not held back for good.
        error.clear();
        std::filesystem::rename(file, target, error);
        return !error;
    }
    return false;
}

std::filesystem::path path_key(const std::filesystem::path& path) {
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    return (ec ? path : absolute).lexically_normal();
}

std::string read_whole_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("无法打开文件");
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        throw std::runtime_error("读取文件失败");
    return content;
}
