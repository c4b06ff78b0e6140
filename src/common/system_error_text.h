#pragma once

// What a failed system call says, as the program shows it (log lines, the state file's save
// failure, the workbooks' failure lines): UTF-8 on every platform.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

// The system's text for `code`, without its trailing period and line break. On Windows a
// Windows error code is looked up in the wide form of the system's messages: the narrow form
// that std::error_code::message() takes arrives in the ANSI code page (GBK on a Chinese
// system), which would make the log file invalid UTF-8.
std::string system_error_text(const std::error_code& code);

// A failed file operation: "<path>: <the system's text>".
std::runtime_error file_error(const std::filesystem::path& path, const std::error_code& code);
