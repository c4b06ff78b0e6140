/*
 * Exercises the durable write and the whole-file read on real files, in a folder that each test
 * creates for itself and removes afterwards. The tests compare the folder's listing as well as
 * file contents, since a leftover temporary file would show only there. Failures are checked by
 * their exact message.
 */
#include "common/durable_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/system_language.h"

namespace {

namespace fs = std::filesystem;

class DurableFile : public ::testing::Test {
  protected:
    // The test's name and the process id keep tests and parallel runs apart; clearing first
    // removes what an aborted run with the same id may have left.
    DurableFile() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        folder_ = fs::temp_directory_path() /
                  ("durable-" + std::string(info->name()) + "-" + std::to_string(::getpid()));
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }
    ~DurableFile() override { fs::remove_all(folder_); }

    // Directory iteration has no defined order, so the names are sorted to make listings
    // comparable. Only the top level is listed, not what lies inside subfolders.
    std::vector<std::string> names() const {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(folder_))
            found.push_back(entry.path().filename().string());
        std::sort(found.begin(), found.end());
        return found;
    }

    fs::path folder_;
};

// Another program's temporary file of the same target is neither used nor removed.
TEST_F(DurableFile, ReplacesTheFileThroughATemporaryFileOfThisProcess) {
    const fs::path target = folder_ / "state.json";
    std::ofstream(target) << "old";
    const fs::path others = folder_ / "state.json.tmp-1";
    // The unnamed stream closes at the end of the statement, so the text is on file before the
    // write under test begins.
    std::ofstream(others) << "another program's half-written save";

    write_file_durably(target, "new content");

    EXPECT_EQ(read_whole_file(target), "new content");
    EXPECT_EQ(read_whole_file(others), "another program's half-written save");
    // The exact listing also shows that the write's own temporary file is gone.
    EXPECT_EQ(names(), (std::vector<std::string>{"state.json", "state.json.tmp-1"}));
}

// A write that cannot create its temporary file, or cannot rename it, fails with the target
// and the reason and leaves nothing behind; the target keeps what it held.
TEST_F(DurableFile, AFailedWriteLeavesNoTemporaryFileAndTheOldContent) {
    struct Case {
        const char* name;
        fs::path target;
        fs::path in_the_way;  // a folder with content
        std::string reason;
    };
#ifdef _WIN32
    // Windows opens no folder as a file and renames nothing over one; it words the reasons in
    // the system's language.
    const std::string is_a_folder = support::windows_words("Access denied", "访问被拒绝");
    const std::string no_folder = support::windows_words("Path not found", "找不到路径");
#else
    const std::string is_a_folder = "Is a directory";
    const std::string no_folder = "No such file or directory";
#endif
    const fs::path target = folder_ / "state.json";
    // The first case blocks the temporary name with a folder, so creation fails; the second lets
    // the temporary file be made but puts a folder where the rename must land; the third has no
    // parent folder, and so nothing to put in the way.
    const Case cases[] = {
        {"temporary name taken", target, folder_ / ("state.json.tmp-" + std::to_string(::getpid())),
         is_a_folder},
        {"target is a folder", folder_ / "folder.json", folder_ / "folder.json", is_a_folder},
        {"no folder", folder_ / "missing" / "state.json", {}, no_folder},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(target) << "old";
        // The inner folder makes the obstacle non-empty, so a plain remove during cleanup cannot
        // delete it.
        if (!c.in_the_way.empty())
            fs::create_directories(c.in_the_way / "inside");
        // Taken after the obstacle is in place, so an equal listing later means that nothing was
        // added and the obstacle survived.
        const std::vector<std::string> before = names();
        try {
            write_file_durably(c.target, "new");
            ADD_FAILURE() << "no failure";
        } catch (const std::runtime_error& e) {
            // The message names the target even in the first case, where the temporary path is the
            // one that failed.
            EXPECT_EQ(std::string(e.what()), c.target.string() + ": " + c.reason);
        }
        EXPECT_EQ(names(), before);
        // In the second and third cases state.json is not the target but a neighbour that must
        // stay untouched.
        EXPECT_EQ(read_whole_file(target), "old");
        if (!c.in_the_way.empty())
            fs::remove_all(c.in_the_way);
    }
}

TEST_F(DurableFile, ReadingAMissingFileSaysSo) {
    EXPECT_THROW(
        {
            try {
                // The inner catch checks the text, then rethrows so that EXPECT_THROW still sees
                // the exception. Unlike a failed write, the message carries no path.
                read_whole_file(folder_ / "none");
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()), "无法打开文件");
                throw;
            }
        },
        std::runtime_error);
}

}  // namespace
