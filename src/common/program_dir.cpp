/*
 * Finds the folder of the running executable by asking the system for its path, and falls back to
 * the current folder, then to ".", when that fails. Failures travel as an empty path or an error
 * code.
 */
#include "common/program_dir.h"

#include <system_error>

#ifdef _WIN32
#include <windows.h>

#include <vector>
#endif

namespace {

std::filesystem::path executable_path() {
#ifdef _WIN32
    // MAX_PATH is not a limit for long-path-aware installations: grow until the name fits.
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD length =
            GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0)
            return {};
        // A name that does not fit is cut and reported with the full buffer size, so only a
        // smaller length proves it complete; otherwise the buffer doubles, 260 to 520 and on.
        if (length < buffer.size())
            return std::filesystem::path(buffer.data(), buffer.data() + length);
        buffer.resize(buffer.size() * 2);
    }
#else
    std::error_code error;
    std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return {};
    return path;
#endif
}

}  // namespace

std::filesystem::path program_directory() {
    const std::filesystem::path executable = executable_path();
    if (!executable.empty() && executable.has_parent_path())
        return executable.parent_path();
    std::error_code error;
    std::filesystem::path current = std::filesystem::current_path(error);
    if (error)
        return std::filesystem::path(".");
    return current;
}
