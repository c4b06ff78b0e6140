#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

// The trading log on disk: one UTF-8 text file per local calendar day, named after the day of
// each line's own time stamp. Every append opens, writes one whole line and closes the file,
// so other programs may read it at any time; appends of all threads of the process are made
// one at a time. A failure (folder or file not writable, disk full) loses that line only and
// is never reported: the log must never disturb the caller.
class DailyLogFile {
  public:
    explicit DailyLogFile(std::filesystem::path folder = default_folder());
    // For tests of the guard: each line is written in two parts, its time stamp and then the
    // rest, and `between_parts` runs in between, the first part already in the file.
    DailyLogFile(std::filesystem::path folder, std::function<void()> between_parts);

    static std::filesystem::path default_folder();  // "logs" in the program's folder

    // "[%Y-%m-%d %H:%M:%S] message" and the platform's line ending; a line break inside the
    // message is written the same way.
    void append(std::chrono::system_clock::time_point ts,
                const std::string& message) const noexcept;

    // The file that a line stamped `ts` goes to: "trading_log_%Y-%m-%d.txt" in the folder.
    std::filesystem::path path_for(std::chrono::system_clock::time_point ts) const;

    // The text line ending of the platform the program runs on.
    static const char* line_ending();

    // For the program's end: waits for an append in progress, then lets no other begin, so
    // that the process can end with every line that was written whole.
    static void close_all() noexcept;

  private:
    std::filesystem::path folder_;
    std::function<void()> between_parts_;
};
