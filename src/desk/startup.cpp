/*
 * Turns an exception from loading the settings or from the run into an exit status, and closes the
 * daily logs and the console before quick_exit, which destroys no objects.
 */
#include "desk/startup.h"

#include <cstdlib>
#include <exception>
#include <string>

#include "common/console.h"
#include "gateway/dotenv.h"
#include "reports/daily_log_file.h"

int run_program(const std::function<void()>& app_main) {
    try {
        load_dotenv();
        app_main();
    } catch (const std::exception& error) {
        console_error(std::string("启动失败: ") + error.what());
        return 1;
    } catch (...) {
        console_error("启动失败: 未知错误");
        return 1;
    }
    return 0;
}

void end_program(int status) {
    DailyLogFile::close_all();
    console_close();
    std::quick_exit(status);
}
