#pragma once

// The global settings file config.toml and its record GlobalConfig.
//
// The file is read once at start-up; when it does not exist the defaults are written as eight
// lines, one per key, in field order. An existing file is never rewritten, so the user's
// comments, key order and own keys stay as they are.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "vornek/core/error.hpp"

namespace vornek::core {

/// How the front proxy is reached; written in the file as "site-domains" or "localhost".
enum class RouterMode { SiteDomains, Localhost };

/// Returns the file text of a router mode.
std::string_view router_mode_text(RouterMode mode);

/// The nginx version built into the catalogue for the Windows platforms.
inline constexpr std::string_view kDefaultNginxWindows = "1.30.2";
/// The nginx version built into the catalogue for linux-x64, the host platform of this build.
inline constexpr std::string_view kDefaultNginxLinux = "1.30.4";

struct GlobalConfig {
    RouterMode router_mode = RouterMode::SiteDomains;
    std::string default_php = "8.5.5";
    std::string default_mariadb = "11.8.8";
    std::string default_nginx = std::string(kDefaultNginxLinux);
    std::uint16_t mailpit_smtp_port = 1025;
    std::uint16_t mailpit_ui_port = 8025;
    std::uint16_t http_port_base = 10000;
    std::uint16_t https_port_base = 20000;
    /// The database login (user and password alike) of every site's WordPress. Read from the
    /// optional key db_login; never written, so the file keeps its eight lines.
    std::string db_login = "wp";

    /// Returns the record with every default (default_nginx of the host platform).
    static GlobalConfig defaults() { return GlobalConfig{}; }

    bool operator==(const GlobalConfig&) const = default;
};

/// Returns the eight lines that save_global_config writes for the record; fails with TomlSer
/// when a text is not valid UTF-8.
std::expected<std::string, ConfigError> render_global_config(const GlobalConfig& config);

/// Returns the settings read from path: the defaults when the file does not exist (ENOENT,
/// ENOTDIR); Io when it exists but cannot be examined or read or is not UTF-8; TomlDe when it is
/// not valid TOML, repeats a key or gives a known key a wrong type or range.
std::expected<GlobalConfig, ConfigError> load_global_config(const std::filesystem::path& path);

/// Writes the eight lines of the record to path (or, when path is a link, to the file its links
/// lead to, which may not exist yet) through a temporary file of mode 0600 in the same folder,
/// fsynced, then renamed over the final name, creating the parent folders; fails with Io.
std::expected<void, ConfigError> save_global_config(const GlobalConfig& config,
                                                    const std::filesystem::path& path);

/// The start-up step: loads the settings and, only when the file did not exist, writes the
/// record just loaded (the defaults). Fails with the first error of either.
std::expected<GlobalConfig, ConfigError> load_or_init_global_config(
    const std::filesystem::path& path);

}  // namespace vornek::core
