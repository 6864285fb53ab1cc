#pragma once

#include "vornek/runtime/kind.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornek::runtime {

/// How a downloaded file becomes an install folder.
enum class ArchiveKind { Zip, TarGz, TarXz, Executable, Phar, PhpScript };

/// The upstream locations the engine reads from. Each is the public download location of the
/// named project; `endpoint_base` holds the one table of their addresses.
enum class Endpoint {
    StaticPhp,         ///< static PHP builds
    PhpWindows,        ///< PHP for Windows release archive
    MariaDbArchive,    ///< MariaDB release archive
    Nginx,             ///< nginx project downloads
    RawGitHub,         ///< raw files of the code-hosting site (WP-CLI builds)
    MailpitRepo,       ///< the Mailpit repository
    AdminerRepo,       ///< the Adminer repository
    NginxLinux,        ///< static nginx builds for Linux
    MySqlArchive,      ///< MySQL archive downloads
    PhpWindowsIndex,   ///< the release listing of PHP for Windows
    MySqlIndex,        ///< the release listing of the MySQL archive
    WordPressApi,      ///< the WordPress API (the stable-version service)
    WordPressDownload, ///< the WordPress release archives and their checksum files
};

/// Returns the scheme, host and any fixed leading path of an endpoint, without a trailing
/// slash (for example "https://nginx.org"); never fails.
std::string_view endpoint_base(Endpoint endpoint);

/// Returns the endpoint's base followed by the path.
std::string endpoint_url(Endpoint endpoint, std::string_view path);

/// One downloadable item, identified by (kind, version, platform).
struct RuntimeSpec {
    std::string version;
    std::string url;
    std::string sha256;  ///< expected digest in hex, empty for no check
    std::string exe;     ///< main file relative to the install folder, "/"-separated
    std::optional<std::string> strip_prefix;
    Platform platform = Platform::LinuxX64;
    ArchiveKind archive = ArchiveKind::Zip;
    RuntimeKind kind = RuntimeKind::Php;

    friend bool operator==(const RuntimeSpec&, const RuntimeSpec&) = default;
};

/// The built-in items and the runtimes root; immutable after construction.
struct RuntimeCatalogue {
    std::vector<RuntimeSpec> entries;
    std::filesystem::path root;  ///< data folder joined with "runtimes"
};

/// Returns the catalogue for a data folder; touches no file and never fails.
RuntimeCatalogue runtime_catalogue(std::filesystem::path data_dir);

/// Returns the 23 built-in items in their fixed order.
std::vector<RuntimeSpec> builtin_runtime_specs();

/// Returns an item built from the templates for a combination the built-in list lacks, or none
/// when no template applies. Pure.
std::optional<RuntimeSpec> resolve_remote_spec(RuntimeKind kind, std::string_view version, Platform platform);

/// Returns root/<kind folder>/<version>, the install folder of one runtime.
std::filesystem::path runtime_dir(const std::filesystem::path& root, RuntimeKind kind, std::string_view version);

/// Returns true when the item's install folder holds a ".complete" entry.
bool is_installed(const std::filesystem::path& root, const RuntimeSpec& item);

/// Returns the install folder joined with the item's main file.
std::filesystem::path runtime_exe_path(const std::filesystem::path& root, const RuntimeSpec& item);

}  // namespace vornek::runtime
