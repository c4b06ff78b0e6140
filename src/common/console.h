#pragma once

#include <string>

// The program's console: the few failures that are printed instead of logged.
void console_print(const std::string& line);  // standard output
void console_error(const std::string& line);  // standard error
