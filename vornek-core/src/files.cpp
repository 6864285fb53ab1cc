#include "vornek/core/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <random>
#include <string>

#include "vornek/core/unique_fd.hpp"

namespace vornek::core {

namespace fs = std::filesystem;

namespace {

class FileCategory : public std::error_category {
  public:
    const char* name() const noexcept override { return "vornek.files"; }
    std::string message(int value) const override {
        switch (static_cast<FileErrc>(value)) {
            case FileErrc::not_regular_file:
                return "not a regular file";
        }
        return "unknown file error";
    }
};

std::error_code last_error() {
    return {errno, std::generic_category()};
}

// How many taken names a writer steps over before it gives up: with six random characters a
// second collision already means something else is making these names on purpose.
constexpr int kNameTries = 64;

// Temporary names keep at most this much of the final name, so that the marks added around it
// never push a long name past the file system's limit of 255 bytes.
constexpr std::size_t kNameKept = 200;

// Six letters or digits: about 36 bits, so a name another writer or a planted file holds is
// met again only by chance, and then only the next draw is tried.
std::string random_suffix() {
    static constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device source;
    std::uint64_t bits = (std::uint64_t{source()} << 32) | source();
    std::string suffix;
    for (int i = 0; i < 6; ++i) {
        suffix += kAlphabet[bits % kAlphabet.size()];
        bits /= kAlphabet.size();
    }
    return suffix;
}

std::error_code write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t put = ::write(fd, bytes.data(), bytes.size());
        if (put < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    return {};
}

}  // namespace

const std::error_category& file_category() {
    static const FileCategory category;
    return category;
}

std::error_code make_error_code(FileErrc e) {
    return {static_cast<int>(e), file_category()};
}

std::error_code detail::replace_file(const fs::path& path, std::string_view bytes, mode_t mode,
                                     const std::function<std::string()>& next_suffix) {
    const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    const std::string name = path.filename().string().substr(0, kNameKept);

    // The temporary name is new and ours: O_EXCL with O_NOFOLLOW never opens anything that was
    // already there, a link planted at the name included, and the mark lets a person see whose
    // leftover it is.
    fs::path tmp;
    UniqueFd fd;
    for (int attempt = 0; attempt < kNameTries && !fd; ++attempt) {
        tmp = dir / ("." + name + ".vornek-tmp-" + next_suffix());
        fd.reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (!fd && errno != EEXIST) return last_error();
    }
    if (!fd) return std::make_error_code(std::errc::file_exists);

    // The mode is set on the descriptor, so the umask does not narrow it and the name is never
    // looked up again.
    std::error_code ec;
    if (::fchmod(fd.get(), mode) != 0) ec = last_error();
    if (!ec) ec = write_all(fd.get(), bytes);
    if (!ec && ::fsync(fd.get()) != 0) ec = last_error();
    if (const std::error_code closed = fd.close(); !ec) ec = closed;
    if (!ec && ::rename(tmp.c_str(), path.c_str()) != 0) ec = last_error();
    if (ec) {
        ::unlink(tmp.c_str());
        return ec;
    }

    // The rename is only durable once the folder is: a crash before this could bring the old
    // file back. The new file is already in place, though, so a folder that cannot be opened or
    // synced costs durability only and is not reported: an error from here on would tell the
    // caller the old file is untouched when it is not.
    if (UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); folder) {
        (void)::fsync(folder.get());
    }
    return {};
}

std::error_code replace_file(const fs::path& path, std::string_view bytes, mode_t mode) {
    return detail::replace_file(path, bytes, mode, random_suffix);
}

std::expected<std::string, std::error_code> read_small_file(const fs::path& path,
                                                            std::size_t max_bytes,
                                                            FinalLink final_link) {
    // Opened without waiting, then checked: a pipe or a device at the name would otherwise block
    // the read for ever, or never end.
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    if (final_link == FinalLink::Refuse) flags |= O_NOFOLLOW;
    UniqueFd fd(::open(path.c_str(), flags));
    if (!fd) return std::unexpected(last_error());
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_error());
    if (!S_ISREG(st.st_mode)) return std::unexpected(make_error_code(FileErrc::not_regular_file));
    const auto too_large = [] {
        return std::unexpected(std::make_error_code(std::errc::file_too_large));
    };
    if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return too_large();

    // The size is checked again while reading: a file that grows past the bound after the check
    // is refused as well, never cut.
    std::string text;
    text.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[8192];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        if (got == 0) break;
        if (static_cast<std::size_t>(got) > max_bytes - text.size()) return too_large();
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
}

}  // namespace vornek::core
