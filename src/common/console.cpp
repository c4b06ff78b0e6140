#include "common/console.h"

#include <cstdio>
#include <mutex>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

// guards both streams, so that lines of different threads never interleave
std::mutex console_mutex;

void print_line(std::FILE* stream, const std::string& line) {
    const std::lock_guard<std::mutex> lock(console_mutex);
#ifdef _WIN32
    // The lines are UTF-8; a console left on its ANSI code page (936 on a Chinese system)
    // would show the Chinese texts as garbage.
    static const bool utf8_console = SetConsoleOutputCP(CP_UTF8) != 0;
    (void)utf8_console;
#endif
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

}  // namespace

void console_print(const std::string& line) {
    print_line(stdout, line);
}

void console_error(const std::string& line) {
    print_line(stderr, line);
}

void console_close() {
    // Never released: the process ends right after, and a thread that prints meanwhile waits.
    console_mutex.lock();
    std::fflush(stdout);
    std::fflush(stderr);
}
