/*
 * Converts between local calendar texts, date values and time points. Parsing moves one index
 * through the text by small readers that return false at the first mismatch; the public parsers
 * turn that into an exception and also demand that the whole text was used. A time point becomes a
 * date by way of its formatted local text, and a local value becomes a time point through mktime,
 * so both directions follow the process's time zone.
 */
#include "common/local_date.h"

#include <cstdio>
#include <ctime>
#include <stdexcept>

#include "common/clock.h"

namespace {

[[noreturn]] void mismatch(const std::string& text, const char* format) {
    throw std::invalid_argument("time data '" + text + "' does not match format '" + format + "'");
}

// Reads one to `max_digits` digits at `at`.
bool read_digits(const std::string& text, std::size_t& at, int max_digits, int& value) {
    int count = 0;
    value = 0;
    // Stops at the limit without failing: with a limit of 2, "123" gives 12 and leaves "3" for the
    // next reader to refuse.
    while (at < text.size() && count < max_digits && text[at] >= '0' && text[at] <= '9') {
        value = value * 10 + (text[at++] - '0');
        ++count;
    }
    return count > 0;
}

bool read_char(const std::string& text, std::size_t& at, char expected) {
    if (at >= text.size() || text[at] != expected)
        return false;
    // The index moves only on a match.
    ++at;
    return true;
}

bool read_date(const std::string& text, std::size_t& at, LocalDate& date) {
    int year = 0, month = 0, day = 0;
    const std::size_t start = at;
    // The year needs exactly four digits, so "24-1-5" fails while "2024-1-5" passes.
    if (!read_digits(text, at, 4, year) || at - start != 4 || !read_char(text, at, '-') ||
        !read_digits(text, at, 2, month) || !read_char(text, at, '-') ||
        !read_digits(text, at, 2, day))
        return false;
    date = LocalDate{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                     std::chrono::day(static_cast<unsigned>(day))};
    // Refuses days the calendar lacks, such as 2023-02-29. `date` is already overwritten by then,
    // so it counts only when the result is true.
    return date.ok();
}

}  // namespace

LocalDate local_date(std::chrono::system_clock::time_point t) {
    // format_local_time returns an empty text when the conversion fails, which parse_date then
    // refuses with its exception.
    return parse_date(format_local_time(t, "%Y-%m-%d"));
}

std::string format_date(LocalDate date) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
    return buffer;
}

LocalDate parse_date(const std::string& text) {
    std::size_t at = 0;
    LocalDate date;
    if (!read_date(text, at, date) || at != text.size())
        mismatch(text, "%Y-%m-%d");
    return date;
}

LocalDate add_days(LocalDate date, int days) {
    // Counting in whole days carries over months and leap years: 2024-02-28 plus 2 is 2024-03-01.
    return LocalDate{std::chrono::sys_days(date) + std::chrono::days(days)};
}

LocalDate monday_of(LocalDate date) {
    const std::chrono::weekday weekday{std::chrono::sys_days(date)};
    // iso_encoding runs from 1 for Monday to 7 for Sunday, so Sunday 2024-03-10 goes back 6 days
    // to 2024-03-04 and a Monday stays.
    return add_days(date, -static_cast<int>(weekday.iso_encoding() - 1));
}

LocalDateTime parse_date_time(const std::string& text) {
    std::size_t at = 0;
    LocalDateTime value;
    int hour = 0, minute = 0, second = 0;
    // The order matters: each reader starts where the one before it stopped, and the first failure
    // skips the rest.
    if (!read_date(text, at, value.date) || !read_char(text, at, ' ') ||
        !read_digits(text, at, 2, hour) || !read_char(text, at, ':') ||
        !read_digits(text, at, 2, minute) || !read_char(text, at, ':') ||
        !read_digits(text, at, 2, second) || at != text.size() || hour > 23 || minute > 59 ||
        second > 61)
        mismatch(text, "%Y-%m-%d %H:%M:%S");
    // 09:05:07 becomes 32400 + 300 + 7 = 32707; format_date_time divides it back into the same
    // three parts.
    value.second_of_day = hour * 3600 + minute * 60 + second;
    return value;
}

std::string format_date_time(const LocalDateTime& value) {
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, " %02d:%02d:%02d", value.second_of_day / 3600,
                  value.second_of_day / 60 % 60, value.second_of_day % 60);
    return format_date(value.date) + buffer;
}

std::chrono::system_clock::time_point to_time_point(const LocalDateTime& value) {
    std::tm parts{};
    // std::tm counts years from 1900 and months from 0, so March 2024 is 124 and 2.
    parts.tm_year = static_cast<int>(value.date.year()) - 1900;
    parts.tm_mon = static_cast<int>(static_cast<unsigned>(value.date.month())) - 1;
    parts.tm_mday = static_cast<int>(static_cast<unsigned>(value.date.day()));
    parts.tm_hour = value.second_of_day / 3600;
    parts.tm_min = value.second_of_day / 60 % 60;
    parts.tm_sec = value.second_of_day % 60;
    parts.tm_isdst = -1;  // the time zone says whether summer time applies
    return std::chrono::system_clock::from_time_t(std::mktime(&parts));
}
