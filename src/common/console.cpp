#include "common/console.h"

#include <cstdio>
#include <mutex>

namespace {

// guards both streams, so that lines of different threads never interleave
std::mutex console_mutex;

void print_line(std::FILE* stream, const std::string& line) {
    const std::lock_guard<std::mutex> lock(console_mutex);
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
