/*
 * Wraps the system clock and the calling thread's sleep in callables for injection, and turns time
 * points into whole milliseconds.
 */
#include "common/clock.h"

#include <thread>

Clock real_clock() {
    return [] { return std::chrono::system_clock::now(); };
}

Sleep real_sleep() {
    return [](std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); };
}

long long epoch_millis(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
