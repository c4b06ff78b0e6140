#pragma once

// One program per folder of records: two programs writing one state file overwrite each
// other's history (and would trade the same account twice).

#include <filesystem>
#include <stdexcept>
#include <string>

// The folder's lock cannot be held, so two programs could write its records at once.
class FolderLockError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Another running program holds the folder.
class FolderLockedError : public FolderLockError {
  public:
    using FolderLockError::FolderLockError;
};

// The file in `folder` whose lock stands for the folder.
std::filesystem::path folder_lock_path(const std::filesystem::path& folder);

// Takes the lock of `folder` for this process, which keeps it until it ends; a later call for
// the same folder finds it held already, or takes it again when its file was removed. Having
// taken it, removes the scratch files that other processes left there.
// Throws FolderLockedError, having created and changed nothing, when another process holds
// it, and FolderLockError when the folder can be written but no lock can be taken. A folder
// where nothing can be written (it cannot be created, it is read-only, and it has no lock file
// to open) is left unlocked: its files cannot be written by anyone either.
void hold_folder_lock(const std::filesystem::path& folder);
