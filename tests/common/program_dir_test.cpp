#include "common/program_dir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

// The logs and the state live beside the program, wherever it was started from.
TEST(ProgramDirectory, IsTheFolderThatHoldsTheRunningProgram) {
#ifdef _WIN32
    const char* program = "common_program_dir_test.exe";
#else
    const char* program = "common_program_dir_test";
#endif
    const std::filesystem::path folder = program_directory();
    EXPECT_TRUE(folder.is_absolute()) << folder;
    EXPECT_TRUE(std::filesystem::is_regular_file(folder / program)) << folder;
}

}  // namespace
