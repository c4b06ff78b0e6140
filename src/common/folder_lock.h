#pragma once

// One program per folder of records: two programs writing one state file overwrite each
// other's history (and would trade the same account twice).

#include <filesystem>
#include <stdexcept>
#include <string>

// Another running program holds the folder.
class FolderLockedError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The file in `folder` whose lock stands for the folder.
std::filesystem::path folder_lock_path(const std::filesystem::path& folder);

// Takes the lock of `folder` for this process, which keeps it until it ends; a later call for
// the same folder finds it held already. Throws FolderLockedError, having created and changed
// nothing, when another process holds it. A folder where no lock can be kept at all (it cannot
// be created, it is read-only) is left unlocked: its files cannot be written by anyone either.
void hold_folder_lock(const std::filesystem::path& folder);
