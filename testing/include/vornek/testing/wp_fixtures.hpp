#pragma once

// WordPress fixtures: the WP-CLI stand-in (a real phar built from testing/wpcli with
// `php -d phar.readonly=0`) and WordPress archives in the upstream layout made from Debian's
// /usr/share/wordpress. Both are built once per test program and shared by its tests; the
// vornek-wp-fixtures program writes the same files into a folder for mirrors and scripts.

#include <filesystem>
#include <string>
#include <string_view>

namespace vornek::testing {

/// The folder holding the stand-in's PHP sources (testing/wpcli in the source tree).
std::filesystem::path wp_cli_standin_sources();

/// Builds the stand-in phar at the path (through a temporary name beside it); throws with PHP's
/// output when the build fails.
void build_wp_cli_standin(const std::filesystem::path& phar);

/// The stand-in phar built once per test program in a private folder removed at exit.
const std::filesystem::path& wp_cli_standin();

/// The version Debian's WordPress package holds, read from its wp-includes/version.php; throws
/// when WordPress is not installed.
std::string debian_wordpress_version();

/// One release's archives as the upstream publishes them.
struct WordPressArchives {
    std::string version;
    std::filesystem::path tar_gz;  ///< dir/wordpress-<version>-en_US.tar.gz
    std::filesystem::path zip;     ///< dir/wordpress-<version>-en_US.zip
    std::string tar_gz_sha1;       ///< lower-case hex SHA-1 of each file
    std::string zip_sha1;
};

/// Writes Debian's WordPress as wordpress-<version>-en_US.tar.gz and .zip into dir, each with a
/// .sha1 file beside it: every entry below a top folder "wordpress/", links resolved, Debian's own
/// wp-config.php and .htaccess left out. Throws on failure.
WordPressArchives build_wordpress_archives(const std::filesystem::path& dir,
                                           std::string_view version);

/// Archives of Debian's WordPress under its own version, built once per test program.
const WordPressArchives& shared_wordpress_archives();

/// Copies both archives into a WP-CLI core cache folder under their cache names; throws on
/// failure.
void seed_wp_cli_cache(const std::filesystem::path& core_dir, const WordPressArchives& archives);

/// The lower-case hexadecimal SHA-1 digest of a file; throws when it cannot be read.
std::string sha1_file(const std::filesystem::path& path);

}  // namespace vornek::testing
