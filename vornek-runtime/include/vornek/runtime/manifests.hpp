#pragma once

// The embedded manifests of the Linux package bundles (older PHP versions and Apache httpd
// assembled from .deb packages) and the paths inside an installed bundle.
//
// The manifests are compiled into the program. Setting VORNEK_BUNDLE_MANIFESTS to a folder
// makes the files php.json, apache.json and mysql-extras.json found there replace the
// embedded texts, so a packager can supply package lists with their digests.

#include "vornek/runtime/apache_layout.hpp"
#include "vornek/runtime/error.hpp"
#include "vornek/runtime/kind.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vornek::runtime {

/// One package of a bundle: its full URL and the SHA-256 digest of the package file (empty
/// when the manifest names none; such a package is never unpacked).
struct DebPackage {
    std::string url;
    std::string sha256;

    friend bool operator==(const DebPackage&, const DebPackage&) = default;
};

/// The embedded Apache manifest.
struct ApacheBundle {
    std::string version;
    std::string exe;         ///< httpd program, relative to the bundle folder
    std::string modules;     ///< modules folder, relative
    std::string mime_types;  ///< mime.types file, relative
    std::vector<DebPackage> debs;

    friend bool operator==(const ApacheBundle&, const ApacheBundle&) = default;
};

/// One PHP version of the PHP manifest.
struct DebBundle {
    std::string exe;  ///< PHP command-line program, relative to the bundle folder
    std::vector<DebPackage> debs;
    std::optional<std::string> min_glibc;  ///< lowest glibc (major.minor) the bundle runs on
    std::optional<std::string> cgi;        ///< php-cgi program, relative

    friend bool operator==(const DebBundle&, const DebBundle&) = default;
};

/// The PHP manifest: version text to bundle, in the order the text lists them.
struct PhpManifest {
    std::vector<std::pair<std::string, DebBundle>> versions;
};

/// A host glibc version (major, minor).
using GlibcVersion = std::pair<std::uint32_t, std::uint32_t>;

/// Returns a manifest path ("usr/bin/php7.4") as a relative path inside a bundle folder, or
/// none when it is empty, absolute or has a ".." part. The one check for every path a bundle's
/// install or layout joins under the bundle folder.
std::optional<std::filesystem::path> bundle_relative_path(std::string_view text);

/// Returns the Apache manifest parsed from JSON text, or Other with the reader's message when
/// the text is not one object with the required keys, has a key twice, trails anything or names
/// a path outside the bundle.
std::expected<ApacheBundle, RuntimeError> parse_apache_bundle(std::string_view json);

/// Returns the PHP manifest parsed from JSON text (a repeated version key: the later entry
/// wins), or Other with the reader's message.
std::expected<PhpManifest, RuntimeError> parse_php_manifest(std::string_view json);

/// Returns the MySQL extra library packages parsed from JSON text, or Other with the reader's
/// message.
std::expected<std::vector<DebPackage>, RuntimeError> parse_mysql_extras(std::string_view json);

/// Returns the Apache manifest in effect, or Other "apache deb manifest: {}" when it does not
/// parse.
std::expected<ApacheBundle, RuntimeError> apache_bundle();

/// Returns the Apache bundle's version on linux-x64 when the manifest parses and lists
/// packages; none on every other platform.
std::optional<std::string> apache_bundle_version(Platform platform);

/// Returns the paths of the Apache bundle installed in dir, or Other "apache deb manifest: {}".
std::expected<ApacheLayout, RuntimeError> apache_layout(const std::filesystem::path& dir);

/// Returns the PHP manifest in effect (with every version, offered or not), or Other when it
/// does not parse.
std::expected<PhpManifest, RuntimeError> php_manifest();

/// Returns the manifest's entry for exactly that PHP version when it lists packages; none when
/// there is none or the manifest does not parse.
std::optional<DebBundle> php_linux_manifest(std::string_view version);

/// Returns the manifest's PHP versions that list packages and that the host's glibc can run,
/// newest first; empty when the manifest does not parse.
std::vector<std::string> php_manifest_versions();

/// As above for a manifest and a host glibc version given by the caller.
std::vector<std::string> php_manifest_versions(const PhpManifest& manifest, std::optional<GlibcVersion> glibc);

/// Returns true when a bundle with that min_glibc runs on the host glibc (always when either
/// is absent).
bool glibc_satisfies(const std::optional<std::string>& min_glibc, std::optional<GlibcVersion> glibc);

/// Returns the MySQL extra library packages in effect (four packages; their digests are empty
/// unless a manifest folder supplies them), or Other when the list does not parse.
std::expected<std::vector<DebPackage>, RuntimeError> mysql_extras();

/// Returns dir/usr/lib/x86_64-linux-gnu, dir/lib/x86_64-linux-gnu, dir/usr/lib and dir/lib.
std::vector<std::filesystem::path> bundle_lib_dirs(const std::filesystem::path& dir);

/// Returns the four bundle library folders of dir joined with ":", a library search path.
std::string bundle_lib_path(const std::filesystem::path& dir);

/// Returns the extension folder of the PHP bundle in dir (a folder under usr/lib/php or
/// usr/lib/php5 named by an API date, such as 20220829 or 20060613+lfs), or none.
std::optional<std::filesystem::path> find_php_extension_dir(const std::filesystem::path& dir);

/// Returns the library search path of a MySQL install: dir/lib, dir/lib/private and the four
/// bundle library folders, joined with ":".
std::string mysql_lib_path(const std::filesystem::path& dir);

}  // namespace vornek::runtime
