#pragma once

// Whether another program holds a workbook open, so that it must not be replaced now.

#include <filesystem>
#include <functional>

// On Windows: true when the file cannot be opened as its replacement needs it because another
// program has it open (a spreadsheet program holds it with write access, and often without
// letting it be deleted). Replacing it under such a program would fail, or the program's
// next save would write over the new rows. Windows only: elsewhere an open file never keeps
// another program from replacing it, and this is always false.
bool workbook_in_use(const std::filesystem::path& path);

// How the reports ask; tests hand in a stand-in, so the busy path runs on every platform.
using WorkbookInUse = std::function<bool(const std::filesystem::path&)>;
