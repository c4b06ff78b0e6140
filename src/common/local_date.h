#pragma once

// Local calendar dates and the date-time texts of the monitor's records and reports: local
// wall-clock values without a time zone.

#include <chrono>
#include <string>

using LocalDate = std::chrono::year_month_day;

// The local calendar date of `t`.
LocalDate local_date(std::chrono::system_clock::time_point t);
// "%Y-%m-%d".
std::string format_date(LocalDate date);
// Reads "%Y-%m-%d" (month and day of one or two digits); throws std::invalid_argument naming
// the text when it does not match or the date does not exist.
LocalDate parse_date(const std::string& text);
LocalDate add_days(LocalDate date, int days);
// The Monday of the week of `date`; a week begins on Monday.
LocalDate monday_of(LocalDate date);

// A local date-time read from "%Y-%m-%d %H:%M:%S": the date and the second of the day.
struct LocalDateTime {
    LocalDate date;
    int second_of_day = 0;
    auto operator<=>(const LocalDateTime&) const = default;
};
// Throws std::invalid_argument naming the text when it does not match.
LocalDateTime parse_date_time(const std::string& text);
// "%Y-%m-%d %H:%M:%S".
std::string format_date_time(const LocalDateTime& value);
// The moment that the local wall clock shows as `value`.
std::chrono::system_clock::time_point to_time_point(const LocalDateTime& value);
