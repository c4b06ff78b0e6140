#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Outcome {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Drains both pipes together, so that a child filling one of them never blocks.
void read_both(int out_fd, int err_fd, Outcome& outcome) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string* sinks[2] = {&outcome.out, &outcome.err};
    int open_count = 2;
    while (open_count > 0) {
        if (::poll(fds, 2, -1) < 0)
            break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
}

// Whether process `pid` has its own handler for SIGTERM (or is gone, or a zombie already).
bool catches_terminate_or_ended(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    if (!status)
        return true;
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("State:", 0) == 0 && line.find('Z') != std::string::npos)
            return true;
        if (line.rfind("SigCgt:", 0) == 0) {
            const unsigned long long caught = std::stoull(line.substr(7), nullptr, 16);
            return (caught >> (SIGTERM - 1)) & 1u;
        }
    }
    return true;
}

// The window runs until it is closed: once the program catches the stop request, ask it to
// stop, as the system does at log-off. A start-up that fails ends on its own all the same.
void request_stop_when_ready(pid_t pid) {
    while (!catches_terminate_or_ended(pid))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ::kill(pid, SIGTERM);
}

// Runs the real program in `folder` with exactly the variables `environment` ("NAME=value"),
// plus what the window needs to run without a display.
Outcome run_program_in(const fs::path& folder, std::vector<std::string> environment,
                       const std::string& program = PROGRAM_PATH) {
    const fs::path runtime = folder / "runtime";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    environment.push_back("QT_QPA_PLATFORM=offscreen");
    environment.push_back("XDG_RUNTIME_DIR=" + runtime.string());
    // The offscreen platform's own notices are not the program's output.
    environment.push_back("QT_LOGGING_RULES=default.warning=false");
    int out_pipe[2];
    int err_pipe[2];
    if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0)
        throw std::runtime_error("pipe failed");
    std::vector<char*> envp;
    for (const std::string& entry : environment)
        envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    const std::string folder_text = folder.string();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out_pipe[1], STDOUT_FILENO);
        ::dup2(err_pipe[1], STDERR_FILENO);
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        ::close(err_pipe[0]);
        ::close(err_pipe[1]);
        if (::chdir(folder_text.c_str()) != 0)
            ::_exit(126);
        char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
        ::execve(program.c_str(), argv, envp.data());
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    std::thread stopper(request_stop_when_ready, pid);
    Outcome outcome;
    read_both(out_pipe[0], err_pipe[0], outcome);
    stopper.join();
    int status = 0;
    ::waitpid(pid, &status, 0);
    outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}

class StartupTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "startup_test_XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        // The program names the file by the resolved current folder.
        folder = fs::canonical(pattern);
    }
    void TearDown() override { fs::remove_all(folder); }

    void write_dotenv(const std::string& content, const fs::path& where = {}) {
        std::ofstream((where.empty() ? folder : where) / ".env", std::ios::binary) << content;
    }

    fs::path folder;
};

TEST_F(StartupTest, StartsWithNoSettingsAtAll) {
    const Outcome outcome = run_program_in(folder, {});
    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "");
}

TEST_F(StartupTest, StartsWithValidSettingsFromTheFile) {
    write_dotenv("MAX_POSITIONS=7\nDEFAULT_STOP_LOSS=2.5\nUSE_TESTNET=true\n");
    const Outcome outcome = run_program_in(folder, {"CHECK_INTERVAL=60"});
    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_EQ(outcome.err, "");
}

TEST_F(StartupTest, ASettingThatIsNotANumberStopsTheStart) {
    struct Case {
        const char* name;
        std::vector<std::string> environment;
        std::string dotenv;
    };
    const Case cases[] = {
        {"from the environment", {"MAX_POSITIONS=7.0"}, ""},
        {"from .env", {}, "MAX_POSITIONS=7.0\n"},
        {"environment wins over a valid file", {"MAX_POSITIONS=7.0"}, "MAX_POSITIONS=7\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(folder / ".env");
        if (!c.dotenv.empty())
            write_dotenv(c.dotenv);
        const Outcome outcome = run_program_in(folder, c.environment);
        EXPECT_EQ(outcome.exit_code, 1);
        EXPECT_EQ(outcome.err, "启动失败: 环境变量 MAX_POSITIONS 的值 \"7.0\" 不是有效的整数\n");
        EXPECT_EQ(outcome.out, "");
    }
}

TEST_F(StartupTest, ADotenvThatIsNotUtf8StopsTheStart) {
    write_dotenv("MAX_POSITIONS=5\nDEFAULT_MARKET=\xff\xfe\n");
    const Outcome outcome = run_program_in(folder, {});
    EXPECT_EQ(outcome.exit_code, 1);
    EXPECT_EQ(outcome.err, "启动失败: .env 文件 \"" + (folder / ".env").string() +
                               "\" 不是有效的 UTF-8 文本 (第 2 行)\n");
    EXPECT_EQ(outcome.out, "");
}

TEST_F(StartupTest, WithoutAFileInTheCurrentFolderTheOneBesideTheProgramIsRead) {
    // A copy of the program in a folder of its own, started from another folder.
    const fs::path program_folder = folder / "program";
    const fs::path current = folder / "current";
    fs::create_directories(program_folder);
    fs::create_directories(current);
    const fs::path program = program_folder / "breakout_desk";
    fs::copy_file(PROGRAM_PATH, program);
    write_dotenv("MAX_POSITIONS=7.0\n", program_folder);

    const Outcome beside = run_program_in(current, {}, program.string());
    EXPECT_EQ(beside.exit_code, 1);
    EXPECT_EQ(beside.err, "启动失败: 环境变量 MAX_POSITIONS 的值 \"7.0\" 不是有效的整数\n");

    // The first file found is the only one read: the bad value beside the program stays out.
    write_dotenv("DEFAULT_MARKET=future\n", current);
    const Outcome first_only = run_program_in(current, {}, program.string());
    EXPECT_EQ(first_only.exit_code, 0);
    EXPECT_EQ(first_only.err, "");

    // Without a key the window opened, said so in its log beside the program, and ended on
    // the stop request.
    std::vector<std::string> log_lines;
    for (const auto& entry : fs::directory_iterator(program_folder / "logs")) {
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);)
            log_lines.push_back(line.substr(line.find("] ") + 2));
    }
    EXPECT_EQ(log_lines, std::vector<std::string>{"❌ API密钥为空"});
}

}  // namespace
