#include "common/console.h"

#include <gtest/gtest.h>

#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

// The console gets the UTF-8 bytes unchanged, one line each, and on Windows the console is
// switched to UTF-8 so that it shows them as Chinese rather than in its ANSI code page.
TEST(Console, PrintsUtf8LinesAndSetsTheConsoleToUtf8) {
#ifdef _WIN32
    // A test run with its output in a pipe may have no console (the program has one), and
    // wine without a display cannot make one: scripts/test-windows.sh runs this program once
    // more on a terminal, where it has one.
    // The console is set up at the first line printed, so this comes before that.
    const bool has_console = GetConsoleOutputCP() != 0 || AllocConsole();
#endif
    testing::internal::CaptureStdout();
    console_print("⚠️ 状态文件无法读取");
    console_print("");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "⚠️ 状态文件无法读取\n\n");

    testing::internal::CaptureStderr();
    console_error("❌ 错误");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "❌ 错误\n");
#ifdef _WIN32
    if (has_console) {
        EXPECT_EQ(GetConsoleOutputCP(), static_cast<UINT>(CP_UTF8));
    }
#endif
}

}  // namespace
