/*
 * Turns lists of entries held in memory into the complete bytes of an archive, and can write bytes
 * to disk. The tar builder passes its entries to libarchive in list order, so a later entry can
 * rely on or replace an earlier one. The zip builder packs each item first, then grows the entry
 * records and the central directory side by side and joins them at the end. The functions share no
 * state, and both builders return a std::string that can hold zero bytes.
 */
#pragma once

// Archives built at test time: tar streams with any entry type and name (libarchive's writer
// stores names as given), and zip files assembled by hand so names, compression methods and
// Unix modes are exactly what a test needs, hostile ones included.

#include <archive.h>
#include <archive_entry.h>
#include <sys/sysmacros.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace fixtures {

// `link` is read for symlinks and hard links only, and `data` for plain files only; on other types
// they are ignored.
struct TarItem {
    enum class Type { File, Dir, Symlink, Hardlink, Fifo, CharDevice };
    std::string path;
    std::string data;
    Type type = Type::File;
    std::string link;
    unsigned mode = 0644;
    long mtime = 1700000000;
};

enum class TarKind { Gzip, Xz, Zstd, None };

inline std::string tar_bytes(const std::vector<TarItem>& items, TarKind kind) {
    struct archive* a = archive_write_new();
    archive_write_set_format_pax_restricted(a);
    switch (kind) {
        case TarKind::Gzip: archive_write_add_filter_gzip(a); break;
        case TarKind::Xz: archive_write_add_filter_xz(a); break;
        case TarKind::Zstd: archive_write_add_filter_zstd(a); break;
        case TarKind::None: break;
    }
    // libarchive writes into this fixed buffer of 67,108,864 bytes, so the finished archive has to
    // fit. It keeps the address of `used` and updates it while writing.
    std::vector<char> buffer(64 << 20);
    size_t used = 0;
    // Keeps libarchive from padding the last output block, so `used` ends with the archive's own
    // bytes.
    archive_write_set_bytes_in_last_block(a, 1);
    if (archive_write_open_memory(a, buffer.data(), buffer.size(), &used) != ARCHIVE_OK) {
        throw std::runtime_error(archive_error_string(a));
    }
    for (const auto& item : items) {
        struct archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, item.path.c_str());
        archive_entry_set_mtime(e, item.mtime, 0);
        archive_entry_set_perm(e, item.mode);
        switch (item.type) {
            case TarItem::Type::File:
                archive_entry_set_filetype(e, AE_IFREG);
                archive_entry_set_size(e, static_cast<la_int64_t>(item.data.size()));
                break;
            case TarItem::Type::Dir: archive_entry_set_filetype(e, AE_IFDIR); break;
            case TarItem::Type::Symlink:
                archive_entry_set_filetype(e, AE_IFLNK);
                archive_entry_set_symlink(e, item.link.c_str());
                break;
            // A hard link is a regular-file entry with a target name and size 0, so no content may
            // follow its header.
            case TarItem::Type::Hardlink:
                archive_entry_set_filetype(e, AE_IFREG);
                archive_entry_set_hardlink(e, item.link.c_str());
                archive_entry_set_size(e, 0);
                break;
            case TarItem::Type::Fifo: archive_entry_set_filetype(e, AE_IFIFO); break;
            case TarItem::Type::CharDevice:
                archive_entry_set_filetype(e, AE_IFCHR);
                archive_entry_set_rdev(e, makedev(1, 3));
                break;
        }
        if (archive_write_header(a, e) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
        if (item.type == TarItem::Type::File && !item.data.empty()) {
            archive_write_data(a, item.data.data(), item.data.size());
        }
        archive_entry_free(e);
    }
    // Closing writes the end of the archive and flushes the compressor; `used` is final only after
    // this, so it is read afterwards.
    archive_write_close(a);
    archive_write_free(a);
    return std::string(buffer.data(), used);
}

// `unix_mode` carries the file type as well as the permissions: 0100644 is a regular file with
// 0644. A link or folder needs other type bits.
struct ZipItem {
    std::string name;
    std::string data;
    std::uint16_t method = 8;  ///< 0 stored, 8 deflate, 93 zstd
    std::uint32_t unix_mode = 0100644;
};

// Low byte first, as zip requires: 0x0403 becomes 03 04. put32 builds on this, so 0x04034b50
// becomes 50 4B 03 04, which starts with the letters "PK".
inline void put16(std::string& s, std::uint16_t v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>(v >> 8));
}
inline void put32(std::string& s, std::uint32_t v) {
    put16(s, static_cast<std::uint16_t>(v & 0xFFFF));
    put16(s, static_cast<std::uint16_t>(v >> 16));
}

// Methods other than 0 and 93 get deflate data, while the zip header still shows the number the
// item asked for.
inline std::string compress(const std::string& data, std::uint16_t method) {
    if (method == 0) return data;
    if (method == 93) {
        std::string out(ZSTD_compressBound(data.size()), '\0');
        size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
        out.resize(n);
        return out;
    }
    z_stream z{};
    // The negative window size gives raw deflate without zlib's header and checksum, which is the
    // form zip entries hold.
    deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, data.size()) + 16, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    // One call finishes the stream because the output was sized from deflateBound.
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

inline std::string zip_bytes(const std::vector<ZipItem>& items) {
    std::string body;
    std::string central;
    for (const auto& item : items) {
        std::string packed = compress(item.data, item.method);
        // Zip's CRC covers the unpacked content, so it is taken from item.data and not from
        // `packed`.
        auto crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(item.data.data()),
                                                    static_cast<uInt>(item.data.size())));
        // Taken before the local header is appended, so it points at that header; it is 0 for the
        // first item.
        auto offset = static_cast<std::uint32_t>(body.size());
        std::uint16_t version = item.method == 93 ? 63 : 20;
        put32(body, 0x04034b50);
        put16(body, version);
        put16(body, 0x0800);  // names are UTF-8
        put16(body, item.method);
        put16(body, 0);
        put16(body, 0x21);
        put32(body, crc);
        put32(body, static_cast<std::uint32_t>(packed.size()));
        put32(body, static_cast<std::uint32_t>(item.data.size()));
        put16(body, static_cast<std::uint16_t>(item.name.size()));
        put16(body, 0);
        body += item.name;
        body += packed;
        put32(central, 0x02014b50);
        put16(central, static_cast<std::uint16_t>(0x0300 | version));  // made by Unix
        put16(central, version);
        put16(central, 0x0800);
        put16(central, item.method);
        put16(central, 0);
        put16(central, 0x21);
        put32(central, crc);
        put32(central, static_cast<std::uint32_t>(packed.size()));
        put32(central, static_cast<std::uint32_t>(item.data.size()));
        put16(central, static_cast<std::uint16_t>(item.name.size()));
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        // The upper 16 bits of this field hold the Unix mode: 0100644 is 0x81A4 and is stored as
        // 0x81A40000.
        put32(central, item.unix_mode << 16);
        put32(central, offset);
        central += item.name;
    }
    std::string out = body + central;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    // The count is written twice, for this disk and for the whole archive; both are 16 bits wide,
    // so a list must stay below 65,536 items.
    put16(out, static_cast<std::uint16_t>(items.size()));
    put16(out, static_cast<std::uint16_t>(items.size()));
    put32(out, static_cast<std::uint32_t>(central.size()));
    // The central directory follows the entries directly, so its offset equals the size of `body`.
    put32(out, static_cast<std::uint32_t>(body.size()));
    put16(out, 0);
    return out;
}

// Creates missing parent folders and replaces an existing file's content completely.
inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace fixtures
