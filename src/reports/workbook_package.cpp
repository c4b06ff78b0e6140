#include "reports/workbook_package.h"

#ifdef _WIN32
#include <iowin32.h>
#endif

// On Windows by the wide name: the narrow one is read in the ANSI code page, which cannot hold
// every folder name (a Chinese one on a Western system).

unzFile open_package_for_reading(const std::filesystem::path& path) {
#ifdef _WIN32
    zlib_filefunc64_def files;
    fill_win32_filefunc64W(&files);
    return unzOpen2_64(path.c_str(), &files);
#else
    return unzOpen64(path.c_str());
#endif
}

zipFile create_package(const std::filesystem::path& path) {
#ifdef _WIN32
    zlib_filefunc64_def files;
    fill_win32_filefunc64W(&files);
    return zipOpen2_64(path.c_str(), APPEND_STATUS_CREATE, nullptr, &files);
#else
    return zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
#endif
}
