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

std::optional<std::string> read_current_part(unzFile zip) {
    if (unzOpenCurrentFile(zip) != UNZ_OK)
        return std::nullopt;
    std::string content;
    char buffer[16384];
    int got = 0;
    while ((got = unzReadCurrentFile(zip, buffer, sizeof buffer)) > 0)
        content.append(buffer, static_cast<std::size_t>(got));
    const int closed = unzCloseCurrentFile(zip);
    if (got < 0 || closed != UNZ_OK)
        return std::nullopt;
    return content;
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
