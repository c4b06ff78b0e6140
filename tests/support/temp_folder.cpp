#include "support/temp_folder.h"

#include <random>
#include <stdexcept>

namespace support {

std::filesystem::path make_temp_folder(const std::string& prefix) {
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::filesystem::path folder = base / (prefix + std::to_string(random()));
        // false when the name is taken: then another one.
        if (std::filesystem::create_directory(folder))
            return folder;
    }
    throw std::runtime_error("make_temp_folder: no free name under " + base.string());
}

}  // namespace support
