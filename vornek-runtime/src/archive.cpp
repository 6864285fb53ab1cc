#include "vornek/runtime/archive.hpp"

#include "vornek/core/text.hpp"
#include "vornek/core/unique_fd.hpp"

#include "vornek/core/log.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/openat2.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

namespace vornek::runtime {

using core::UniqueFd;

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "vornek::runtime::archive";

struct ArchiveReadDeleter {
    void operator()(struct archive* a) const { archive_read_free(a); }
};
struct ArchiveWriteDeleter {
    void operator()(struct archive* a) const { archive_write_free(a); }
};
struct EntryDeleter {
    void operator()(struct archive_entry* e) const { archive_entry_free(e); }
};
struct DigestDeleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using ArchiveReader = std::unique_ptr<struct archive, ArchiveReadDeleter>;
using ArchiveWriter = std::unique_ptr<struct archive, ArchiveWriteDeleter>;
using Entry = std::unique_ptr<struct archive_entry, EntryDeleter>;

std::string archive_message(struct archive* a) {
    const char* s = archive_error_string(a);
    return s != nullptr ? s : "unknown archive error";
}

// An input/output error from libarchive: its errno when it set one, else EIO, with its text.
RuntimeError archive_io(struct archive* a, std::string_view context) {
    int err = archive_errno(a);
    RuntimeError e = RuntimeError::io(std::error_code(err > 0 ? err : EIO, std::generic_category()));
    e.text = fmt::format("{}: {}", context, archive_message(a));
    return e;
}

RuntimeError unsafe_name(std::string_view name) {
    return RuntimeError::other(fmt::format("unsafe archive path rejected: {}", name));
}

// The entry's path as text: libarchive's multibyte form, else its UTF-8 form, with invalid
// sequences replaced.
std::optional<std::string> entry_path(struct archive_entry* entry) {
    const char* raw = archive_entry_pathname(entry);
    if (raw == nullptr) raw = archive_entry_pathname_utf8(entry);
    if (raw == nullptr) return std::nullopt;
    return core::decode_utf8_lossy(raw);
}

int openat2_beneath(int root, const char* path, int flags) {
    struct open_how how {};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(::syscall(SYS_openat2, root, path, &how, sizeof how));
}

// Writes archive entries below one destination folder. Every folder an entry lands in is opened
// with RESOLVE_BENEATH relative to the destination, so a link (absolute, or relative and
// climbing out) can never carry a write outside it; the entry itself is then created by name in
// that folder without following a link at its own place.
class DestWriter {
public:
    static std::expected<DestWriter, RuntimeError> open(const fs::path& dest) {
        std::error_code ec;
        fs::create_directories(dest, ec);
        if (ec) return std::unexpected(RuntimeError::io(ec, fmt::format("create {}", dest.string())));
        UniqueFd fd(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd) return std::unexpected(RuntimeError::io_errno(fmt::format("open {}", dest.string())));
        return DestWriter(dest, std::move(fd));
    }

    // Opens (creating when asked) the folder rel below the destination; fails when it cannot be
    // made or lies outside the destination once links are resolved.
    std::expected<int, RuntimeError> folder(const fs::path& rel, bool create) {
        if (rel.empty()) return root_.get();
        if (stale_) {
            invalidate();
            stale_ = false;
        }
        std::string key = rel.string();
        if (cached_ && key == cached_key_) return cached_.get();
        UniqueFd fd(openat2_beneath(root_.get(), key.c_str(), O_RDONLY | O_DIRECTORY));
        if (!fd && errno == ENOENT && create) {
            auto made = make_folders(rel);
            if (!made) return std::unexpected(made.error());
            fd = std::move(*made);
        }
        if (!fd) return std::unexpected(outside_or_errno(key));
        cached_key_ = std::move(key);
        cached_ = std::move(fd);
        return cached_.get();
    }

    std::expected<void, RuntimeError> write_directory(const fs::path& rel, std::optional<mode_t> mode,
                                                      std::optional<time_t> mtime) {
        auto parent = folder(rel.parent_path(), true);
        if (!parent) return std::unexpected(parent.error());
        std::string leaf = rel.filename().string();
        if (::mkdirat(*parent, leaf.c_str(), 0755) != 0 && errno != EEXIST) {
            return std::unexpected(RuntimeError::io_errno(fmt::format("create folder {}", shown(rel))));
        }
        // An existing entry of that name must itself be a folder that stays inside.
        UniqueFd check(openat2_beneath(root_.get(), rel.c_str(), O_RDONLY | O_DIRECTORY));
        if (!check) {
            if (::unlinkat(*parent, leaf.c_str(), 0) != 0 || ::mkdirat(*parent, leaf.c_str(), 0755) != 0) {
                return std::unexpected(RuntimeError::io_errno(fmt::format("create folder {}", shown(rel))));
            }
            stale_ = true;
        }
        if (mode || mtime) fixups_.push_back(FolderFixup{rel, mode, mtime});
        return {};
    }

    // Creates the regular file rel (replacing whatever non-folder is there) and returns it open
    // for writing.
    std::expected<UniqueFd, RuntimeError> create_file(const fs::path& rel, mode_t initial) {
        auto parent = folder(rel.parent_path(), true);
        if (!parent) return std::unexpected(parent.error());
        std::string leaf = rel.filename().string();
        constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
        // Exclusive creation never opens what is there already (a link, or a file shared by a
        // hard link); only when something is in the way is it removed and the creation retried.
        UniqueFd fd(::openat(*parent, leaf.c_str(), kFlags, initial));
        if (!fd && errno == EEXIST) {
            if (auto gone = remove_leaf(*parent, leaf, rel); !gone) return std::unexpected(gone.error());
            fd.reset(::openat(*parent, leaf.c_str(), kFlags, initial));
        }
        if (!fd) return std::unexpected(RuntimeError::io_errno(fmt::format("create {}", shown(rel))));
        return fd;
    }

    std::expected<void, RuntimeError> write_symlink(const fs::path& rel, const char* target) {
        auto parent = folder(rel.parent_path(), true);
        if (!parent) return std::unexpected(parent.error());
        std::string leaf = rel.filename().string();
        if (auto gone = remove_leaf(*parent, leaf, rel); !gone) return std::unexpected(gone.error());
        if (::symlinkat(target, *parent, leaf.c_str()) != 0) {
            return std::unexpected(RuntimeError::io_errno(fmt::format("create link {}", shown(rel))));
        }
        // A new link may change where cached folder names lead.
        stale_ = true;
        return {};
    }

    std::expected<void, RuntimeError> write_hardlink(const fs::path& rel, const fs::path& source) {
        if (source.empty()) {
            return std::unexpected(RuntimeError::io(std::make_error_code(std::errc::invalid_argument),
                                                    fmt::format("hard link {} has no source", shown(rel))));
        }
        // Both folders are opened beneath the destination; the source's own name is not
        // followed by linkat, so the link can only ever name a file already inside.
        auto src_parent = folder(source.parent_path(), false);
        if (!src_parent) return std::unexpected(src_parent.error());
        UniqueFd src_dir(::fcntl(*src_parent, F_DUPFD_CLOEXEC, 0));
        if (!src_dir) return std::unexpected(RuntimeError::io_errno("dup"));
        auto parent = folder(rel.parent_path(), true);
        if (!parent) return std::unexpected(parent.error());
        std::string leaf = rel.filename().string();
        if (auto gone = remove_leaf(*parent, leaf, rel); !gone) return std::unexpected(gone.error());
        if (::linkat(src_dir.get(), source.filename().c_str(), *parent, leaf.c_str(), 0) != 0) {
            return std::unexpected(
                RuntimeError::io_errno(fmt::format("hard link {} to {}", shown(rel), shown(source))));
        }
        return {};
    }

    // Applies the folder modes and times recorded on the way, deepest first, once their
    // contents are in place (a read-only folder would otherwise refuse its own entries).
    std::expected<void, RuntimeError> finish() {
        invalidate();
        for (auto it = fixups_.rbegin(); it != fixups_.rend(); ++it) {
            UniqueFd fd(openat2_beneath(root_.get(), it->rel.c_str(), O_RDONLY | O_DIRECTORY));
            if (!fd) continue;  // replaced by a later entry; nothing of ours to fix
            if (it->mtime) {
                struct timespec times[2] = {{0, UTIME_OMIT}, {*it->mtime, 0}};
                ::futimens(fd.get(), times);
            }
            if (it->mode && ::fchmod(fd.get(), *it->mode & 0777) != 0) {
                return std::unexpected(RuntimeError::io_errno(fmt::format("set mode of {}", shown(it->rel))));
            }
        }
        fixups_.clear();
        return {};
    }

    std::string shown(const fs::path& rel) const { return (dest_ / rel).string(); }

private:
    struct FolderFixup {
        fs::path rel;
        std::optional<mode_t> mode;
        std::optional<time_t> mtime;
    };

    DestWriter(fs::path dest, UniqueFd root) : dest_(std::move(dest)), root_(std::move(root)) {}

    void invalidate() {
        stale_ = false;
        cached_.reset();
        cached_key_.clear();
    }

    RuntimeError outside_or_errno(std::string_view key) const {
        int err = errno;
        if (err == EXDEV || err == ELOOP) {
            RuntimeError e = RuntimeError::io(std::error_code(EXDEV, std::generic_category()));
            e.text = fmt::format("{}: a link leads outside {}", (dest_ / key).string(), dest_.string());
            return e;
        }
        return RuntimeError::io(std::error_code(err, std::generic_category()),
                                fmt::format("open folder {}", (dest_ / key).string()));
    }

    std::expected<UniqueFd, RuntimeError> make_folders(const fs::path& rel) {
        fs::path prefix;
        UniqueFd current(::fcntl(root_.get(), F_DUPFD_CLOEXEC, 0));
        for (const auto& part : rel) {
            prefix /= part;
            UniqueFd next(openat2_beneath(root_.get(), prefix.c_str(), O_RDONLY | O_DIRECTORY));
            if (!next && errno == ENOENT) {
                if (::mkdirat(current.get(), part.c_str(), 0755) != 0 && errno != EEXIST) {
                    return std::unexpected(RuntimeError::io_errno(fmt::format("create folder {}", shown(prefix))));
                }
                next.reset(openat2_beneath(root_.get(), prefix.c_str(), O_RDONLY | O_DIRECTORY));
            }
            if (!next) return std::unexpected(outside_or_errno(prefix.string()));
            current = std::move(next);
        }
        return current;
    }

    // Removes a non-folder at parent/leaf so a new entry never writes through a link or into a
    // file shared by a hard link; an empty folder is removed too.
    std::expected<void, RuntimeError> remove_leaf(int parent, const std::string& leaf, const fs::path& rel) {
        struct stat st {};
        if (::fstatat(parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) return {};
            return std::unexpected(RuntimeError::io_errno(fmt::format("inspect {}", shown(rel))));
        }
        int flags = S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0;
        if (::unlinkat(parent, leaf.c_str(), flags) != 0) {
            return std::unexpected(RuntimeError::io_errno(fmt::format("replace {}", shown(rel))));
        }
        if (flags != 0) stale_ = true;
        return {};
    }

    fs::path dest_;
    UniqueFd root_;
    std::string cached_key_;
    UniqueFd cached_;
    // Set when an entry changed what folder names may lead to. The cache is dropped on the next
    // lookup, not at once, because the operation under way still uses the folder it returned.
    bool stale_ = false;
    std::vector<FolderFixup> fixups_;
};

std::expected<void, RuntimeError> write_all(int fd, const char* data, std::size_t size, const std::string& shown) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(RuntimeError::io_errno(fmt::format("write {}", shown)));
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

// Copies the current entry's bytes from the reader into fd; `size` is the entry's full length,
// given for sparse entries whose last hole no data block reaches.
std::expected<void, RuntimeError> copy_entry_data(struct archive* reader, int fd, const std::string& shown,
                                                  std::optional<la_int64_t> full_size = std::nullopt) {
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    la_int64_t written = 0;
    for (;;) {
        int r = archive_read_data_block(reader, &block, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) return std::unexpected(archive_io(reader, fmt::format("read data of {}", shown)));
        // Sparse entries leave holes; seek over them so the file gets its real size.
        if (offset > written) {
            if (::lseek(fd, offset, SEEK_SET) < 0) return std::unexpected(RuntimeError::io_errno(shown));
            written = offset;
        }
        auto ok = write_all(fd, static_cast<const char*>(block), size, shown);
        if (!ok) return ok;
        written += static_cast<la_int64_t>(size);
    }
    if (full_size && *full_size > written && ::ftruncate(fd, *full_size) != 0) return std::unexpected(RuntimeError::io_errno(shown));
    return {};
}

// Writes one tar entry at rel. Modes lose their set-user-ID, set-group-ID and sticky bits;
// owners and extended attributes are never applied; devices, FIFOs and sockets are skipped.
std::expected<void, RuntimeError> write_tar_entry(DestWriter& writer, struct archive* reader,
                                                  struct archive_entry* entry, const fs::path& rel,
                                                  const TarOptions& options) {
    const mode_t perm = archive_entry_perm(entry) & 0777;
    const time_t mtime = archive_entry_mtime(entry);
    if (const char* hard = archive_entry_hardlink(entry); hard != nullptr) {
        // A hard link's source is an entry name like any other: the same strip and checks.
        std::string source_name = core::decode_utf8_lossy(hard);
        auto source = options.sanitize ? options.sanitize(source_name) : sanitize_archive_path(source_name, options.strip);
        if (!source) {
            return std::unexpected(options.rejected ? options.rejected(source_name) : unsafe_name(source_name));
        }
        return writer.write_hardlink(rel, *source);
    }
    switch (archive_entry_filetype(entry)) {
        case AE_IFDIR:
            return writer.write_directory(rel, perm, mtime);
        case AE_IFLNK: {
            const char* target = archive_entry_symlink(entry);
            if (target == nullptr) target = archive_entry_symlink_utf8(entry);
            if (target == nullptr) target = "";
            return writer.write_symlink(rel, target);
        }
        case AE_IFREG: {
            auto fd = writer.create_file(rel, 0600);
            if (!fd) return std::unexpected(fd.error());
            std::string shown = writer.shown(rel);
            std::optional<la_int64_t> sparse_size;
            if (archive_entry_sparse_count(entry) > 0) sparse_size = archive_entry_size(entry);
            if (auto ok = copy_entry_data(reader, fd->get(), shown, sparse_size); !ok) return ok;
            struct timespec times[2] = {{0, UTIME_OMIT}, {mtime, 0}};
            ::futimens(fd->get(), times);
            if (::fchmod(fd->get(), perm) != 0) return std::unexpected(RuntimeError::io_errno(shown));
            return {};
        }
        default:
            log::debug(kLogTarget, "special archive entry skipped", {log::field("path", writer.shown(rel))});
            return {};
    }
}

std::expected<void, RuntimeError> read_tar_entries(struct archive* reader, const fs::path& dest,
                                                   const TarOptions& options) {
    auto writer = DestWriter::open(dest);
    if (!writer) return std::unexpected(writer.error());
    struct archive_entry* entry = nullptr;
    for (;;) {
        int r = archive_read_next_header(reader, &entry);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) return std::unexpected(archive_io(reader, "read archive entry"));
        auto name = entry_path(entry);
        if (!name) {
            return std::unexpected(RuntimeError::io(std::make_error_code(std::errc::illegal_byte_sequence),
                                                    "archive entry path cannot be read"));
        }
        auto rel = options.sanitize ? options.sanitize(*name) : sanitize_archive_path(*name, options.strip);
        if (!rel) return std::unexpected(options.rejected ? options.rejected(*name) : unsafe_name(*name));
        if (rel->empty()) continue;
        auto written = write_tar_entry(*writer, reader, entry, *rel, options);
        if (!written) {
            if (!options.skip_failed_entries || written.error().kind != RuntimeError::Kind::Io) {
                return std::unexpected(written.error());
            }
            if (options.on_skipped) options.on_skipped(*name, written.error());
            log::debug(kLogTarget, "archive entry skipped",
                       {log::field("path", *name), log::field("error", written.error().message())});
        }
    }
    return writer->finish();
}

enum class TarFile { Gzip, Xz };

std::expected<void, RuntimeError> extract_tar_file(const fs::path& archive, const fs::path& dest,
                                                   std::optional<std::string_view> strip, TarFile compression) {
    UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(RuntimeError::io_errno(fmt::format("open {}", archive.string())));
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    ArchiveReader reader(archive_read_new());
    if (!reader) return std::unexpected(RuntimeError::io(std::make_error_code(std::errc::not_enough_memory)));
    archive_read_support_format_tar(reader.get());
    archive_read_support_format_gnutar(reader.get());
    if (compression == TarFile::Gzip) {
        archive_read_support_filter_gzip(reader.get());
    } else {
        archive_read_support_filter_xz(reader.get());
    }
    if (archive_read_open_fd(reader.get(), fd.get(), 256 * 1024) != ARCHIVE_OK) {
        return std::unexpected(archive_io(reader.get(), fmt::format("read {}", archive.string())));
    }
    TarOptions options;
    if (strip) options.strip = std::string(*strip);
    return read_tar_entries(reader.get(), dest, options);
}

// Adds one zip entry for a folder, file or link; the modification time is the one of the call.
std::expected<void, RuntimeError> add_zip_header(struct archive* writer, struct archive_entry* entry) {
    if (archive_write_header(writer, entry) < ARCHIVE_WARN) {
        return std::unexpected(RuntimeError::other(archive_message(writer)));
    }
    return {};
}

std::expected<void, RuntimeError> walk_into_zip(struct archive* writer, const fs::path& base, const fs::path& dir,
                                                time_t stamp) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return std::unexpected(RuntimeError::io(ec, fmt::format("list {}", dir.string())));
    std::vector<char> buffer(64 * 1024);
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::unexpected(RuntimeError::io(ec, fmt::format("list {}", dir.string())));
        const fs::path path = it->path();
        fs::path rel = path.lexically_relative(base);
        if (rel.empty() || *rel.begin() == "..") return std::unexpected(RuntimeError::other("prefix not found"));
        std::string name = core::decode_utf8_lossy(rel.generic_string());
        // Links are never followed: a folder link could loop forever or pull files from outside
        // the source into the export. It is kept as a link entry holding its target.
        auto st = fs::symlink_status(path, ec);
        if (ec) st = fs::file_status(fs::file_type::unknown);
        ec.clear();
        Entry entry(archive_entry_new());
        archive_entry_set_pathname(entry.get(), name.c_str());
        archive_entry_set_mtime(entry.get(), stamp, 0);
        if (fs::is_symlink(st)) {
            auto target = fs::read_symlink(path, ec);
            if (ec) return std::unexpected(RuntimeError::io(ec, fmt::format("read link {}", path.string())));
            archive_entry_set_filetype(entry.get(), AE_IFLNK);
            archive_entry_set_perm(entry.get(), 0777);
            archive_entry_set_symlink(entry.get(), target.c_str());
            if (auto ok = add_zip_header(writer, entry.get()); !ok) return ok;
        } else if (fs::is_directory(st)) {
            name += '/';
            archive_entry_set_pathname(entry.get(), name.c_str());
            archive_entry_set_filetype(entry.get(), AE_IFDIR);
            archive_entry_set_perm(entry.get(), 0755);
            if (auto ok = add_zip_header(writer, entry.get()); !ok) return ok;
            if (auto ok = walk_into_zip(writer, base, path, stamp); !ok) return ok;
        } else {
            // Sockets, FIFOs and devices (a running site keeps its database socket here) are not
            // exported: opening a socket fails and reading a FIFO would block. The descriptor is
            // opened non-blocking and checked again, since the entry may change after the listing.
            if (st.type() != fs::file_type::regular && st.type() != fs::file_type::unknown) {
                log::debug(kLogTarget, "zip: special file skipped", {log::field("path", path.string())});
                continue;
            }
            UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
            if (!fd) return std::unexpected(RuntimeError::io_errno(fmt::format("open {}", path.string())));
            struct stat fst {};
            if (::fstat(fd.get(), &fst) != 0) return std::unexpected(RuntimeError::io_errno(path.string()));
            if (!S_ISREG(fst.st_mode)) {
                log::debug(kLogTarget, "zip: special file skipped", {log::field("path", path.string())});
                continue;
            }
            archive_entry_set_filetype(entry.get(), AE_IFREG);
            archive_entry_set_perm(entry.get(), 0644);
            archive_entry_set_size(entry.get(), fst.st_size);
            if (auto ok = add_zip_header(writer, entry.get()); !ok) return ok;
            for (;;) {
                ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
                if (n < 0) {
                    if (errno == EINTR) continue;
                    return std::unexpected(RuntimeError::io_errno(fmt::format("read {}", path.string())));
                }
                if (n == 0) break;
                if (archive_write_data(writer, buffer.data(), static_cast<size_t>(n)) < 0) {
                    return std::unexpected(archive_io(writer, fmt::format("write {}", name)));
                }
            }
        }
    }
    return {};
}

// True for a file that is exactly one end-of-central-directory record naming no entry.
bool is_empty_zip(int fd) {
    std::array<unsigned char, 23> record{};
    ssize_t n = ::pread(fd, record.data(), record.size(), 0);
    if (n != 22) return false;
    static constexpr unsigned char kEnd[] = {'P', 'K', 5, 6};
    if (std::memcmp(record.data(), kEnd, 4) != 0) return false;
    return record[8] == 0 && record[9] == 0 && record[10] == 0 && record[11] == 0;
}

}  // namespace

std::expected<std::string, RuntimeError> verify_sha256(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(RuntimeError::io_errno(fmt::format("open {}", path.string())));
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    std::unique_ptr<EVP_MD_CTX, DigestDeleter> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        return std::unexpected(RuntimeError::other("sha256: digest set-up failed"));
    }
    std::array<unsigned char, 8192> buffer{};
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(RuntimeError::io_errno(fmt::format("read {}", path.string())));
        }
        if (n == 0) break;
        EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(n));
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), digest.data(), &len);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i) {
        text.push_back(kHex[digest[i] >> 4]);
        text.push_back(kHex[digest[i] & 0xF]);
    }
    return text;
}

bool digest_matches(std::string_view expected, std::string_view got) {
    if (expected.size() != got.size()) return false;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(expected[i]) != lower(got[i])) return false;
    }
    return true;
}

std::optional<fs::path> sanitize_archive_path(std::string_view name, std::optional<std::string_view> strip) {
    std::string copy(name);
    for (char& c : copy) {
        if (c == '\\') c = '/';
    }
    std::string_view rest = copy;
    if (strip && rest.starts_with(*strip)) rest.remove_prefix(strip->size());
    fs::path result;
    std::size_t start = 0;
    for (;;) {
        auto slash = rest.find('/', start);
        std::string_view part = rest.substr(start, slash == std::string_view::npos ? slash : slash - start);
        if (part == "..") return std::nullopt;
        if (part.find(':') != std::string_view::npos) return std::nullopt;
        if (!part.empty() && part != ".") result /= part;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return result;
}

std::expected<void, RuntimeError> extract_zip(const fs::path& archive, const fs::path& dest,
                                              std::optional<std::string_view> strip) {
    UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(RuntimeError::io_errno(fmt::format("open {}", archive.string())));
    ArchiveReader reader(archive_read_new());
    archive_read_support_format_zip_seekable(reader.get());
    // The zip reader seeks to every entry and refills its whole block after each seek, so a
    // small block keeps archives of many small files from being read many times over.
    if (archive_read_open_fd(reader.get(), fd.get(), 16 * 1024) != ARCHIVE_OK) {
        // libarchive does not recognise a zip without entries (an export of an empty folder);
        // it is valid and unpacks to nothing.
        if (is_empty_zip(fd.get())) {
            auto writer = DestWriter::open(dest);
            if (!writer) return std::unexpected(writer.error());
            return {};
        }
        return std::unexpected(RuntimeError::other(archive_message(reader.get())));
    }
    auto writer = DestWriter::open(dest);
    if (!writer) return std::unexpected(writer.error());
    struct archive_entry* entry = nullptr;
    for (;;) {
        int r = archive_read_next_header(reader.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) return std::unexpected(RuntimeError::other(archive_message(reader.get())));
        auto name = entry_path(entry);
        if (!name) return std::unexpected(RuntimeError::other("zip entry name cannot be read"));
        if (archive_entry_is_encrypted(entry)) {
            return std::unexpected(RuntimeError::other(fmt::format("encrypted zip entry refused: {}", *name)));
        }
        auto rel = sanitize_archive_path(*name, strip);
        if (!rel) return std::unexpected(unsafe_name(*name));
        if (rel->empty()) continue;
        if (name->ends_with('/') || name->ends_with('\\') || archive_entry_filetype(entry) == AE_IFDIR) {
            if (auto ok = writer->write_directory(*rel, std::nullopt, std::nullopt); !ok) return ok;
            continue;
        }
        // Stored modes, times and link types are not applied: every other entry is a regular
        // file with the entry's bytes (a link entry's bytes are its target text).
        auto file = writer->create_file(*rel, 0666);
        if (!file) return std::unexpected(file.error());
        std::string shown = writer->shown(*rel);
        if (archive_entry_filetype(entry) == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            if (target == nullptr) target = archive_entry_symlink_utf8(entry);
            if (target != nullptr) {
                if (auto ok = write_all(file->get(), target, std::strlen(target), shown); !ok) return ok;
                continue;
            }
        }
        if (auto ok = copy_entry_data(reader.get(), file->get(), shown); !ok) return ok;
    }
    return writer->finish();
}

std::expected<void, RuntimeError> extract_tar_gz(const fs::path& archive, const fs::path& dest,
                                                 std::optional<std::string_view> strip) {
    return extract_tar_file(archive, dest, strip, TarFile::Gzip);
}

std::expected<void, RuntimeError> extract_tar_xz(const fs::path& archive, const fs::path& dest,
                                                 std::optional<std::string_view> strip) {
    return extract_tar_file(archive, dest, strip, TarFile::Xz);
}

std::expected<void, RuntimeError> extract_tar_data(std::span<const std::byte> data, TarCompression compression,
                                                   const fs::path& dest, const TarOptions& options) {
    ArchiveReader reader(archive_read_new());
    archive_read_support_format_tar(reader.get());
    archive_read_support_format_gnutar(reader.get());
    int filter = ARCHIVE_OK;
    switch (compression) {
        case TarCompression::None:
            break;
        case TarCompression::Gzip:
            filter = archive_read_support_filter_gzip(reader.get());
            break;
        case TarCompression::Xz:
            filter = archive_read_support_filter_xz(reader.get());
            break;
        case TarCompression::Zstd:
            filter = archive_read_support_filter_zstd(reader.get());
            break;
    }
    if (filter < ARCHIVE_WARN) return std::unexpected(archive_io(reader.get(), "set up decompressor"));
    if (archive_read_open_memory(reader.get(), data.data(), data.size()) != ARCHIVE_OK) {
        return std::unexpected(archive_io(reader.get(), "read tar data"));
    }
    return read_tar_entries(reader.get(), dest, options);
}

std::expected<void, RuntimeError> zip_directory(const fs::path& source, const fs::path& dest) {
    std::error_code ec;
    if (dest.has_parent_path()) {
        fs::create_directories(dest.parent_path(), ec);
        if (ec) return std::unexpected(RuntimeError::io(ec, fmt::format("create {}", dest.parent_path().string())));
    }
    UniqueFd fd(::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) return std::unexpected(RuntimeError::io_errno(fmt::format("create {}", dest.string())));
    ArchiveWriter writer(archive_write_new());
    archive_write_set_format_zip(writer.get());
    // Files are deflated at the writer's default level; libarchive stores folders uncompressed.
    archive_write_set_format_option(writer.get(), "zip", "compression", "deflate");
    archive_write_set_bytes_in_last_block(writer.get(), 1);
    if (archive_write_open_fd(writer.get(), fd.get()) != ARCHIVE_OK) {
        return std::unexpected(RuntimeError::other(archive_message(writer.get())));
    }
    // The zip writer renders times in local time; shifting the stamp by the zone's offset makes
    // the entries carry the UTC date and time.
    time_t now = std::time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    if (auto ok = walk_into_zip(writer.get(), source, source, now - local.tm_gmtoff); !ok) return ok;
    if (archive_write_close(writer.get()) != ARCHIVE_OK) {
        return std::unexpected(RuntimeError::other(archive_message(writer.get())));
    }
    return {};
}

}  // namespace vornek::runtime
