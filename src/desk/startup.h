#pragma once

#include <functional>

// The program's start: loads .env into the environment, then runs the application. A failure
// of either (an unreadable .env, a setting that is not a number) ends the program with one
// line on standard error and exit status 1; a normal end gives 0.
int run_program(const std::function<void()>& app_main);

// The program's end, once the window is gone: the background threads that the end did not wait
// for (a scan pass or a display refresh still waiting for the exchange) hold their own copies
// of what they use, but not the static objects of the program and its libraries. So the
// process ends here without tearing those down under them: the log file's lines and the
// console are flushed, and the process exits with `status`, running no static destructor.
[[noreturn]] void end_program(int status);
