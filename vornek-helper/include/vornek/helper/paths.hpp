#pragma once

// The checks on file arguments. Every file the helper acts on is opened here
// once; the checks and the later action both use that descriptor, so nothing
// can be swapped in between.

#include "vornek/helper/checks.hpp"
#include "vornek/helper/fd.hpp"
#include "vornek/helper/result.hpp"

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>

namespace vornek::helper {

/// A file argument that passed its checks: the open descriptor, its canonical path and its status.
struct CheckedFile {
    UniqueFd fd;
    std::filesystem::path path;
    std::filesystem::path data_dir;  // the data directory as the path was judged against
    struct stat status {};
};

/// Returns the helper's data directory: VORNEK_DATA_DIR where test hooks count,
/// else the elevating user's ~/.local/share/vornek, else the running user's own
/// data folder; fails when no home folder is known.
Expected<std::filesystem::path, CheckError> helper_data_dir();

/// Returns whether `path` starts with `prefix`, compared whole component by whole component.
bool starts_with_components(const std::filesystem::path& path, const std::filesystem::path& prefix);

/// Returns the regular file opened for reading at its canonical path when that
/// lies inside the data directory, both resolved and opened with the invoking
/// user's rights; fails when it cannot be resolved or opened, lies outside, is
/// not a regular file (which is then never opened) or lies on procfs or sysfs.
Expected<CheckedFile, CheckError> require_inside_data_dir(const std::filesystem::path& path,
                                                          std::string_view label);

/// Returns the opened certificate file; fails when it is outside the data directory or not a regular file.
Expected<CheckedFile, CheckError> validate_cert_path(const std::filesystem::path& path);

/// Returns the opened web-server program; fails unless it is a regular file
/// under the runtimes folder named nginx, httpd or apache2, owned by root or
/// the invoking user, not writable by group or others and with no other hard link.
Expected<CheckedFile, CheckError> validate_server_exe(const std::filesystem::path& path);

}  // namespace vornek::helper
