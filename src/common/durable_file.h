#pragma once

// Files that hold the program's only record of what it did (the state file, its last good copy,
// the report rows still waiting for their workbook) are replaced whole and survive a power cut.

#include <filesystem>
#include <string>

// Writes `content` to a temporary file of this process beside `path`, flushes it to the disk,
// renames it over `path` and flushes the folder, so that `path` holds either its old or its
// new content, never a part. Throws std::runtime_error naming `path` and the reason; a failed
// write leaves no temporary file behind.
void write_file_durably(const std::filesystem::path& path, const std::string& content);

// The whole content of `path`. Throws std::runtime_error ("无法打开文件", "读取文件失败").
std::string read_whole_file(const std::filesystem::path& path);
