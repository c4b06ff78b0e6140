#pragma once

// Where the workbook reader and writers meet .xlsx packages (zip files): the one place that
// turns a path into what the zip library takes, and the one that lays out a package's bytes.

#include <unzip.h>
#include <zip.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "reports/workbook.h"

// One entry of a package as it is stored, so that it can be copied into another package
// unchanged: its compressed bytes, dates, attributes and extra fields as they were.
struct StoredEntry {
    std::string name;
    unz_file_info64 info{};  // compression method, CRC, sizes, dates, attributes, flags
    int level = 0;           // the compression level its flags record
    std::string local_extra;
    std::string central_extra;
    std::string comment;
    std::string raw;  // the bytes as stored (compressed)
};

// An entry of a package to write: a stored entry copied as it is, or, when `content` is set,
// that content compressed as the entry was (a new part: deflated).
struct PackageEntry {
    StoredEntry stored;
    std::optional<std::string> content;
};

// The zip library's handles for `path`, on Windows by the wide name: the narrow one is read in
// the ANSI code page, which cannot hold every folder name (a Chinese one on a Western system).
// Reading shares read, write and delete, so that a spreadsheet program holding the workbook
// open neither keeps it from being read nor is kept from saving it. Null on failure.
unzFile open_package_for_reading(const std::filesystem::path& path);
// A new package, replacing any file at `path`.
zipFile create_package(const std::filesystem::path& path);

// An existing package opened for reading.
class PackageReader {
  public:
    // Throws WorkbookError (damaged) when the file is no zip file.
    explicit PackageReader(const std::filesystem::path& path);
    ~PackageReader();
    PackageReader(const PackageReader&) = delete;
    PackageReader& operator=(const PackageReader&) = delete;

    // The content of a part; nothing when the package has none. Throws WorkbookError
    // (damaged) when it cannot be read to its end.
    std::optional<std::string> part(const std::string& name);
    // Every entry in the package's order, as stored. Throws WorkbookError (damaged).
    std::vector<StoredEntry> entries();
    // The comment of the whole package.
    std::string comment();

  private:
    unzFile zip_ = nullptr;
};

// Throws WorkbookError (not damaged) when `path` cannot be opened at all: a folder, a file
// without read permission or locked by another program.
void check_openable(const std::filesystem::path& path);

// The cells of the workbook in `package`, with the part each sheet was read from (in the
// sheets' order). Throws WorkbookError (damaged).
struct PackageWorkbook {
    Workbook workbook;
    std::vector<std::string> sheet_parts;
};
PackageWorkbook read_package_workbook(PackageReader& package);

// The bytes of a zip file holding `entries` in their order, with `comment` for the package.
// Throws std::runtime_error.
std::string package_bytes(const std::vector<PackageEntry>& entries, const std::string& comment);

// Refuses a file without write permission, as the desktop's spreadsheet programs and Windows
// treat a read-only file. Throws std::runtime_error naming `path`.
void check_writable(const std::filesystem::path& path);
