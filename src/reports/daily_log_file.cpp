#include "reports/daily_log_file.h"

#include <fstream>
#include <mutex>
#include <system_error>
#include <utility>

#include "common/clock.h"
#include "common/program_dir.h"

namespace {

// One guard for the whole process: several windows' worth of threads may log at once, and
// each line must land whole, never interleaved with another.
std::mutex& append_guard() {
    static std::mutex guard;
    return guard;
}

std::string with_line_endings(const std::string& text, const std::string& ending) {
    if (ending == "\n")
        return text;
    std::string out;
    out.reserve(text.size() + 8);
    for (const char c : text) {
        if (c == '\n') {
            out += ending;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

DailyLogFile::DailyLogFile(std::filesystem::path folder) : folder_(std::move(folder)) {}

DailyLogFile::DailyLogFile(std::filesystem::path folder, std::function<void()> between_parts)
    : folder_(std::move(folder)), between_parts_(std::move(between_parts)) {}

std::filesystem::path DailyLogFile::default_folder() {
    return program_directory() / "logs";
}

const char* DailyLogFile::line_ending() {
#ifdef _WIN32
    return "\r\n";
#else
    return "\n";
#endif
}

void DailyLogFile::close_all() noexcept {
    // Never released: the process ends right after, and a thread that logs meanwhile waits.
    append_guard().lock();
}

std::filesystem::path DailyLogFile::path_for(std::chrono::system_clock::time_point ts) const {
    return folder_ / ("trading_log_" + format_local_time(ts, "%Y-%m-%d") + ".txt");
}

void DailyLogFile::append(std::chrono::system_clock::time_point ts,
                          const std::string& message) const noexcept {
    try {
        const std::string ending = line_ending();
        const std::string stamp = "[" + format_local_time(ts, "%Y-%m-%d %H:%M:%S") + "] ";
        const std::string line = with_line_endings(stamp + message, ending) + ending;
        const std::filesystem::path path = path_for(ts);
        std::lock_guard lock(append_guard());
        std::ofstream file(path, std::ios::binary | std::ios::app);
        if (!file) {
            // The folder is made only when it is missing, not at every line.
            std::error_code ignored;
            std::filesystem::create_directories(folder_, ignored);
            file.clear();
            file.open(path, std::ios::binary | std::ios::app);
            if (!file)
                return;
        }
        const std::size_t first_part = between_parts_ ? stamp.size() : line.size();
        file.write(line.data(), static_cast<std::streamsize>(first_part));
        if (between_parts_) {
            file.flush();
            between_parts_();
        }
        file.write(line.data() + first_part,
                   static_cast<std::streamsize>(line.size() - first_part));
    } catch (...) {
        // A lost line is better than a log call that disturbs trading.
    }
}
