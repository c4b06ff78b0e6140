#include "reports/workbook_package.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <iowin32.h>

#include <cstdio>
#endif

// On Windows by the wide name: the narrow one is read in the ANSI code page, which cannot hold
// every folder name (a Chinese one on a Western system).

#ifdef _WIN32
namespace {

// Shares read, write and delete: a spreadsheet program holding the workbook open (with write
// access, as they do) does not keep it from being read, and a read does not keep that program
// from saving it. The stream is a C one, which minizip's standard functions read and close.
voidpf ZCALLBACK open_shared_for_reading(voidpf, const void* filename, int) {
    HANDLE file = CreateFileW(static_cast<const wchar_t*>(filename), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return nullptr;
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_RDONLY | _O_BINARY);
    if (fd == -1) {
        CloseHandle(file);
        return nullptr;
    }
    std::FILE* stream = _fdopen(fd, "rb");
    if (stream == nullptr)
        _close(fd);
    return stream;
}

}  // namespace
#endif

unzFile open_package_for_reading(const std::filesystem::path& path) {
#ifdef _WIN32
    zlib_filefunc64_def files;
    fill_fopen64_filefunc(&files);
    files.zopen64_file = open_shared_for_reading;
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
