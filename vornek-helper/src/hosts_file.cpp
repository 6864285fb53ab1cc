#include "vornek/helper/hosts.hpp"
#include "vornek/helper/checks.hpp"

#include "vornek/helper/fd.hpp"
#include "vornek/helper/process.hpp"
#include "vornek/helper/result.hpp"
#include "vornek/helper/test_hooks.hpp"
#include "vornek/helper/text.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace vornek::helper {
namespace {

constexpr std::array<const char*, 2> kResolvectl = {"/usr/bin/resolvectl", "/bin/resolvectl"};

std::string display(const std::filesystem::path& path) { return to_lossy_utf8(path.native()); }

template <class... Parts>
std::string fmt_text(const Parts&... parts) {
    std::string out;
    (out.append(parts), ...);
    return out;
}

struct HostsRead {
    std::string text;
    std::optional<struct stat> status;  // empty when the file does not exist
    std::filesystem::path real;         // the file itself, where the path is a link to it
};

// The file a descriptor reads, by its path with every link resolved; the name
// must still lead to that same file.
Expected<std::filesystem::path, std::string> real_path(int fd, const struct stat& status) {
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    std::vector<char> target(PATH_MAX + 1);
    const ssize_t length = ::readlink(proc.c_str(), target.data(), target.size() - 1);
    if (length < 0) return Unexpected(std::string(std::strerror(errno)));
    std::filesystem::path real(std::string(target.data(), static_cast<std::size_t>(length)));
    struct stat named {};
    if (::lstat(real.c_str(), &named) != 0 || named.st_dev != status.st_dev || named.st_ino != status.st_ino) {
        return Unexpected(std::string("the file was replaced while it was being read"));
    }
    return real;
}

// Reads the whole file through one descriptor; the status used later for the
// replacement's mode and owner comes from that same descriptor.
Expected<HostsRead, std::string> read_hosts(const std::filesystem::path& path) {
    HostsRead read;
    read.real = path;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return read;
        return Unexpected(std::string(std::strerror(errno)));
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) return Unexpected(std::string(std::strerror(errno)));
    if (S_ISDIR(status.st_mode)) return Unexpected(std::string(std::strerror(EISDIR)));
    if (!S_ISREG(status.st_mode)) return Unexpected(std::string("not a regular file"));
    char buffer[65536];
    while (true) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Unexpected(std::string(std::strerror(errno)));
        if (n == 0) break;
        read.text.append(buffer, static_cast<std::size_t>(n));
    }
    if (!is_valid_utf8(read.text)) return Unexpected(std::string("the file is not valid UTF-8 text"));
    auto real = real_path(fd.get(), status);
    if (!real) return Unexpected(std::move(real).error());
    read.real = std::move(*real);
    read.status = status;
    return read;
}

bool write_all(int fd, std::string_view text, off_t offset) {
    while (!text.empty()) {
        const ssize_t n = ::pwrite(fd, text.data(), text.size(), offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(n));
        offset += n;
    }
    return true;
}

void fsync_parent(const std::filesystem::path& path) {
    UniqueFd dir(::open(path.parent_path().empty() ? "." : path.parent_path().c_str(),
                        O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) ::fsync(dir.get());
}

// The text written over a file of `old_size` bytes: a shorter text is padded
// to that length, so that until the file is cut to its new size it still ends
// in whole lines and no line of the old text's tail. The padding is an END
// marker line stretched with blanks, which every reader drops, or a few line
// feeds when the gap is too small for one.
std::string padded_to(std::string_view text, std::size_t old_size) {
    std::string out(text);
    if (out.size() >= old_size) return out;
    const std::size_t gap = old_size - out.size();
    if (gap > kEndMarker.size()) {
        out += kEndMarker;
        out.append(gap - kEndMarker.size() - 1, ' ');
        out += '\n';
    } else {
        out.append(gap, '\n');
    }
    return out;
}

// Containers bind-mount /etc/hosts, which cannot be renamed over. The file is
// then rewritten through a descriptor that must still be the file we read.
// The space is reserved first, so a full file system refuses the change before
// a byte is written; any later failure writes the original text back.
Expected<void, std::string> write_in_place(const std::filesystem::path& path, const struct stat& read_status,
                                           std::string_view original, std::string_view text) {
    const std::string shown = display(path);
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (!fd) return Unexpected(std::string(std::strerror(errno)));
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) return Unexpected(std::string(std::strerror(errno)));
    if (status.st_dev != read_status.st_dev || status.st_ino != read_status.st_ino) {
        return Unexpected(std::string("the hosts file was replaced while it was being updated"));
    }
    const std::string full = padded_to(text, original.size());
    if (::fallocate(fd.get(), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(full.size())) != 0 &&
        errno != EOPNOTSUPP) {
        return Unexpected(fmt_text(shown, " is a mount point and ", std::to_string(full.size()),
                                   " bytes could not be reserved to rewrite it in place (", std::strerror(errno),
                                   "); nothing was changed"));
    }
    const bool written = write_all(fd.get(), full, 0) && ::fsync(fd.get()) == 0 &&
                         (full.size() == text.size() ||
                          (::ftruncate(fd.get(), static_cast<off_t>(text.size())) == 0 && ::fsync(fd.get()) == 0));
    if (written) return {};
    const std::string error = std::strerror(errno);
    const bool restored = write_all(fd.get(), original, 0) &&
                          ::ftruncate(fd.get(), static_cast<off_t>(original.size())) == 0 && ::fsync(fd.get()) == 0;
    if (restored) {
        return Unexpected(fmt_text(shown, " is a mount point and could not be rewritten in place (", error,
                                   "); its original text was written back"));
    }
    return Unexpected(fmt_text(shown, " is a mount point and could not be rewritten in place (", error,
                               "), and writing its original text back failed too (", std::strerror(errno), ")"));
}

void flush_dns_cache() {
    for (const char* program : kResolvectl) {
        if (::access(program, X_OK) == 0) {
            // Best effort: a resolver that is not running has nothing to flush.
            (void)run_tool(program, {"flush-caches"});
            return;
        }
    }
}

// Every helper writes through the same temporary name. Two at once would
// truncate and write one file together and could rename a half-written hosts
// file into place, so each holds the folder's lock from reading to renaming.
// The lock is advisory and best effort: without it the update still runs.
UniqueFd lock_folder(const std::filesystem::path& path) {
    UniqueFd dir(::open(path.parent_path().empty() ? "." : path.parent_path().c_str(),
                        O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) {
        while (::flock(dir.get(), LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    return dir;
}

HelperResponse update_hosts(std::string action, std::string_view site_id, const std::vector<std::string>& hostnames,
                            std::string_view ip) {
    const std::filesystem::path path = helper_hosts_path();
    const UniqueFd lock = lock_folder(path);
    auto read = read_hosts(path);
    if (!read) {
        return error_response(std::move(action), HelperErrorCode::HostsIo,
                              display(path) + " exists but could not be read (" + read.error() +
                                  "); nothing was changed");
    }
    const std::string text = update_hosts_text(read->text, site_id, hostnames, ip);
    if (text == read->text) return ok_response(std::move(action), false);
    // Only growth is refused: a file that is already larger (a long block list) can still lose
    // entries.
    if (text.size() > kMaxHostsFileBytes && text.size() > read->text.size()) {
        return error_response(std::move(action), HelperErrorCode::InvalidArgument,
                              CheckError{CheckError::Kind::HostsFileTooLarge}.message());
    }

    // A hosts file that is a link stays one: the file it leads to is replaced
    // through a temporary name beside it.
    const std::filesystem::path& target = read->real;
    std::filesystem::path temp = target;
    temp.replace_extension("vornek.tmp");
    const auto io_error = [&](int error) {
        return error_response(std::move(action), HelperErrorCode::HostsIo, std::strerror(error));
    };
    {
        UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
        if (!fd) return io_error(errno);
        // The replacement keeps the original's mode and owner; a new file is world-readable as hosts must be.
        const mode_t mode = read->status ? (read->status->st_mode & 07777) : 0644;
        if (!write_all(fd.get(), text, 0) || ::fchmod(fd.get(), mode) != 0) return io_error(errno);
        if (read->status && ::fchown(fd.get(), read->status->st_uid, read->status->st_gid) != 0) {
            return io_error(errno);
        }
        if (::fsync(fd.get()) != 0) return io_error(errno);
    }
    nlohmann::ordered_json detail = nullptr;
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        if (error != EBUSY || !read->status) return io_error(error);
        if (auto written = write_in_place(target, *read->status, read->text, text); !written) {
            return error_response(std::move(action), HelperErrorCode::HostsIo, written.error());
        }
        detail = {{"written_in_place", display(path) + " is a mount point, so it was rewritten in place"}};
    } else {
        fsync_parent(target);
    }
    flush_dns_cache();
    return ok_response(std::move(action), true, std::move(detail));
}

}  // namespace

std::filesystem::path helper_hosts_path() {
    // A path is bytes; one that is not UTF-8 is still the file meant.
    if (const auto path = test_variable(kHostsPathVariable)) return std::filesystem::path(*path);
    return "/etc/hosts";
}

HelperResponse add_hosts_entries(std::string_view site_id, const std::vector<std::string>& hostnames,
                                 std::string_view ip) {
    return update_hosts("add-hosts-entry", site_id, hostnames, ip);
}

HelperResponse remove_hosts_entries(std::string_view site_id) {
    return update_hosts("remove-hosts-entry", site_id, {}, {});
}

}  // namespace vornek::helper
