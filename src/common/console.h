#pragma once

#include <string>

// The program's console: the few failures that are printed instead of logged.
void console_print(const std::string& line);  // standard output
void console_error(const std::string& line);  // standard error

// For the program's end: waits for a line in progress, then lets no other begin, so that the
// process can end without running the destructors of static objects under live threads.
void console_close();
