#pragma once

// WordPress itself: the released versions (from the stable-version service, cached for a day),
// the archive of a version kept in WP-CLI's download cache (shared with WP-CLI), its unpacking
// into a site, and the folder copies of a version change.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vornek/core/paths.hpp"
#include "vornek/provision/error.hpp"
#include "vornek/runtime/download.hpp"
#include "vornek/runtime/error.hpp"

namespace vornek::provision {

/// The version a request for "latest" means when no version list can be had.
inline constexpr std::string_view kFallbackWpVersion = "6.8.2";

/// The age below which the cached version list is used without asking upstream.
inline constexpr std::chrono::seconds kVersionListMaxAge{86400};

/// The version list's cache file in the cache folder.
inline constexpr std::string_view kVersionCacheName = "wordpress-versions.json";

/// True when text is a dotted release number ("6.8.2"): two to four parts of one to nine ASCII
/// digits. Only such texts may name archives, URLs and folders.
bool is_wordpress_version(std::string_view text);

/// Returns WP-CLI's core cache folder: WP_CLI_CACHE_DIR when set and not empty, else
/// $HOME/.wp-cli/cache, else ./.wp-cli/cache, with "core" appended.
std::filesystem::path wp_cli_cache_dir();

/// Returns the cached archive of a version in core_dir: the .tar.gz when it exists, else the
/// .zip, else none (also none for a text that is not a version).
std::optional<std::filesystem::path> wordpress_archive_path(const std::filesystem::path& core_dir,
                                                            std::string_view version);

/// Returns the upstream URL of a version's archive ("tar.gz" or "zip").
std::string wordpress_archive_url(std::string_view version, std::string_view ext);

/// Returns the URL of the stable-version service.
std::string wordpress_stable_check_url();

/// Makes sure an archive of version is in core_dir (downloaded to a temporary name, checked
/// against the published SHA-1 and renamed into place) and returns core_dir. Fails with Other
/// ("WordPress {} could not be downloaded ({})" naming both formats' reasons, or a refused
/// version text) and with Io when core_dir cannot be made.
std::expected<std::filesystem::path, ProvisionError> fetch_wordpress_archive(
    const std::filesystem::path& core_dir, std::string_view version,
    const runtime::ProgressReporter& reporter = {});

/// Unpacks an archive (.zip by its name, else .tar.gz) into dest without its "wordpress/" top
/// folder; fails with Io when dest cannot be made and Other "unpack {}: {}".
std::expected<void, ProvisionError> unpack_wordpress(const std::filesystem::path& archive,
                                                     const std::filesystem::path& dest);

/// As unpack_wordpress into a site's live WordPress folder: a link standing in dest stays a
/// link and the archive's entries at or below it are left out. Returns the links kept, relative
/// to dest, in the order met.
std::expected<std::vector<std::filesystem::path>, ProvisionError> unpack_wordpress_over(
    const std::filesystem::path& archive, const std::filesystem::path& dest);

/// Returns the versions of a stable-check answer: the quoted pieces of digits and dots (1 to 12
/// bytes, at least one dot), without repeats, newest first (stable).
std::vector<std::string> parse_stable_check(std::string_view body);

/// What the version-list fetch reads of its surroundings; tests replace each part.
struct WpVersionEnv {
    /// Seconds since 1970 (0 before that); empty means the system clock.
    std::function<std::uint64_t()> now;
    /// The body of the stable-version service; empty means an HTTPS fetch.
    std::function<std::expected<std::string, runtime::RuntimeError>()> fetch;
};

/// Returns the released versions, newest first, from cache_file while it is younger than
/// max_age, else from upstream (the cache is then rewritten), else a stale cached list; fails
/// with the fetch error, or Other "upstream listed no versions".
std::expected<std::vector<std::string>, runtime::RuntimeError> fetch_wordpress_versions(
    const std::filesystem::path& cache_file, std::chrono::seconds max_age,
    const WpVersionEnv& env = {});

/// Returns the newest released version, or none when no list can be had or it is empty.
std::optional<std::string> latest_wordpress_version(const std::filesystem::path& cache_dir,
                                                    std::chrono::seconds max_age,
                                                    const WpVersionEnv& env = {});

/// Returns the version list cached in cache_dir (see fetch_wordpress_versions).
std::expected<std::vector<std::string>, runtime::RuntimeError> list_wordpress_versions(
    const std::filesystem::path& cache_dir, std::chrono::seconds max_age,
    const WpVersionEnv& env = {});

/// Returns the version a request means: empty or "latest" (after trimming) is the newest listed
/// version or kFallbackWpVersion; anything else must be a dotted version, else Other.
std::expected<std::string, ProvisionError> resolve_wp_version(const core::Paths& paths,
                                                              std::string_view requested,
                                                              const WpVersionEnv& env = {});

/// Copies every entry of src into dst (files replaced, folders merged, a link standing in dst
/// left as it is) and returns the copied top-level names; an unlistable src gives an empty list. A folder that fails ends the copy
/// with Io; a file that fails is skipped.
std::expected<std::vector<std::string>, ProvisionError> copy_dir_contents(
    const std::filesystem::path& src, const std::filesystem::path& dst);

/// Copies the tree src into dst (links to folders copied as files, never followed into); fails
/// with Io at the first failure.
std::expected<void, ProvisionError> copy_dir_recursive(const std::filesystem::path& src,
                                                       const std::filesystem::path& dst);

}  // namespace vornek::provision
