#pragma once

#include <chrono>
#include <functional>
#include <string>

// Injected wherever tests need to control time; the defaults are the real ones.
using Clock = std::function<std::chrono::system_clock::time_point()>;
using Sleep = std::function<void(std::chrono::milliseconds)>;

Clock real_clock();
Sleep real_sleep();

// Milliseconds since the epoch, fraction dropped.
long long epoch_millis(std::chrono::system_clock::time_point t);

// Local wall-clock time in a strftime format, e.g. "%Y-%m-%d %H:%M:%S".
std::string format_local_time(std::chrono::system_clock::time_point t, const char* format);
