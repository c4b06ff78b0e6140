/*
 * Reads zip packages through minizip and lays out new ones in memory, so that unchanged entries
 * are copied without being compressed again. PackageReader keeps one library handle for its
 * lifetime: entries() walks the directory and takes the stored bytes, part() decompresses a single
 * entry, and both go through read_current. package_bytes goes the other way, handing its entries
 * to write_entry while the memory_ functions act as the library's file. Reading moves the handle's
 * current entry, so calls on one reader must not overlap. The two check functions work on a path
 * alone and open no package.
 */
#include "reports/workbook_package.h"

#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <type_traits>

#include "common/system_error_text.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <iowin32.h>

#include <cstdio>
#endif

namespace {

[[noreturn]] void damaged(const std::string& message) {
    throw WorkbookError(message, true);
}

#ifdef _WIN32
// Shares read, write and delete: a spreadsheet program holding the workbook open (with write
// access, as they do) does not keep it from being read, and a read does not keep that program
// from saving it. The stream is a C one, which minizip's standard functions read and close.
voidpf ZCALLBACK open_shared_for_reading(voidpf, const void* filename, int) {
    HANDLE file = CreateFileW(static_cast<const wchar_t*>(filename), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return nullptr;
    // Ownership moves up one layer at a time: the descriptor takes over the handle, then the
    // stream takes over the descriptor. A failure closes only the top layer reached, which closes
    // those below it.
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
#endif

// The current part, decompressed or (`raw`) as stored, and the extra field of its local
// header when asked for; nothing when it cannot be read to its end.
std::optional<std::string> read_current(unzFile zip, bool raw, int* level = nullptr,
                                        std::string* local_extra = nullptr) {
    int method = 0;
    if (unzOpenCurrentFile2(zip, &method, level, raw ? 1 : 0) != UNZ_OK)
        return std::nullopt;
    // From here the entry is open, so a failure is kept in ok instead of returning at once, and
    // the close below is still reached.
    bool ok = true;
    if (local_extra != nullptr) {
        const int size = unzGetLocalExtrafield(zip, nullptr, 0);
        local_extra->resize(size > 0 ? static_cast<std::size_t>(size) : 0);
        ok = size <= 0 ||
             unzGetLocalExtrafield(zip, local_extra->data(), static_cast<unsigned>(size)) == size;
    }
    std::string content;
    char buffer[16384];
    int got = 0;
    while (ok && (got = unzReadCurrentFile(zip, buffer, sizeof buffer)) > 0)
        content.append(buffer, static_cast<std::size_t>(got));
    // Decompressed, the close checks the CRC.
    const int closed = unzCloseCurrentFile(zip);
    // A read error shows as a negative count, a CRC mismatch only at the close; either one drops
    // the text gathered so far.
    if (!ok || got < 0 || closed != UNZ_OK)
        return std::nullopt;
    return content;
}

// The zip library writes the zip64 field itself where an entry needs it; a copied one would
// stand beside its own.
std::string without_zip64(const std::string& extra) {
    std::string kept;
    std::size_t at = 0;
    // Each field is a two-byte id and a two-byte size, low byte first, then that many bytes of
    // data. With id 1 and size 16, end lies 4 + 16 = 20 bytes after at, and those 20 bytes are
    // left out. Fewer than four bytes at the end cannot hold a field header and are dropped.
    while (at + 4 <= extra.size()) {
        const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(extra[i]); };
        const unsigned id = byte(at) | (byte(at + 1) << 8);
        const std::size_t size = byte(at + 2) | (byte(at + 3) << 8);
        const std::size_t end = std::min(extra.size(), at + 4 + size);
        if (id != 0x0001)
            kept.append(extra, at, end - at);
        at = end;
    }
    return kept;
}

// A package laid out in memory, so that it reaches the disk in one durable write.
struct MemoryFile {
    std::string bytes;
    // Never beyond bytes.size(): memory_read subtracts one from the other and relies on it.
    std::size_t at = 0;
};

// The opaque pointer is the MemoryFile that package_bytes owns; returned here, it becomes the
// stream argument of the other functions.
voidpf ZCALLBACK memory_open(voidpf opaque, const void*, int) {
    return opaque;
}

uLong ZCALLBACK memory_read(voidpf, voidpf stream, void* buffer, uLong size) {
    MemoryFile& file = *static_cast<MemoryFile*>(stream);
    const std::size_t got = std::min<std::size_t>(size, file.bytes.size() - file.at);
    std::memcpy(buffer, file.bytes.data() + file.at, got);
    file.at += got;
    return static_cast<uLong>(got);
}

uLong ZCALLBACK memory_write(voidpf, voidpf stream, const void* buffer, uLong size) {
    MemoryFile& file = *static_cast<MemoryFile*>(stream);
    // Grows only when the write passes the end, because the library also goes back to fill in an
    // entry header. At 14 of 100 bytes, a write of 4 replaces bytes 14 to 17 and the size stays
    // 100.
    if (file.bytes.size() < file.at + size)
        file.bytes.resize(file.at + size);
    std::memcpy(file.bytes.data() + file.at, buffer, size);
    file.at += size;
    return size;
}

ZPOS64_T ZCALLBACK memory_tell(voidpf, voidpf stream) {
    return static_cast<MemoryFile*>(stream)->at;
}

long ZCALLBACK memory_seek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
    MemoryFile& file = *static_cast<MemoryFile*>(stream);
    ZPOS64_T base = 0;
    if (origin == ZLIB_FILEFUNC_SEEK_CUR)
        base = file.at;
    else if (origin == ZLIB_FILEFUNC_SEEK_END)
        base = file.bytes.size();
    if (base + offset > file.bytes.size())
        return -1;
    file.at = static_cast<std::size_t>(base + offset);
    return 0;
}

int ZCALLBACK memory_close(voidpf, voidpf) {
    return 0;
}

int ZCALLBACK memory_error(voidpf, voidpf) {
    return 0;
}

bool write_entry(zipFile zip, const PackageEntry& entry) {
    const StoredEntry& stored = entry.stored;
    const unz_file_info64& info = stored.info;
    zip_fileinfo file_info{};
    file_info.dosDate = info.dosDate;
    // Field by field: zlib's versions of minizip differ in the fields' type.
    const tm_unz& date = info.tmu_date;
    tm_zip& to = file_info.tmz_date;
    const auto set = [](auto& field, auto value) {
        field = static_cast<std::remove_reference_t<decltype(field)>>(value);
    };
    set(to.tm_sec, date.tm_sec);
    set(to.tm_min, date.tm_min);
    set(to.tm_hour, date.tm_hour);
    set(to.tm_mday, date.tm_mday);
    set(to.tm_mon, date.tm_mon);
    set(to.tm_year, date.tm_year);
    // A new part (no date of its own) gets the earliest date a zip file can hold.
    if (file_info.dosDate == 0 && to.tm_year < 1980) {
        to = tm_zip{};
        set(to.tm_mday, 1);
        set(to.tm_year, 1980);
    }
    file_info.internal_fa = info.internal_fa;
    file_info.external_fa = info.external_fa;
    const std::string local = without_zip64(stored.local_extra);
    const std::string central = without_zip64(stored.central_extra);
    const bool raw = !entry.content;
    // A changed part keeps the entry's way of storing; one compressed in a way the library
    // cannot write is deflated.
    const int method = raw || info.compression_method == 0
                           ? static_cast<int>(info.compression_method)
                           : Z_DEFLATED;
    // In a raw copy the level compresses nothing; the library only derives the entry's flag bits
    // from it. Changed content is stored as it is for method 0 and otherwise deflated at the
    // default level.
    const int level = raw ? stored.level : method == 0 ? 0 : Z_DEFAULT_COMPRESSION;
    // Kept: the flags for encryption and for names in UTF-8; the others the library sets.
    const uLong flags = info.flag & 0x0801;
    // Room for 64-bit sizes has to be set aside in the local header, which is written before the
    // data; a raw copy already knows its sizes at that point.
    const int zip64 =
        raw && (info.uncompressed_size >= 0xffffffffu || info.compressed_size >= 0xffffffffu);
    if (zipOpenNewFileInZip4_64(
            zip, stored.name.c_str(), &file_info, local.data(), static_cast<uInt>(local.size()),
            central.data(), static_cast<uInt>(central.size()),
            stored.comment.empty() ? nullptr : stored.comment.c_str(), method, level, raw ? 1 : 0,
            -MAX_WBITS, 8, Z_DEFAULT_STRATEGY, nullptr, 0, info.version, flags, zip64) != ZIP_OK)
        return false;
    const std::string& data = raw ? stored.raw : *entry.content;
    bool ok = true;
    // The library takes the length as an unsigned int, so the data goes in pieces of at most 1
    // GiB: 2.5 GiB becomes writes of 1, 1 and 0.5.
    for (std::size_t at = 0; ok && at < data.size(); at += 1u << 30) {
        const auto size = static_cast<unsigned>(std::min<std::size_t>(data.size() - at, 1u << 30));
        ok = zipWriteInFileInZip(zip, data.data() + at, size) == ZIP_OK;
    }
    // The entry is closed after a failed write too. A raw close must be given the size and CRC,
    // since the library saw only compressed bytes.
    const int closed = raw ? zipCloseFileInZipRaw64(zip, info.uncompressed_size, info.crc)
                           : zipCloseFileInZip(zip);
    return ok && closed == ZIP_OK;
}

}  // namespace

unzFile open_package_for_reading(const std::filesystem::path& path) {
#ifdef _WIN32
    zlib_filefunc64_def files;
    fill_fopen64_filefunc(&files);
    // Only the open is replaced: the stream it returns is a C one, so the library's standard read,
    // seek and close functions still fit.
    files.zopen64_file = open_shared_for_reading;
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

PackageReader::PackageReader(const std::filesystem::path& path) {
    zip_ = open_package_for_reading(path);
    // A file that cannot be opened gives null as well, so this test cannot tell it from one that
    // is no zip file; check_openable can.
    if (zip_ == nullptr)
        damaged("File is not a zip file");
}

PackageReader::~PackageReader() {
    unzClose(zip_);
}

std::optional<std::string> PackageReader::part(const std::string& name) {
    if (unzLocateFile(zip_, name.c_str(), 1) != UNZ_OK)
        return std::nullopt;
    std::optional<std::string> content = read_current(zip_, false);
    if (!content)
        damaged("damaged part " + name);
    return content;
}

std::vector<StoredEntry> PackageReader::entries() {
    std::vector<StoredEntry> entries;
    for (int at = unzGoToFirstFile(zip_); at == UNZ_OK; at = unzGoToNextFile(zip_)) {
        StoredEntry entry;
        // The first call only fetches the lengths, so that the texts can be sized before the
        // second call fills them. The library adds a terminating zero only where there is room, so
        // buffers of the exact length receive just the bytes.
        if (unzGetCurrentFileInfo64(zip_, &entry.info, nullptr, 0, nullptr, 0, nullptr, 0) !=
            UNZ_OK)
            damaged("damaged package directory");
        std::string name(entry.info.size_filename, '\0');
        entry.central_extra.resize(entry.info.size_file_extra);
        entry.comment.resize(entry.info.size_file_comment);
        if (unzGetCurrentFileInfo64(zip_, &entry.info, name.data(), entry.info.size_filename,
                                    entry.central_extra.data(), entry.info.size_file_extra,
                                    entry.comment.data(), entry.info.size_file_comment) != UNZ_OK)
            damaged("damaged package directory");
        entry.name = std::move(name);
        std::optional<std::string> raw = read_current(zip_, true, &entry.level, &entry.local_extra);
        if (!raw)
            damaged("damaged part " + entry.name);
        entry.raw = std::move(*raw);
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::string PackageReader::comment() {
    unz_global_info64 info{};
    if (unzGetGlobalInfo64(zip_, &info) != UNZ_OK || info.size_comment == 0)
        return {};
    std::string text(info.size_comment + 1, '\0');
    const int got = unzGetGlobalComment(zip_, text.data(), static_cast<uLong>(text.size()));
    text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return text;
}

void check_openable(const std::filesystem::path& path) {
    std::error_code ec;
    // A folder is caught first, because some systems let one be opened for reading and the probe
    // would not notice. A path that cannot be examined gives false here and is left to the probe.
    if (std::filesystem::is_directory(path, ec))
        throw WorkbookError(
            file_error(path, std::make_error_code(std::errc::is_a_directory)).what(), false);
    std::ifstream probe(path, std::ios::binary);
    if (!probe) {
        const std::error_code code(errno, std::generic_category());
        throw WorkbookError(file_error(path, code).what(), false);
    }
}

std::string package_bytes(const std::vector<PackageEntry>& entries, const std::string& comment) {
    MemoryFile file;
    zlib_filefunc64_def functions{memory_open, memory_read,  memory_write, memory_tell,
                                  memory_seek, memory_close, memory_error, &file};
    zipFile zip = zipOpen2_64("", APPEND_STATUS_CREATE, nullptr, &functions);
    if (zip == nullptr)
        throw std::runtime_error("cannot create the workbook");
    bool ok = true;
    for (const PackageEntry& entry : entries) {
        ok = write_entry(zip, entry);
        if (!ok)
            break;
    }
    // zipClose stands first in the condition so that it also runs after a failed entry and frees
    // the handle. It writes the directory of entries too, so the bytes are complete only after it.
    if (zipClose(zip, comment.empty() ? nullptr : comment.c_str()) != ZIP_OK || !ok)
        throw std::runtime_error("cannot write the workbook");
    return std::move(file.bytes);
}

void check_writable(const std::filesystem::path& path) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    // Passes when there is no file yet or its status cannot be read. Only the owner's bit counts:
    // mode 0444 is refused, 0644 is not.
    if (std::filesystem::exists(status) &&
        (status.permissions() & std::filesystem::perms::owner_write) ==
            std::filesystem::perms::none)
        throw file_error(path, std::make_error_code(std::errc::permission_denied));
}
