#pragma once

// The upstream PHP, MySQL and MariaDB version lists, each cached for a day in a small JSON
// file in the cache folder.

#include "vornek/runtime/error.hpp"
#include "vornek/runtime/kind.hpp"
#include "vornek/runtime/manifests.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornek::runtime {

/// One cached version list: when it was fetched (seconds since 1970) and the scanned versions.
struct CachedIndex {
    std::uint64_t fetched_at = 0;
    std::vector<std::string> versions;

    friend bool operator==(const CachedIndex&, const CachedIndex&) = default;
};

/// Returns the cache read from its JSON text (an object with exactly one "fetched_at" and one
/// "versions", or the two-element array form), or none when the text breaks any rule.
std::optional<CachedIndex> parse_cached_index(std::string_view text);

/// Returns the compact JSON text of a cache: {"fetched_at":N,"versions":[...]}.
std::string render_cached_index(const CachedIndex& index);

/// Returns the versions of the PHP for Windows release listing for windows-x64 or windows-x86,
/// in page order without repeats.
std::vector<std::string> scan_php_windows_index(std::string_view page, Platform platform);

/// Returns the versions of the static PHP command-line build listing, in page order without
/// repeats.
std::vector<std::string> scan_php_static_index(std::string_view page);

/// Returns the versions quoted in the MySQL archive page, in page order without repeats.
std::vector<std::string> scan_mysql_index(std::string_view page);

/// Returns the versions of the MariaDB archive root listing, in page order without repeats.
std::vector<std::string> scan_mariadb_index(std::string_view page);

/// Returns the MySQL versions a platform can run, keeping their order.
std::vector<std::string> filter_mysql_versions(Platform platform, std::vector<std::string> versions);

/// Returns the MariaDB versions a platform (and on linux-x64 the host glibc) can run, keeping
/// their order.
std::vector<std::string> filter_mariadb_versions(Platform platform, std::vector<std::string> versions,
                                                 std::optional<GlibcVersion> glibc);

/// On linux-x64 adds the PHP bundle versions the host can run that the list lacks and sorts the
/// list newest first; on other platforms does nothing.
void merge_manifest_php_versions(Platform platform, std::vector<std::string>& versions);

/// What a version-list fetch reads of its surroundings; tests replace each part.
struct VersionListEnv {
    /// Seconds since 1970 (0 when the clock reads earlier); empty means the system clock.
    std::function<std::uint64_t()> now;
    /// The host glibc; empty means `detected_glibc_version`.
    std::function<std::optional<GlibcVersion>()> glibc;
    /// The PHP bundle versions merged on linux-x64; empty means `php_manifest_versions`.
    std::function<std::vector<std::string>()> manifest_php_versions;
};

/// Returns the PHP versions for a platform from the upstream index or its cache in dir, newest
/// first; fails with the fetch error when there is neither, or Other "no PHP versions found in
/// the index at {}".
std::expected<std::vector<std::string>, RuntimeError> fetch_php_versions(Platform platform,
                                                                         const std::filesystem::path& dir,
                                                                         std::chrono::seconds max_age,
                                                                         const VersionListEnv& env = {});

/// Returns the MySQL versions for a platform from the upstream index or its cache in dir;
/// fails with the fetch error or Other "upstream listed no versions".
std::expected<std::vector<std::string>, RuntimeError> fetch_mysql_versions(Platform platform,
                                                                           const std::filesystem::path& dir,
                                                                           std::chrono::seconds max_age,
                                                                           const VersionListEnv& env = {});

/// Returns the MariaDB versions for a platform from the upstream index or its cache in dir;
/// fails with the fetch error or Other "upstream listed no versions".
std::expected<std::vector<std::string>, RuntimeError> fetch_mariadb_versions(Platform platform,
                                                                             const std::filesystem::path& dir,
                                                                             std::chrono::seconds max_age,
                                                                             const VersionListEnv& env = {});

}  // namespace vornek::runtime
