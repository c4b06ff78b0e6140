/*
 * Gives tests scratch folders and whole-file byte access. No state is kept between calls, so
 * whoever makes a folder must also hand it back for removal.
 */
#include "support/temp_folder.h"

#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace support {

std::filesystem::path make_temp_folder(const std::string& prefix) {
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        // create_directory tests and claims the name in one step, so two processes drawing the
        // same number cannot both get the folder.
        std::filesystem::path folder = base / (prefix + std::to_string(random()));
        // false when the name is taken: then another one.
        if (std::filesystem::create_directory(folder))
            return folder;
    }
    throw std::runtime_error("make_temp_folder: no free name under " + base.string());
}

void remove_temp_folder(const std::filesystem::path& folder) {
#ifdef _WIN32
    std::error_code ignored;
    // Paths are gathered before anything is deleted, so the walk does not run over a changing
    // tree.
    std::vector<std::filesystem::path> found;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored))
        found.push_back(it->path());
    // The deepest first: a folder is empty once what it held is gone.
    for (auto it = found.rbegin(); it != found.rend(); ++it)
        std::filesystem::remove(*it, ignored);
    std::filesystem::remove(folder, ignored);
#else
    std::filesystem::remove_all(folder);
#endif
}

std::string read_file(const std::filesystem::path& path) {
    // Binary mode keeps "\r\n" as two bytes on Windows.
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const std::filesystem::path& path, const std::string& content) {
    std::filesystem::create_directories(path.parent_path());
    // The temporary stream closes at the end of this statement, so a read straight afterwards sees
    // the content.
    std::ofstream(path, std::ios::binary) << content;
}

}  // namespace support
