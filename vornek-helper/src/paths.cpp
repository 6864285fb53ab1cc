#include "vornek/helper/paths.hpp"

#include "vornek/helper/identity.hpp"
#include "vornek/helper/test_hooks.hpp"
#include "vornek/helper/text.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <pwd.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace vornek::helper {
namespace {

using K = CheckError::Kind;

std::optional<std::string> home_of(uid_t uid) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return std::nullopt;
    }
    if (entry.pw_dir == nullptr || entry.pw_dir[0] != '/') return std::nullopt;
    return std::string(entry.pw_dir);
}

// An absolute, non-empty value of an environment variable, as the desktop
// program reads XDG_DATA_HOME and HOME.
std::optional<std::string> absolute_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] != '/') return std::nullopt;
    return std::string(value);
}

std::string display(const std::filesystem::path& path) { return to_lossy_utf8(path.native()); }

Expected<std::filesystem::path, CheckError> resolve_path(const std::filesystem::path& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return Unexpected(CheckError{K::PathError, {}, std::strerror(errno)});
    std::filesystem::path out(resolved);
    std::free(resolved);
    return out;
}

// The data directory in the form paths are compared against: canonical when
// that works, else as configured (and then it matches no canonical path).
Expected<std::filesystem::path, CheckError> comparable_data_dir() {
    auto dir = helper_data_dir();
    if (!dir) return Unexpected(std::move(dir).error());
    auto resolved = resolve_path(*dir);
    return resolved ? *resolved : *dir;
}

Expected<CheckedFile, CheckError> open_inside_data_dir(const std::filesystem::path& path, std::string_view label) {
    auto resolved = resolve_path(path);
    if (!resolved) return Unexpected(CheckError{K::PathError, std::string(label), resolved.error().detail});
    auto dir = comparable_data_dir();
    if (!dir) return Unexpected(std::move(dir).error());
    if (!starts_with_components(*resolved, *dir)) {
        return Unexpected(CheckError{K::NotInsideDataDir, std::string(label), display(*dir)});
    }
    // The canonical path has no links left; O_NOFOLLOW refuses one swapped in
    // at the last component since, and the descriptor's own path catches one
    // swapped in further up. O_PATH opens nothing: a device or FIFO is looked
    // at, never opened, and only a regular file is then opened for reading.
    const std::string name(label);
    UniqueFd handle(::open(resolved->c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!handle) return Unexpected(CheckError{K::PathError, name, std::strerror(errno)});
    const std::string proc = "/proc/self/fd/" + std::to_string(handle.get());
    std::vector<char> target(PATH_MAX + 1);
    const ssize_t length = ::readlink(proc.c_str(), target.data(), target.size() - 1);
    if (length < 0 || std::string_view(target.data(), static_cast<std::size_t>(length)) != resolved->native()) {
        return Unexpected(CheckError{K::PathChanged, name});
    }
    struct stat status {};
    if (::fstat(handle.get(), &status) != 0) return Unexpected(CheckError{K::PathError, name, std::strerror(errno)});
    if (!S_ISREG(status.st_mode)) return Unexpected(CheckError{K::NotRegularFile, name});
    // The kernel's own files look regular, yet reading one can block for ever
    // (/proc/kmsg) or show what the helper itself is (/proc/self).
    struct statfs volume {};
    if (::fstatfs(handle.get(), &volume) != 0) return Unexpected(CheckError{K::PathError, name, std::strerror(errno)});
    if (volume.f_type == PROC_SUPER_MAGIC || volume.f_type == SYSFS_MAGIC) {
        return Unexpected(CheckError{K::KernelFileSystem, name});
    }
    // Reopening through the descriptor reaches the same file whatever happened
    // to its path since; the comparison makes sure of it.
    CheckedFile file;
    file.fd = UniqueFd(::open(proc.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
    if (!file.fd) return Unexpected(CheckError{K::PathError, name, std::strerror(errno)});
    if (::fstat(file.fd.get(), &file.status) != 0) {
        return Unexpected(CheckError{K::PathError, name, std::strerror(errno)});
    }
    if (file.status.st_dev != status.st_dev || file.status.st_ino != status.st_ino) {
        return Unexpected(CheckError{K::PathChanged, name});
    }
    file.path = std::move(*resolved);
    file.data_dir = std::move(*dir);
    return file;
}

}  // namespace

Expected<std::filesystem::path, CheckError> helper_data_dir() {
    if (const auto dir = test_variable(kDataDirVariable)) return std::filesystem::path(*dir);
    if (const auto uid = elevating_uid()) {
        const auto home = home_of(*uid);
        if (!home) return Unexpected(CheckError{K::NoDataDir, {}, "no home folder for uid " + std::to_string(*uid)});
        return std::filesystem::path(*home) / ".local" / "share" / "vornek";
    }
    if (const auto xdg = absolute_env("XDG_DATA_HOME")) return std::filesystem::path(*xdg) / "vornek";
    auto home = absolute_env("HOME");
    if (!home) home = home_of(geteuid());
    if (!home) return Unexpected(CheckError{K::NoDataDir, {}, "HOME is not set"});
    return std::filesystem::path(*home) / ".local" / "share" / "vornek";
}

bool starts_with_components(const std::filesystem::path& path, const std::filesystem::path& prefix) {
    // Empty elements come from trailing separators and carry no meaning.
    const auto parts = [](const std::filesystem::path& p) {
        std::vector<std::string> out;
        for (const auto& part : p) {
            if (!part.empty()) out.push_back(part.native());
        }
        return out;
    };
    const auto whole = parts(path);
    const auto head = parts(prefix);
    if (head.empty() || head.size() > whole.size()) return false;
    for (std::size_t i = 0; i < head.size(); ++i) {
        if (whole[i] != head[i]) return false;
    }
    return true;
}

Expected<CheckedFile, CheckError> require_inside_data_dir(const std::filesystem::path& path,
                                                          std::string_view label) {
    // Everything from resolving the path to opening the file happens with the
    // invoking user's rights: a data folder that leads to / (or anywhere else)
    // then reaches only what that user could read without the helper.
    Expected<CheckedFile, CheckError> result = Unexpected(CheckError{K::PathError, std::string(label), "not checked"});
    auto ran = with_rights_of(invoking_uid(), [&] { result = open_inside_data_dir(path, label); });
    if (!ran) return Unexpected(CheckError{K::PathError, std::string(label), ran.error()});
    return result;
}

Expected<CheckedFile, CheckError> validate_cert_path(const std::filesystem::path& path) {
    return require_inside_data_dir(path, "cert path");
}

Expected<CheckedFile, CheckError> validate_server_exe(const std::filesystem::path& path) {
    auto file = require_inside_data_dir(path, "server path");
    if (!file) return file;
    if (!starts_with_components(file->path, file->data_dir / "runtimes")) {
        return Unexpected(CheckError{K::NotUnderRuntimes});
    }
    if (auto stem = check_server_stem(file->path.filename().native()); !stem) {
        return Unexpected(std::move(stem).error());
    }
    // The grant lets the program bind privileged ports for whoever can start
    // it, so only a file that no one else could have rewritten qualifies.
    const uid_t owner = file->status.st_uid;
    if (owner != 0 && owner != invoking_uid()) return Unexpected(CheckError{K::BadOwner, "server path"});
    if ((file->status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return Unexpected(CheckError{K::WritableByOthers, "server path"});
    }
    // Another name for the same file may lie anywhere on this file system: a
    // system program linked in under runtimes would get the grant everywhere.
    if (file->status.st_nlink != 1) return Unexpected(CheckError{K::HardLinked, "server path"});
    return file;
}

}  // namespace vornek::helper
