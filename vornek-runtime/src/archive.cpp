#include "vornek/runtime/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/openat2.h>
#include <locale.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "vornek/core/log.hpp"
#include "vornek/core/text.hpp"
#include "vornek/core/unique_fd.hpp"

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
        // An existing entry of that name must itself be a folder that stays inside. Anything else
        // there (a file, or a link, whichever way it leads) is deleted to make the folder. That
        // is only safe because every caller unpacks into a fresh private staging folder (runtime
        // installs, bundles, site imports), so whatever stands there came from the archive.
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

    /// Returns the link that rel is, or lies below, when one already stands in the destination
    /// (as the user's own plugin folder may in a live site); the folders found to be real
    /// folders on the way are remembered.
    std::optional<fs::path> link_on_path(const fs::path& rel) {
        if (stale_) real_folders_.clear();
        fs::path prefix;
        for (const auto& part : rel) {
            prefix /= part;
            const std::string key = prefix.string();
            if (real_folders_.contains(key)) continue;
            struct stat st {};
            if (::fstatat(root_.get(), key.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
            if (S_ISLNK(st.st_mode)) return prefix;
            if (!S_ISDIR(st.st_mode)) return std::nullopt;
            real_folders_.insert(key);
        }
        return std::nullopt;
    }

    /// Returns whether the last failure was the refusal to write below a link leading out of
    /// the destination, and forgets it.
    bool take_outside_refusal() { return std::exchange(refused_outside_, false); }

  private:
    struct FolderFixup {
        fs::path rel;
        std::optional<mode_t> mode;
        std::optional<time_t> mtime;
    };

    DestWriter(fs::path dest, UniqueFd root) : dest_(std::move(dest)), root_(std::move(root)) {}

    void invalidate() {
        stale_ = false;
        real_folders_.clear();
        cached_.reset();
        cached_key_.clear();
    }

    RuntimeError outside_or_errno(std::string_view key) {
        int err = errno;
        if (err == EXDEV || err == ELOOP) {
            refused_outside_ = true;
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
        // Whatever was removed (a folder, or a link a cached folder name went through) may be
        // what the cached descriptor stands for.
        stale_ = true;
        return {};
    }

    fs::path dest_;
    UniqueFd root_;
    std::string cached_key_;
    UniqueFd cached_;
    // Set when an entry changed what folder names may lead to. The cache is dropped on the next
    // lookup, not at once, because the operation under way still uses the folder it returned.
    bool stale_ = false;
    bool refused_outside_ = false;
    std::vector<FolderFixup> fixups_;
    std::set<std::string> real_folders_;
};

// Answers whether an entry at rel must be left out because it would replace, or go through, a
// link that was in the destination; each such link is reported once.
bool leave_out_for_link(DestWriter& writer, const fs::path& rel, bool keep_links,
                        const std::function<void(const fs::path&)>& on_kept_link, std::set<fs::path>& reported) {
    if (!keep_links) return false;
    auto link = writer.link_on_path(rel);
    if (!link) return false;
    if (reported.insert(*link).second) {
        log::warn(kLogTarget, "archive entries below a link left out", {log::field("link", writer.shown(*link))});
        if (on_kept_link) on_kept_link(*link);
    }
    return true;
}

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
        // A warning from a data read is a failed check of the entry's stored checksum or size
        // (zip: "ZIP bad CRC"): the bytes are wrong, so the entry fails.
        if (r != ARCHIVE_OK)
            return std::unexpected(archive_io(reader, fmt::format("read data of {}", shown)));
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
            if (::fchmod(fd->get(), perm) != 0)
                return std::unexpected(RuntimeError::io_errno(shown));
            if (auto closed = fd->close())
                return std::unexpected(RuntimeError::io(closed, fmt::format("close {}", shown)));
            return {};
        }
        default:
            log::debug(kLogTarget, "special archive entry skipped", {log::field("path", writer.shown(rel))});
            return {};
    }
}

// Inflates a gzip stream (one member or several in a row) for the tar reader and checks each
// member's trailer. libarchive's own gzip reader never compares the CRC-32 and the length
// stored there, so a damaged archive would unpack as if it were whole; zlib checks both.
//
// The inflating (with its CRC-32, which costs as much as inflating stored data) runs on a
// thread of its own a few buffers ahead of the tar reader, so it overlaps with the writing of
// the unpacked files instead of adding to it.
class GzipSource {
  public:
    /// Reads the compressed bytes from fd; `shown` names the archive in errors.
    GzipSource(int fd, std::string shown) : fd_(fd), shown_(std::move(shown)), in_(kChunk) {
        start();
    }
    /// Reads the compressed bytes from memory that outlives the source.
    GzipSource(std::span<const std::byte> data, std::string shown)
        : shown_(std::move(shown)), in_(kChunk), memory_(data), from_memory_(true) {
        start();
    }
    ~GzipSource() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        if (worker_.joinable()) worker_.join();
        ::inflateEnd(&z_);
    }
    GzipSource(const GzipSource&) = delete;
    GzipSource& operator=(const GzipSource&) = delete;

    /// Starts inflating and hands the tar reader on `reader` its input through this source.
    int open(struct archive* reader) {
        try {
            worker_ = std::thread([this] { inflate_ahead(); });
        } catch (const std::system_error& e) {
            archive_set_error(reader, e.code().value(), "cannot start the gzip decoder: %s",
                              e.what());
            return ARCHIVE_FATAL;
        }
        return archive_read_open(reader, this, nullptr, &GzipSource::read_cb, nullptr);
    }

    /// Inflates whatever the tar reader left unread (the padding after its end marker) so the
    /// last trailer is checked too; fails with Io when any check failed.
    std::expected<void, RuntimeError> finish() {
        while (!failure_ && !finished_) next();
        if (failure_) return std::unexpected(*failure_);
        return {};
    }

  private:
    static constexpr std::size_t kChunk = 256 * 1024;
    static constexpr std::size_t kBuffers = 4;

    // One filled buffer handed from the inflating thread to the tar reader.
    struct Chunk {
        std::size_t index = 0;
        std::size_t size = 0;
        bool last = false;  ///< nothing follows (the end of the stream, or the error below)
        std::optional<RuntimeError> error;
    };

    void start() {
        for (std::size_t i = 0; i < kBuffers; ++i) {
            buffers_[i].resize(kChunk);
            free_.push_back(i);
        }
        // 16 + 15: a gzip wrapper with the largest window.
        if (::inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK) fail("cannot set up the gzip decoder");
    }

    static la_ssize_t read_cb(struct archive* a, void* self, const void** buffer) {
        auto* source = static_cast<GzipSource*>(self);
        auto got = source->next();
        if (!got) {
            archive_set_error(a, source->failure_->code.value(), "%s",
                              source->failure_->text.c_str());
            return -1;
        }
        *buffer = got->first;
        return static_cast<la_ssize_t>(got->second);
    }

    // The tar reader's side: gives back the buffer it held (libarchive keeps a block only
    // until it asks for the next) and waits for the next filled one. An empty span is the end.
    std::optional<std::pair<const unsigned char*, std::size_t>> next() {
        std::unique_lock lock(mutex_);
        if (held_) {
            free_.push_back(*held_);
            held_.reset();
            changed_.notify_all();
        }
        if (failure_) return std::nullopt;
        if (finished_) return std::pair<const unsigned char*, std::size_t>{nullptr, 0};
        changed_.wait(lock, [&] { return !ready_.empty(); });
        Chunk chunk = std::move(ready_.front());
        ready_.pop_front();
        if (chunk.error) {
            failure_ = std::move(chunk.error);
            finished_ = true;
            return std::nullopt;
        }
        if (chunk.last) finished_ = true;
        if (chunk.size == 0) {
            free_.push_back(chunk.index);
            return std::pair<const unsigned char*, std::size_t>{nullptr, 0};
        }
        held_ = chunk.index;
        return std::pair<const unsigned char*, std::size_t>{buffers_[chunk.index].data(),
                                                            chunk.size};
    }

    // The inflating thread: fills free buffers until the stream ends, fails or is given up.
    void inflate_ahead() {
        for (;;) {
            std::size_t index = 0;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return stop_ || !free_.empty(); });
                if (stop_) return;
                index = free_.back();
                free_.pop_back();
            }
            Chunk chunk;
            chunk.index = index;
            chunk.size = produce(buffers_[index].data(), buffers_[index].size());
            chunk.error = error_;
            chunk.last = error_.has_value() || done_;
            {
                std::lock_guard lock(mutex_);
                ready_.push_back(std::move(chunk));
            }
            changed_.notify_all();
            if (error_ || done_) return;
        }
    }

    void fail(std::string_view why) {
        if (error_) return;
        RuntimeError e = RuntimeError::io(std::error_code(EIO, std::generic_category()));
        e.text = fmt::format("{}: {}", shown_, why);
        error_ = std::move(e);
    }

    // Makes at least `want` compressed bytes available unless the input has ended; keeps the
    // ones not consumed yet.
    void refill(std::size_t want) {
        while (!input_done_ && z_.avail_in < want) {
            if (z_.avail_in > 0 && z_.next_in != in_.data())
                std::memmove(in_.data(), z_.next_in, z_.avail_in);
            z_.next_in = in_.data();
            const std::size_t room = in_.size() - z_.avail_in;
            if (from_memory_) {
                const std::size_t n = std::min(room, memory_.size());
                std::memcpy(in_.data() + z_.avail_in, memory_.data(), n);
                memory_ = memory_.subspan(n);
                z_.avail_in += static_cast<uInt>(n);
                if (memory_.empty()) input_done_ = true;
                continue;
            }
            ssize_t n = ::read(fd_, in_.data() + z_.avail_in, room);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                error_ = RuntimeError::io_errno(fmt::format("read {}", shown_));
                return;
            }
            if (n == 0) input_done_ = true;
            z_.avail_in += static_cast<uInt>(n);
        }
    }

    // Fills `out` as far as the input allows; returns the bytes made (0 at the end of the
    // stream or on an error).
    std::size_t produce(unsigned char* out, std::size_t size) {
        z_.next_out = out;
        z_.avail_out = static_cast<uInt>(size);
        while (z_.avail_out > 0 && !done_ && !error_) {
            if (!in_member_) {
                // Another member may follow; anything else after a member (zero padding, say)
                // is not compressed data and is ignored, as gzip does.
                refill(2);
                if (error_) break;
                if (z_.avail_in >= 2 && z_.next_in[0] == 0x1f && z_.next_in[1] == 0x8b) {
                    ::inflateReset(&z_);
                    in_member_ = true;
                } else {
                    done_ = true;
                }
                continue;
            }
            if (z_.avail_in == 0) {
                refill(1);
                if (error_) break;
                if (z_.avail_in == 0) {
                    fail("the gzip data ends too early");
                    break;
                }
            }
            int r = ::inflate(&z_, Z_NO_FLUSH);
            if (r == Z_STREAM_END) {
                in_member_ = false;
            } else if (r == Z_BUF_ERROR && z_.avail_in == 0) {
                continue;  // needs more input
            } else if (r != Z_OK) {
                fail(fmt::format("gzip data is damaged ({})",
                                 z_.msg != nullptr ? z_.msg : "inflate failed"));
            }
        }
        return size - z_.avail_out;
    }

    // Used by the inflating thread only (and by the constructor before it starts).
    z_stream z_{};
    int fd_ = -1;
    std::string shown_;
    std::vector<unsigned char> in_;
    std::span<const std::byte> memory_;
    bool from_memory_ = false;
    bool input_done_ = false;
    bool in_member_ = true;
    bool done_ = false;
    std::optional<RuntimeError> error_;

    // Shared between the two sides, under the mutex.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::array<std::vector<unsigned char>, kBuffers> buffers_;
    std::vector<std::size_t> free_;
    std::deque<Chunk> ready_;
    bool stop_ = false;

    // Used by the tar reader's side only.
    std::optional<std::size_t> held_;
    bool finished_ = false;
    std::optional<RuntimeError> failure_;

    std::thread worker_;
};

std::expected<void, RuntimeError> read_tar_entries(struct archive* reader, const fs::path& dest,
                                                   const TarOptions& options) {
    auto writer = DestWriter::open(dest);
    if (!writer) return std::unexpected(writer.error());
    std::set<fs::path> kept;
    struct archive_entry* entry = nullptr;
    for (;;) {
        writer->take_outside_refusal();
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
        if (leave_out_for_link(*writer, *rel, options.keep_links, options.on_kept_link, kept)) continue;
        auto written = write_tar_entry(*writer, reader, entry, *rel, options);
        if (!written) {
            // Only the refusal to write through a link that leads out is passed over; a write
            // that fails (a full disk, an input/output error) fails the whole extraction.
            if (!options.skip_outside_links || !writer->take_outside_refusal()) {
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
                                                   const ExtractOptions& extract, TarFile compression) {
    UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(RuntimeError::io_errno(fmt::format("open {}", archive.string())));
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    Utf8NamesInThisThread utf8;
    std::optional<GzipSource> gzip;
    ArchiveReader reader(archive_read_new());
    if (!reader) return std::unexpected(RuntimeError::io(std::make_error_code(std::errc::not_enough_memory)));
    archive_read_support_format_tar(reader.get());
    archive_read_support_format_gnutar(reader.get());
    int opened = ARCHIVE_OK;
    if (compression == TarFile::Gzip) {
        gzip.emplace(fd.get(), archive.string());
        opened = gzip->open(reader.get());
    } else {
        archive_read_support_filter_xz(reader.get());
        opened = archive_read_open_fd(reader.get(), fd.get(), 256 * 1024);
    }
    if (opened != ARCHIVE_OK) {
        return std::unexpected(archive_io(reader.get(), fmt::format("read {}", archive.string())));
    }
    TarOptions options;
    options.strip = extract.strip;
    options.keep_links = extract.keep_links;
    options.on_kept_link = extract.on_kept_link;
    auto unpacked = read_tar_entries(reader.get(), dest, options);
    if (!unpacked) return unpacked;
    if (gzip) return gzip->finish();
    return {};
}

// Adds one zip entry header; the modification time is the one of the call.
std::expected<void, RuntimeError> add_zip_header(struct archive* writer,
                                                 struct archive_entry* entry) {
    if (archive_write_header(writer, entry) < ARCHIVE_WARN) {
        // A header that cannot be written is most often a full disk; its errno is kept.
        if (archive_errno(writer) > 0) {
            const char* name = archive_entry_pathname(entry);
            return std::unexpected(archive_io(writer, fmt::format("write {}", name ? name : "")));
        }
        return std::unexpected(RuntimeError::other(archive_message(writer)));
    }
    return {};
}

using FileId = std::pair<dev_t, ino_t>;

// What one export walk shares across folders.
struct ZipWalk {
    struct archive* writer = nullptr;
    time_t stamp = 0;
    FileId archive_id{};               ///< the zip being written, never exported into itself
    std::vector<FileId> open_folders;  ///< the folders from the source down to the current one
    std::vector<char> buffer = std::vector<char>(64 * 1024);
    std::function<bool(std::string_view name)> leave_out;  ///< names the caller keeps out
};

RuntimeError size_changed(const fs::path& path, std::uint64_t expected) {
    RuntimeError e = RuntimeError::io(std::error_code(EIO, std::generic_category()));
    e.text = fmt::format(
        "{} changed size while it was being exported ({} bytes when the export began); export "
        "again once nothing "
        "writes to it",
        path.string(), expected);
    return e;
}

// Copies one regular file into a new entry. The entry's size is fixed up front, so a file that
// grows or shrinks while it is read fails the export instead of being cut or padded.
std::expected<void, RuntimeError> add_zip_file(ZipWalk& walk, const fs::path& path,
                                               const std::string& name) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return std::unexpected(RuntimeError::io_errno(fmt::format("open {}", path.string())));
    struct stat fst {};
    if (::fstat(fd.get(), &fst) != 0) return std::unexpected(RuntimeError::io_errno(path.string()));
    // Sockets, FIFOs and devices (a running site keeps its database socket here) are not
    // exported: reading a FIFO would block. The check is on the open descriptor, since the
    // name may have changed since the listing.
    if (!S_ISREG(fst.st_mode)) {
        log::debug(kLogTarget, "zip: special file skipped", {log::field("path", path.string())});
        return {};
    }
    if (FileId{fst.st_dev, fst.st_ino} == walk.archive_id) {
        log::debug(kLogTarget, "zip: the archive being written is left out",
                   {log::field("path", path.string())});
        return {};
    }
    const auto expected = static_cast<std::uint64_t>(fst.st_size);
    Entry entry(archive_entry_new());
    archive_entry_set_pathname(entry.get(), name.c_str());
    archive_entry_set_mtime(entry.get(), walk.stamp, 0);
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), 0644);
    archive_entry_set_size(entry.get(), fst.st_size);
    if (auto ok = add_zip_header(walk.writer, entry.get()); !ok) return ok;
    std::uint64_t copied = 0;
    for (;;) {
        ssize_t n = ::read(fd.get(), walk.buffer.data(), walk.buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(RuntimeError::io_errno(fmt::format("read {}", path.string())));
        }
        if (n == 0) break;
        if (copied + static_cast<std::uint64_t>(n) > expected)
            return std::unexpected(size_changed(path, expected));
        if (archive_write_data(walk.writer, walk.buffer.data(), static_cast<size_t>(n)) < 0) {
            return std::unexpected(archive_io(walk.writer, fmt::format("write {}", name)));
        }
        copied += static_cast<std::uint64_t>(n);
    }
    if (copied != expected) return std::unexpected(size_changed(path, expected));
    return {};
}

std::expected<void, RuntimeError> walk_into_zip(ZipWalk& walk, const fs::path& base,
                                                const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return std::unexpected(RuntimeError::io(ec, fmt::format("list {}", dir.string())));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::unexpected(RuntimeError::io(ec, fmt::format("list {}", dir.string())));
        const fs::path path = it->path();
        fs::path rel = path.lexically_relative(base);
        if (rel.empty() || *rel.begin() == "..") return std::unexpected(RuntimeError::other("prefix not found"));
        std::string name = core::decode_utf8_lossy(rel.generic_string());
        if (walk.leave_out && walk.leave_out(name)) continue;
        // Links are followed: a site's wp-config.php or a plugin folder may be a link, and the
        // export must hold what the site uses. A link whose target is gone (or that loops on
        // itself) cannot be followed and is left out, with a warning naming it.
        struct stat lst {};
        const bool is_link = ::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
            const int err = errno;
            if (is_link && (err == ENOENT || err == ELOOP || err == ENOTDIR)) {
                std::error_code link_ec;
                auto target = fs::read_symlink(path, link_ec);
                log::warn(
                    kLogTarget, "zip: link left out, its target cannot be followed",
                    {log::field("path", path.string()), log::field("target", target.string()),
                     log::field("error", std::error_code(err, std::generic_category()).message())});
                continue;
            }
            // Unreadable metadata counts as not a folder; opening the file reports the error.
            if (auto ok = add_zip_file(walk, path, name); !ok) return ok;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            // A folder already open further up (reached again through a link) would repeat
            // forever; it is left out where it comes round again.
            const FileId id{st.st_dev, st.st_ino};
            if (std::find(walk.open_folders.begin(), walk.open_folders.end(), id) !=
                walk.open_folders.end()) {
                log::warn(kLogTarget, "zip: link cycle left out",
                          {log::field("path", path.string())});
                continue;
            }
            name += '/';
            Entry entry(archive_entry_new());
            archive_entry_set_pathname(entry.get(), name.c_str());
            archive_entry_set_mtime(entry.get(), walk.stamp, 0);
            archive_entry_set_filetype(entry.get(), AE_IFDIR);
            archive_entry_set_perm(entry.get(), 0755);
            if (auto ok = add_zip_header(walk.writer, entry.get()); !ok) return ok;
            walk.open_folders.push_back(id);
            auto ok = walk_into_zip(walk, base, path);
            walk.open_folders.pop_back();
            if (!ok) return ok;
            continue;
        }
        if (!S_ISREG(st.st_mode)) {
            log::debug(kLogTarget, "zip: special file skipped",
                       {log::field("path", path.string())});
            continue;
        }
        if (auto ok = add_zip_file(walk, path, name); !ok) return ok;
    }
    return {};
}

std::uint16_t le16(const unsigned char* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t le32(const unsigned char* p) {
    return le16(p) | (static_cast<std::uint32_t>(le16(p + 2)) << 16);
}
std::uint64_t le64(const unsigned char* p) {
    return le32(p) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}
void put_le16(unsigned char* p, std::uint16_t v) {
    p[0] = static_cast<unsigned char>(v & 0xFF);
    p[1] = static_cast<unsigned char>(v >> 8);
}

// The MS-DOS time and date of a moment, in UTC; 1980-01-01 00:00:00 when the form cannot hold it.
std::pair<std::uint16_t, std::uint16_t> dos_utc_time(time_t stamp) {
    struct tm utc {};
    if (gmtime_r(&stamp, &utc) == nullptr || utc.tm_year < 80 || utc.tm_year > 207)
        return {0, (1 << 5) | 1};
    const auto time =
        static_cast<std::uint16_t>((utc.tm_hour << 11) | (utc.tm_min << 5) | (utc.tm_sec / 2));
    const auto date = static_cast<std::uint16_t>(((utc.tm_year - 80) << 9) |
                                                 ((utc.tm_mon + 1) << 5) | utc.tm_mday);
    return {time, date};
}

std::expected<void, RuntimeError> pread_all(int fd, unsigned char* data, std::size_t size,
                                            std::uint64_t offset) {
    while (size > 0) {
        ssize_t n = ::pread(fd, data, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(RuntimeError::io_errno("read the written zip"));
        if (n == 0)
            return std::unexpected(
                RuntimeError::other("zip: the written archive is shorter than its directory says"));
        data += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return {};
}

std::expected<void, RuntimeError> pwrite_all(int fd, const unsigned char* data, std::size_t size,
                                             std::uint64_t offset) {
    while (size > 0) {
        ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(RuntimeError::io_errno("write the zip"));
        data += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return {};
}

// Sets the MS-DOS time and date of every entry of the finished zip in fd. The zip writer takes
// them from the local time, and writes the same moment into each entry's extended timestamp
// field (which unzip and bsdtar prefer); only the MS-DOS fields are meant to read as UTC, so
// they are rewritten here and the extended field keeps the real moment.
std::expected<void, RuntimeError> set_dos_times(int fd, std::uint16_t dos_time,
                                                std::uint16_t dos_date) {
    auto bad = [](std::string_view what) {
        return std::unexpected(RuntimeError::other(
            fmt::format("zip: cannot read back the written archive ({})", what)));
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return std::unexpected(RuntimeError::io_errno("inspect the written zip"));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size < 22) return bad("too short");
    // The writer adds no archive comment, so the end record is the last 22 bytes.
    std::array<unsigned char, 22> end{};
    if (auto ok = pread_all(fd, end.data(), end.size(), size - 22); !ok) return ok;
    if (le32(end.data()) != 0x06054b50) return bad("no end record");
    std::uint64_t entries = le16(end.data() + 10);
    std::uint64_t dir_size = le32(end.data() + 12);
    std::uint64_t dir_offset = le32(end.data() + 16);
    if (entries == 0xFFFF || dir_size == 0xFFFFFFFF || dir_offset == 0xFFFFFFFF) {
        std::array<unsigned char, 20> locator{};
        if (size < 22 + 20) return bad("no ZIP64 locator");
        if (auto ok = pread_all(fd, locator.data(), locator.size(), size - 22 - 20); !ok) return ok;
        if (le32(locator.data()) != 0x07064b50) return bad("no ZIP64 locator");
        std::array<unsigned char, 56> end64{};
        if (auto ok = pread_all(fd, end64.data(), end64.size(), le64(locator.data() + 8)); !ok)
            return ok;
        if (le32(end64.data()) != 0x06064b50) return bad("no ZIP64 end record");
        entries = le64(end64.data() + 32);
        dir_size = le64(end64.data() + 40);
        dir_offset = le64(end64.data() + 48);
    }
    if (dir_offset > size || dir_size > size - dir_offset) return bad("directory out of range");
    std::vector<unsigned char> dir(static_cast<std::size_t>(dir_size));
    if (auto ok = pread_all(fd, dir.data(), dir.size(), dir_offset); !ok) return ok;
    std::array<unsigned char, 4> stamp{};
    put_le16(stamp.data(), dos_time);
    put_le16(stamp.data() + 2, dos_date);
    std::size_t at = 0;
    for (std::uint64_t i = 0; i < entries; ++i) {
        if (dir.size() - at < 46 || le32(dir.data() + at) != 0x02014b50)
            return bad("damaged directory");
        unsigned char* header = dir.data() + at;
        const std::size_t name_len = le16(header + 28);
        const std::size_t extra_len = le16(header + 30);
        const std::size_t comment_len = le16(header + 32);
        if (dir.size() - at - 46 < name_len + extra_len + comment_len)
            return bad("damaged directory");
        std::uint64_t local = le32(header + 42);
        if (local == 0xFFFFFFFF) {
            // The real offset is in the ZIP64 extra field, after the sizes that overflowed.
            const unsigned char* extra = header + 46 + name_len;
            bool found = false;
            for (std::size_t e = 0; e + 4 <= extra_len;) {
                const std::uint16_t id = le16(extra + e);
                const std::size_t len = le16(extra + e + 2);
                if (e + 4 + len > extra_len) break;
                if (id == 0x0001) {
                    std::size_t field = e + 4;
                    if (le32(header + 24) == 0xFFFFFFFF) field += 8;
                    if (le32(header + 20) == 0xFFFFFFFF) field += 8;
                    if (field + 8 <= e + 4 + len) {
                        local = le64(extra + field);
                        found = true;
                    }
                    break;
                }
                e += 4 + len;
            }
            if (!found) return bad("no ZIP64 offset");
        }
        std::array<unsigned char, 4> signature{};
        if (auto ok = pread_all(fd, signature.data(), signature.size(), local); !ok) return ok;
        if (le32(signature.data()) != 0x04034b50) return bad("no local header");
        if (auto ok = pwrite_all(fd, stamp.data(), stamp.size(), local + 10); !ok) return ok;
        std::memcpy(header + 12, stamp.data(), stamp.size());
        at += 46 + name_len + extra_len + comment_len;
    }
    return pwrite_all(fd, dir.data(), dir.size(), dir_offset);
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
    ExtractOptions options;
    if (strip) options.strip = std::string(*strip);
    return extract_zip(archive, dest, options);
}

std::expected<void, RuntimeError> extract_zip(const fs::path& archive, const fs::path& dest,
                                              const ExtractOptions& options) {
    std::optional<std::string_view> strip;
    if (options.strip) strip = *options.strip;
    std::set<fs::path> kept;
    UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return std::unexpected(RuntimeError::io_errno(fmt::format("open {}", archive.string())));
    Utf8NamesInThisThread utf8;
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
        if (leave_out_for_link(*writer, *rel, options.keep_links, options.on_kept_link, kept)) continue;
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
                if (auto ok = write_all(file->get(), target, std::strlen(target), shown); !ok)
                    return ok;
                if (auto closed = file->close())
                    return std::unexpected(
                        RuntimeError::io(closed, fmt::format("close {}", shown)));
                continue;
            }
        }
        if (auto ok = copy_entry_data(reader.get(), file->get(), shown); !ok) return ok;
        if (auto closed = file->close())
            return std::unexpected(RuntimeError::io(closed, fmt::format("close {}", shown)));
    }
    return writer->finish();
}

std::expected<void, RuntimeError> extract_tar_gz(const fs::path& archive, const fs::path& dest,
                                                 std::optional<std::string_view> strip) {
    ExtractOptions options;
    if (strip) options.strip = std::string(*strip);
    return extract_tar_file(archive, dest, options, TarFile::Gzip);
}

std::expected<void, RuntimeError> extract_tar_gz(const fs::path& archive, const fs::path& dest,
                                                 const ExtractOptions& options) {
    return extract_tar_file(archive, dest, options, TarFile::Gzip);
}

std::expected<void, RuntimeError> extract_tar_xz(const fs::path& archive, const fs::path& dest,
                                                 std::optional<std::string_view> strip) {
    ExtractOptions options;
    if (strip) options.strip = std::string(*strip);
    return extract_tar_file(archive, dest, options, TarFile::Xz);
}

std::expected<void, RuntimeError> extract_tar_data(std::span<const std::byte> data,
                                                   TarCompression compression, const fs::path& dest,
                                                   const TarOptions& options) {
    Utf8NamesInThisThread utf8;
    std::optional<GzipSource> gzip;
    ArchiveReader reader(archive_read_new());
    archive_read_support_format_tar(reader.get());
    archive_read_support_format_gnutar(reader.get());
    int filter = ARCHIVE_OK;
    switch (compression) {
        case TarCompression::None:
        case TarCompression::Gzip:
            break;
        case TarCompression::Xz:
            filter = archive_read_support_filter_xz(reader.get());
            break;
        case TarCompression::Zstd:
            filter = archive_read_support_filter_zstd(reader.get());
            break;
    }
    if (filter < ARCHIVE_WARN)
        return std::unexpected(archive_io(reader.get(), "set up decompressor"));
    int opened = ARCHIVE_OK;
    if (compression == TarCompression::Gzip) {
        gzip.emplace(data, "tar data");
        opened = gzip->open(reader.get());
    } else {
        opened = archive_read_open_memory(reader.get(), data.data(), data.size());
    }
    if (opened != ARCHIVE_OK) return std::unexpected(archive_io(reader.get(), "read tar data"));
    auto unpacked = read_tar_entries(reader.get(), dest, options);
    if (!unpacked) return unpacked;
    if (gzip) return gzip->finish();
    return {};
}

std::expected<void, RuntimeError> zip_directory(const fs::path& source, const fs::path& dest) {
    return zip_directory(source, dest, {});
}

std::expected<void, RuntimeError> zip_directory(const fs::path& source, const fs::path& dest,
                                                std::function<bool(std::string_view name)> leave_out) {
    std::error_code ec;
    if (dest.has_parent_path()) {
        fs::create_directories(dest.parent_path(), ec);
        if (ec) return std::unexpected(RuntimeError::io(ec, fmt::format("create {}", dest.parent_path().string())));
    }
    UniqueFd fd(::open(dest.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd)
        return std::unexpected(RuntimeError::io_errno(fmt::format("create {}", dest.string())));
    ZipWalk walk;
    walk.leave_out = std::move(leave_out);
    struct stat own {};
    if (::fstat(fd.get(), &own) != 0) return std::unexpected(RuntimeError::io_errno(dest.string()));
    walk.archive_id = {own.st_dev, own.st_ino};
    struct stat top {};
    if (::stat(source.c_str(), &top) != 0) {
        return std::unexpected(RuntimeError::io_errno(fmt::format("list {}", source.string())));
    }
    walk.open_folders.push_back({top.st_dev, top.st_ino});

    Utf8NamesInThisThread utf8;
    ArchiveWriter writer(archive_write_new());
    archive_write_set_format_zip(writer.get());
    // Files are deflated at the writer's default level; libarchive stores folders uncompressed.
    archive_write_set_format_option(writer.get(), "zip", "compression", "deflate");
    // Names are UTF-8 and marked so (the flag is set on every name that is not plain ASCII).
    archive_write_set_format_option(writer.get(), "zip", "hdrcharset", "UTF-8");
    archive_write_set_bytes_in_last_block(writer.get(), 1);
    if (archive_write_open_fd(writer.get(), fd.get()) != ARCHIVE_OK) {
        return std::unexpected(RuntimeError::other(archive_message(writer.get())));
    }
    walk.writer = writer.get();
    walk.stamp = std::time(nullptr);
    if (auto ok = walk_into_zip(walk, source, source); !ok) return ok;
    if (archive_write_close(writer.get()) != ARCHIVE_OK) {
        if (archive_errno(writer.get()) > 0)
            return std::unexpected(archive_io(writer.get(), fmt::format("write {}", dest.string())));
        return std::unexpected(RuntimeError::other(archive_message(writer.get())));
    }
    const auto [dos_time, dos_date] = dos_utc_time(walk.stamp);
    if (auto ok = set_dos_times(fd.get(), dos_time, dos_date); !ok) return ok;
    if (auto closed = fd.close())
        return std::unexpected(RuntimeError::io(closed, fmt::format("close {}", dest.string())));
    return {};
}

Utf8NamesInThisThread::Utf8NamesInThisThread() {
    static const locale_t utf8 = [] {
        for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"}) {
            if (locale_t l = ::newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(nullptr))) return l;
        }
        return static_cast<locale_t>(nullptr);
    }();
    if (utf8 != nullptr) previous_ = ::uselocale(utf8);
}

Utf8NamesInThisThread::~Utf8NamesInThisThread() {
    if (previous_ != nullptr) ::uselocale(previous_);
}

}  // namespace vornek::runtime
