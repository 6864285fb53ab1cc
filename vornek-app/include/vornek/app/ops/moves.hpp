#pragma once

// Moving a site's data: packing a site into one zip with a small manifest, unpacking such a zip
// as a new site, and copying a site in one step. The archive leaves out what only a running site
// has (run/, temp/, logs/); a running site is stopped for the moment its files are packed, so the
// database folder in the archive is one the server closed cleanly. An import takes no
// configuration from the archive: the new site's is written afresh.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vornek/app/commands/cmd_error.hpp"
#include "vornek/app/commands/records.hpp"
#include "vornek/store/store.hpp"

namespace vornek::app {
struct AppState;
}

namespace vornek::app::ops {

/// The manifest's file name at the archive's root.
inline constexpr std::string_view kManifestName = "vornek-site.json";

/// What wrote an archive: the eight fields of vornek-site.json, in file order.
struct SiteManifest {
    std::string name;
    std::string domain;
    std::string php_version;
    std::string web_server;
    std::string db_engine;
    std::string db_version;
    std::string db_name;
    bool https = false;

    friend bool operator==(const SiteManifest&, const SiteManifest&) = default;
};

/// Returns the manifest of a stored site.
SiteManifest manifest_of(const store::Site& site);

/// Returns the manifest's file text: an object of two-space indented lines in field order, with
/// no newline after the closing brace.
std::string render_manifest(const SiteManifest& manifest);

/// Returns the manifest read from text (an object with the eight keys, unknown keys skipped, or
/// the eight values as an array); fails with the reason when a key is missing, repeated or of
/// the wrong type, or anything but white space follows the value.
std::expected<SiteManifest, std::string> parse_manifest(std::string_view text);

/// The values an import uses where the archive does not say or says something unusable.
struct ImportDefaults {
    std::string php_version;
    std::string web_server = "nginx";
    std::string db_engine = "mariadb";
    std::string db_version;
    std::string db_name;
    bool https = false;
};

/// Returns the manifest with every value this system cannot use (engine not mariadb or mysql,
/// web server not nginx or apache, a version not three dotted numbers, a database name not 1 to
/// 64 of A-Z, a-z, 0-9 and _) replaced by its default, with one warning per replaced value.
SiteManifest checked_manifest(const SiteManifest& manifest, const ImportDefaults& defaults,
                              std::vector<std::string>& warnings);

/// Limits of an import's unpacking, against archives that unpack to far more than they hold.
struct UnpackLimits {
    std::uint64_t max_total_bytes = std::uint64_t{64} << 30;
    std::uint64_t max_entries = 2'000'000;
};

/// Unpacks a site archive into dest, which must not exist yet: the entries go into a new private
/// folder beside dest, which is renamed to dest once everything is written. Entries under run/,
/// temp/ and conf/ are left out; of conf/mariadb/root.cnf only the root password is kept, in a
/// root option file written afresh. Refuses (leaving nothing behind) names that are absolute, hold a
/// drive letter, "..", a backslash or bytes that are not UTF-8, link and encrypted entries,
/// names given twice, and archives past the limits; conflict (unowned_folder_error) when
/// anything is at dest, which is left as it is. The folder carries a Creation record from the
/// moment it has its name, so start-up removes it unless an import stores its site.
std::expected<void, CmdError> unpack_site_archive(const std::filesystem::path& archive,
                                                  const std::filesystem::path& dest,
                                                  const UnpackLimits& limits = {});

/// Returns the user's download folder from XDG_CONFIG_HOME's user-dirs.dirs (else
/// ~/.config/user-dirs.dirs), or home/Downloads, when that folder exists; else none.
std::optional<std::filesystem::path> user_download_dir(
    const std::filesystem::path& home, const std::optional<std::filesystem::path>& config_home);

/// Returns dest made absolute: a relative path against the download folder when there is one,
/// else against home; validation when dest is empty or names a folder.
std::expected<std::filesystem::path, CmdError> resolve_export_path(
    std::string_view dest, const std::filesystem::path& home,
    const std::optional<std::filesystem::path>& download_dir);

/// Returns the archive path zip made absolute exactly as resolve_export_path makes an export's
/// destination absolute; validation when zip is empty.
std::expected<std::filesystem::path, CmdError> resolve_import_path(
    std::string_view zip, const std::filesystem::path& home,
    const std::optional<std::filesystem::path>& download_dir);

/// Exports a site to dest (resolved as resolve_export_path does, from HOME) and returns the
/// absolute path written; a running site is stopped while its files are packed and started
/// again. not_found for an unknown id, conflict when the file exists, internal when packing
/// fails (nothing is left at dest), service when the site could not be started again.
std::expected<std::filesystem::path, CmdError> export_site(AppState& state, std::int64_t id,
                                                           std::string_view dest);

/// As export_site with dest taken as the absolute path it is.
std::expected<std::filesystem::path, CmdError> export_site_to(AppState& state, std::int64_t id,
                                                              const std::filesystem::path& dest);

/// Imports an archive as a new site named after name and answers its view with every warning
/// collected. The copy is started and WordPress's address and the links in its content are
/// moved to the new domain; a copy whose wp-config.php defines no DB_HOST that could be pointed
/// at its own database, or whose WordPress reaches another database server once started, is
/// left stopped with a warning and its address move kept for its first start that passes.
/// Validation for an empty name, conflict when the name, domain or folder is taken,
/// port_busy, internal when the archive is refused or the record cannot be stored (nothing is
/// left behind then), tls when the certificate fails.
std::expected<SiteView, CmdError> import_site(AppState& state, const std::filesystem::path& archive,
                                              std::string_view name,
                                              const UnpackLimits& limits = {});

/// As import_site with the archive's path resolved as resolve_import_path does, from HOME.
std::expected<SiteView, CmdError> import_site_from(AppState& state, std::string_view zip,
                                                   std::string_view name);

/// Copies a site under a new name through an archive in a private folder beside the site
/// folders (see kImportMark), which is removed afterwards whatever happened, and by start-up
/// should the program die meanwhile; validation for a name without a slug, otherwise errors as
/// export_site and import_site.
std::expected<SiteView, CmdError> clone_site(AppState& state, std::int64_t id,
                                             std::string_view new_name);

}  // namespace vornek::app::ops
