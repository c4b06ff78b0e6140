#pragma once

// Files that hold the program's only record of what it did (the state file, its last good copy,
// the report rows still waiting for their workbook) are replaced whole and survive a power cut.

#include <filesystem>
#include <string>

// The ending of this process's scratch files: ".tmp-" and the process id, so that two programs
// never write into one scratch file. Every scratch file beside the program's records ends so.
std::string scratch_suffix();

// The scratch file of this process for `path`: `path` followed by scratch_suffix().
std::filesystem::path scratch_path_for(const std::filesystem::path& path);

// Removes the scratch files that other processes left in `folder` (a program killed while it
// saved leaves a partial copy behind). Only for the holder of the folder's lock, since no
// other program may be writing there then; what cannot be removed stays, without a word.
void remove_scratch_files_of_other_processes(const std::filesystem::path& folder);

// Writes `content` to the scratch file of this process beside `path`, flushes it to the disk,
// renames it over `path` and flushes the folder, so that `path` holds either its old or its
// new content, never a part. Throws std::runtime_error naming `path` and the reason; a failed
// write leaves no temporary file behind.
void write_file_durably(const std::filesystem::path& path, const std::string& content);

// Keeps `file`, which cannot be read as it should, beside it as "<name>.damaged-<stamp>" ("-2"
// to "-99" added when that name is taken): a copy, so that until a save replaces the original
// it stays where the next start looks for it; the file itself, moved, when it cannot even be
// read. True when it is kept, or when there is no file left to keep.
bool keep_file_aside(const std::filesystem::path& file, const std::string& stamp);

// `path` as a key that every spelling of one place shares: absolute and normalised (as given,
// normalised, when it cannot be made absolute).
std::filesystem::path path_key(const std::filesystem::path& path);

// The whole content of `path`. Throws std::runtime_error ("无法打开文件", "读取文件失败").
std::string read_whole_file(const std::filesystem::path& path);
