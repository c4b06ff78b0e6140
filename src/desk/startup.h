#pragma once

#include <functional>

// The program's start: loads .env into the environment, then runs the application. A failure
// of either (an unreadable .env, a setting that is not a number) ends the program with one
// line on standard error and exit status 1; a normal end gives 0.
int run_program(const std::function<void()>& app_main);
