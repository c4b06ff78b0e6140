#include "reports/workbook_package.h"

unzFile open_package_for_reading(const std::filesystem::path& path) {
    return unzOpen64(path.string().c_str());
}

zipFile create_package(const std::filesystem::path& path) {
    return zipOpen64(path.string().c_str(), APPEND_STATUS_CREATE);
}
