#include "common/system_error_text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "support/system_language.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

// The system's own words in UTF-8, without the period and line break Windows ends them with:
// on Windows as wine words them on an English and on a Chinese system (code page 936), where
// the narrow form arrives in GBK.
TEST(SystemErrorText, IsTheSystemsTextInUtf8WithoutPeriodOrLineBreak) {
    struct Case {
        std::error_code code;
        std::string expected;
    };
#ifdef _WIN32
    const auto windows = [](DWORD code) {
        return std::error_code(static_cast<int>(code), std::system_category());
    };
    const Case cases[] = {
        {windows(ERROR_ACCESS_DENIED), support::windows_words("Access denied", "访问被拒绝")},
        {windows(ERROR_PATH_NOT_FOUND), support::windows_words("Path not found", "找不到路径")},
        {windows(ERROR_SHARING_VIOLATION), support::windows_words("Sharing violation", "共享冲突")},
        {windows(0x2000FFFF), "Windows error 536936447"},
        {std::make_error_code(std::errc::permission_denied), "Permission denied"},
    };
#else
    const Case cases[] = {
        {std::error_code(EACCES, std::system_category()), "Permission denied"},
        {std::make_error_code(std::errc::no_such_file_or_directory), "No such file or directory"},
    };
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code.value());
        EXPECT_EQ(system_error_text(c.code), c.expected);
    }
}

}  // namespace
