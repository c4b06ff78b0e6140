/*
 * Checks the reader that copies a .env file into the process environment: which lines it accepts,
 * what it does with the others, and which files it refuses as a whole. A test writes a file into
 * its own temporary folder, clears the names it looks at, loads the file and reads the result back
 * with get_env. Since loading changes the environment of the whole test program, the names must be
 * cleared before the load and restored afterwards. The last test changes the current folder as
 * well, to check the search for the file.
 */
#include "gateway/dotenv.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/environment.h"
#include "support/scoped_env.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using support::ScopedEnv;

// A fresh folder per test, removed with everything in it afterwards.
class TempFolder {
  public:
    TempFolder() : path(support::make_temp_folder("dotenv_test_")) {}
    ~TempFolder() {
        // The error_code overloads report failure without throwing, which matters in a destructor
        // and because some tests never create the file. Rights are given back before the removal,
        // as one test takes them all away.
        std::error_code ignored;
        fs::permissions(path / ".env", fs::perms::owner_all, ignored);
        fs::remove_all(path, ignored);
    }
    fs::path write(const std::string& content) const {
        const fs::path file = path / ".env";
        // Binary mode keeps "\r" and "\n" as given on any platform. The stream is a temporary that
        // closes at the end of this statement, so the file is complete when the path is returned.
        // A second call replaces the content.
        std::ofstream(file, std::ios::binary) << content;
        return file;
    }

    fs::path path;
};

// The test variables start absent and are put back afterwards, also those the file set.
class DotenvTest : public ::testing::Test {
  protected:
    void clear(const std::vector<std::string>& names) {
        for (const std::string& name : names) {
            guards.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
        }
    }
    // Tests with a loop call this after each round; the later call from TearDown then finds no
    // guards and does nothing.
    void restore() {
        while (!guards.empty())
            guards.pop_back();
    }
    void TearDown() override { restore(); }

    TempFolder folder;
    std::vector<std::unique_ptr<ScopedEnv>> guards;
};

TEST_F(DotenvTest, LoadsEachSyntaxOfTheFile) {
    struct Case {
        std::string line;
        std::optional<std::string> expected;  // value of DT_VALUE afterwards; none: absent
    };
    // An unquoted "#" starts a comment only after a blank: "with # comment" gives "with", but
    // "hash#inside" stays whole. Single quotes keep everything literal, while double quotes
    // resolve escapes and ${NAME}. A reference needs both braces, so "$DT_OTHER ${unclosed" is
    // plain text. A line without "=", with an unclosed quote or with text after the closing quote
    // sets nothing.
    const Case cases[] = {
        {"DT_VALUE=plain", "plain"},
        {"  DT_VALUE  =  padded value  ", "padded value"},
        {"export DT_VALUE=exported", "exported"},
        {"export\tDT_VALUE = tabbed", "tabbed"},
        {"DT_VALUE=with # comment", "with"},
        {"DT_VALUE=hash#inside", "hash#inside"},
        {"DT_VALUE= # only a comment", ""},
        {"DT_VALUE=a=b=c", "a=b=c"},
        {"DT_VALUE='single ${DT_OTHER} \\n # kept'", "single ${DT_OTHER} \\n # kept"},
        {"DT_VALUE='quoted'  # comment", "quoted"},
        {"DT_VALUE=\"say \\\"hi\\\"\\\\ \\n\\t # kept\"", "say \"hi\"\\ \n\t # kept"},
        {"DT_VALUE=\"ref ${DT_OTHER}!\"", "ref other!"},
        {"DT_VALUE=ref-${DT_OTHER}-end", "ref-other-end"},
        {"DT_VALUE=${DT_MISSING}", ""},
        {"DT_VALUE=$DT_OTHER ${unclosed", "$DT_OTHER ${unclosed"},
        {"DT_VALUE=", ""},
        {"DT_VALUE=中文 值", "中文 值"},
        {"DT_VALUE=crlf\r", "crlf"},
        {"DT_VALUE", std::nullopt},
        {"export DT_VALUE", std::nullopt},
        {"DT_VALUE='unterminated", std::nullopt},
        {"DT_VALUE=\"unterminated", std::nullopt},
        {"DT_VALUE='closed' trailing", std::nullopt},
        {"# DT_VALUE=commented", std::nullopt},
        {"   # DT_VALUE=commented", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Needed in each round: a load leaves DT_VALUE in the process, and a value already there
        // wins over the file, so "plain" from the first case would answer for the later ones.
        clear({"DT_VALUE", "DT_OTHER"});
        // DT_OTHER comes first because a reference sees only the lines above it.
        load_dotenv_file(folder.write("DT_OTHER=other\n" + c.line + "\n"));
        EXPECT_EQ(get_env("DT_VALUE"), c.expected);
        restore();
    }
}

TEST_F(DotenvTest, BadLinesAreSkippedAndTheRestLoads) {
    clear({"DT_FIRST", "DT_LAST", "DT.DOTTED", "_DT_UNDERSCORE"});
    // The byte-order mark is a literal of its own because "D" is a hex digit and would be read as
    // part of the last escape. The open quote of DT_BROKEN must not swallow the lines below it,
    // and the last line counts without a line break.
    load_dotenv_file(
        folder.write("\xEF\xBB\xBF"
                     "DT_FIRST=1\n"
                     "\n"
                     "1DT_DIGIT=bad\n"
                     "DT BLANK=bad\n"
                     "DT-DASH=bad\n"
                     "=no name\n"
                     "DT_BROKEN='open\n"
                     "DT.DOTTED=dot\n"
                     "_DT_UNDERSCORE=under\n"
                     "DT_LAST=last"));
    EXPECT_EQ(get_env("DT_FIRST"), "1");  // the byte-order mark is not part of the first name
    EXPECT_EQ(get_env("DT.DOTTED"), "dot");
    EXPECT_EQ(get_env("_DT_UNDERSCORE"), "under");
    EXPECT_EQ(get_env("DT_LAST"), "last");
    EXPECT_EQ(get_env("1DT_DIGIT"), std::nullopt);
    EXPECT_EQ(get_env("DT_BROKEN"), std::nullopt);
}

TEST_F(DotenvTest, TheEnvironmentWinsOverTheFile) {
    clear({"DT_FROM_FILE", "DT_REF"});
    const ScopedEnv key("DT_HELD", "from environment");
    const ScopedEnv empty("DT_HELD_EMPTY", "");
    load_dotenv_file(
        folder.write("DT_HELD=from file\n"
                     "DT_HELD_EMPTY=from file\n"
                     "DT_FROM_FILE=file\n"
                     "DT_REF=${DT_HELD}+${DT_FROM_FILE}\n"));
    EXPECT_EQ(get_env("DT_HELD"), "from environment");
    EXPECT_EQ(get_env("DT_HELD_EMPTY"), "");
    EXPECT_EQ(get_env("DT_FROM_FILE"), "file");
    // ${DT_HELD} takes the value that won, not the one in the file, and ${DT_FROM_FILE} takes the
    // value from the line above.
    EXPECT_EQ(get_env("DT_REF"), "from environment+file");
}

// "second" shows that the environment's priority covers only what was there before the load. A
// reader that set each line at once and skipped names already present would keep "first".
TEST_F(DotenvTest, ReferencesSeeOnlyEarlierLinesAndTheLastDefinitionWins) {
    clear({"DT_EARLY", "DT_LATE", "DT_TWICE"});
    load_dotenv_file(
        folder.write("DT_EARLY=${DT_LATE}\n"
                     "DT_LATE=late\n"
                     "DT_TWICE=first\n"
                     "DT_TWICE=second\n"));
    EXPECT_EQ(get_env("DT_EARLY"), "");
    EXPECT_EQ(get_env("DT_LATE"), "late");
    EXPECT_EQ(get_env("DT_TWICE"), "second");
}

TEST_F(DotenvTest, AMissingFileChangesNothing) {
    clear({"DT_VALUE"});
    EXPECT_NO_THROW(load_dotenv_file(folder.path / ".env"));
    // Here the folder is missing too, not just the file.
    EXPECT_NO_THROW(load_dotenv_file(folder.path / "missing" / ".env"));
    EXPECT_EQ(get_env("DT_VALUE"), std::nullopt);
}

TEST_F(DotenvTest, InvalidUtf8IsRefusedBeforeAnythingIsSet) {
    struct Case {
        std::string name;
        std::string content;
        int line;
    };
    // The bytes c0 af are a slash stretched to two bytes, ed a0 80 encodes the surrogate U+D800,
    // and e4 b8 is a three-byte character cut off by the end of the file. Lines count from 1 and
    // blank ones are included, hence 3 for the slash.
    const Case cases[] = {
        {"stray byte", "DT_VALUE=ok\nDT_BAD=\xff\n", 2},
        {"latin-1 text", "DT_VALUE=caf\xe9\n", 1},
        {"overlong slash", "DT_VALUE=ok\n\n\xc0\xaf\n", 3},
        {"surrogate", "DT_VALUE=\xed\xa0\x80\n", 1},
        {"cut sequence", "DT_VALUE=\xe4\xb8", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clear({"DT_VALUE", "DT_BAD"});
        const fs::path file = folder.write(c.content);
        try {
            load_dotenv_file(file);
            ADD_FAILURE() << "no error";
        } catch (const DotenvError& error) {
            EXPECT_EQ(std::string(error.what()), ".env 文件 \"" + file.string() +
                                                     "\" 不是有效的 UTF-8 文本 (第 " +
                                                     std::to_string(c.line) + " 行)");
        }
        // Holds also where DT_VALUE=ok stands on a valid line above the bad one, so the text is
        // checked in full before the first variable is set.
        EXPECT_EQ(get_env("DT_VALUE"), std::nullopt);
        restore();
    }
}

TEST_F(DotenvTest, AFolderNamedDotenvIsAnError) {
    // On Linux a folder can be opened like a file and fails only when read, so this case has a
    // message of its own.
    const fs::path path = folder.path / ".env";
    fs::create_directory(path);
    try {
        load_dotenv_file(path);
        ADD_FAILURE() << "no error";
    } catch (const DotenvError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "无法读取 .env 文件 \"" + path.string() + "\": 这是一个文件夹");
    }
}

TEST_F(DotenvTest, AnUnreadableFileIsAnError) {
    const fs::path file = folder.write("DT_VALUE=secret\n");
    fs::permissions(file, fs::perms::none);
    // Root can read the file whatever its permissions, which would make the expected error
    // impossible. The probe therefore has to come after the rights are removed.
    if (std::ifstream(file).good())
        GTEST_SKIP() << "running with rights that ignore permissions";
    clear({"DT_VALUE"});
    try {
        load_dotenv_file(file);
        ADD_FAILURE() << "no error";
    } catch (const DotenvError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "无法读取 .env 文件 \"" + file.string() + "\": Permission denied");
    }
    EXPECT_EQ(get_env("DT_VALUE"), std::nullopt);
}

// Changes the current folder for the life of the guard.
class ScopedCurrentFolder {
  public:
    // The old folder is saved in the initializer, before the body changes it. The current folder
    // belongs to the whole process, not to one test.
    explicit ScopedCurrentFolder(const fs::path& path) : saved_(fs::current_path()) {
        fs::current_path(path);
    }
    ~ScopedCurrentFolder() { fs::current_path(saved_); }

  private:
    fs::path saved_;
};

TEST_F(DotenvTest, FindsTheFileInTheCurrentFolderFirst) {
    // As a local, this guard ends before the fixture's folder is deleted, so the process is never
    // left standing in a removed folder.
    const ScopedCurrentFolder current(folder.path);
    // The test program's own folder holds no .env.
    EXPECT_EQ(find_dotenv(), std::nullopt);
    clear({"DT_VALUE"});
    load_dotenv();
    EXPECT_EQ(get_env("DT_VALUE"), std::nullopt);

    // The same calls now succeed, so the earlier miss must not have been remembered.
    folder.write("DT_VALUE=found\n");
    EXPECT_EQ(find_dotenv(), folder.path / ".env");
    load_dotenv();
    EXPECT_EQ(get_env("DT_VALUE"), "found");
}

}  // namespace
