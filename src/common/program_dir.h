#pragma once

#include <filesystem>

// The folder that holds the running program's executable (current folder when unknown).
std::filesystem::path program_directory();
