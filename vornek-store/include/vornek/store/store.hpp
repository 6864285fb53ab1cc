#pragma once

// The engine's SQLite store of sites and blueprints (data_dir/vornek.sqlite3).
//
// One connection behind one lock: every operation takes the lock for its whole run and never
// between operations. open_store applies WAL journaling, foreign keys, a 5 s busy time-out and
// synchronous=NORMAL, then brings the schema to kSchemaVersion through numbered migrations, each
// in its own transaction. A database written by a newer program (a higher version) is opened
// unchanged.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace vornek::store {

/// The schema version this program migrates to.
inline constexpr std::int64_t kSchemaVersion = 3;
/// The last port find_free_port offers.
inline constexpr std::uint16_t kLastSearchPort = 63535;
/// The offsets of a site's PHP, database, SMTP and Mailpit web ports from its HTTP port.
inline constexpr std::array<std::uint16_t, 4> kServicePortOffsets = {1000, 2000, 3000, 4000};

struct StoreError {
    enum class Kind {
        /// A failure of the database library ("sqlite error: {}").
        Sqlite,
        /// An operating-system input/output error ("io error: {}").
        Io,
        /// No port passed the search ("no free port found in range {}..={}").
        NoFreePort,
        /// Any other failure ("{}"); only "db mutex poisoned" is raised by the store.
        Other,
    };

    Kind kind = Kind::Sqlite;
    /// SQLite's primary and extended result codes (Sqlite only).
    int sqlite_code = 0;
    int sqlite_extended_code = 0;
    /// The library's message (Sqlite), the path (Io) or the text (Other).
    std::string detail;
    /// The operating system's error (Io only).
    std::error_code io;
    /// The searched range (NoFreePort only).
    std::uint16_t first_port = 0;
    std::uint16_t last_port = 0;

    /// Returns the fixed user-facing text of the error.
    std::string message() const;
    /// Returns the variant name and fields, for diagnostics only.
    std::string debug() const;
    /// Returns the text of the underlying cause (Sqlite, Io), or nothing.
    std::optional<std::string> cause() const;
    /// Returns the column ("name", "domain", "http_port", ...) of the sites table whose
    /// uniqueness the failed statement broke, or nothing for any other error.
    std::optional<std::string> unique_column() const;
};

/// The last recorded run state of a site.
enum class SiteStatus { Stopped, Starting, Running, Error };

/// Returns the stored text of a status: "stopped", "starting", "running" or "error".
std::string_view site_status_text(SiteStatus status);
/// Returns the status of a stored text; every text but "starting", "running" and "error"
/// (exact case) reads as Stopped.
SiteStatus parse_site_status(std::string_view text);

/// One row of the sites table.
struct Site {
    std::int64_t id = 0;
    std::string name;
    std::string domain;
    std::string path;
    std::string php_version;
    std::string web_server;
    std::string db_engine;
    std::string db_version;
    std::string db_name;
    std::uint16_t http_port = 0;
    std::uint16_t https_port = 0;
    bool https = false;
    SiteStatus status = SiteStatus::Stopped;
    bool xdebug_enabled = false;
    std::string created_at;
    std::string updated_at;

    bool operator==(const Site&) const = default;
};

/// The input of Store::insert_site; status, xdebug_enabled and the times take column defaults.
struct NewSite {
    std::string name;
    std::string domain;
    std::string path;
    std::string php_version;
    std::string web_server;
    std::string db_engine;
    std::string db_version;
    std::string db_name;
    std::uint16_t http_port = 0;
    std::uint16_t https_port = 0;
    bool https = false;
};

/// One row of the blueprints table; the JSON texts are stored as given.
struct Blueprint {
    std::int64_t id = 0;
    std::string name;
    std::string php_version;
    std::string wp_version;
    std::string plugins_json = "[]";
    std::string settings_json = "{}";

    bool operator==(const Blueprint&) const = default;
};

class Store {
  public:
    /// Returns the open store at path, creating its parent folders (Io on failure) and the
    /// database; fails with Sqlite when the path is not UTF-8 or holds a NUL, or the database
    /// cannot be opened, configured or migrated.
    static std::expected<Store, StoreError> open(const std::filesystem::path& path);

    Store(Store&&) noexcept;
    Store& operator=(Store&&) noexcept;
    ~Store();

    /// Returns every site in name order (byte-wise); fails with Sqlite.
    std::expected<std::vector<Site>, StoreError> list_sites() const;
    /// Returns the site with this id, or nothing; fails with Sqlite.
    std::expected<std::optional<Site>, StoreError> get_site(std::int64_t id) const;
    /// Returns the site with exactly this domain, or nothing; fails with Sqlite.
    std::expected<std::optional<Site>, StoreError> get_site_by_domain(
        std::string_view domain) const;
    /// Returns the stored site with its defaults filled; fails with Sqlite on a duplicate name,
    /// domain or port or a port outside 1..65535.
    std::expected<Site, StoreError> insert_site(const NewSite& site);
    /// Returns the stored site, its HTTP and HTTPS ports chosen in the same transaction as the
    /// insert: the HTTP port as find_free_http_port(http_base) and the HTTPS port as
    /// find_free_https_port from the larger of https_base and the HTTP port + 1. The search is
    /// run again when another writer took a chosen port first. Fails with NoFreePort, or with
    /// Sqlite on a duplicate name or domain (unique_column says which).
    std::expected<Site, StoreError> insert_site_with_free_ports(NewSite site,
                                                                std::uint16_t http_base,
                                                                std::uint16_t https_base);
    /// Returns true when a stored site has port as its http_port or https_port; fails with Sqlite.
    std::expected<bool, StoreError> port_in_use(std::uint16_t port) const;
    /// Sets every status that is not "stopped" to "stopped" and returns how many rows changed.
    std::expected<std::int64_t, StoreError> reset_stale_statuses();
    /// Stores the Xdebug flag of a site (no row: nothing changes); fails with Sqlite.
    std::expected<void, StoreError> set_xdebug_enabled(std::int64_t id, bool enabled);
    /// Deletes a site and, by cascade, its services rows; fails with Sqlite.
    std::expected<void, StoreError> delete_site(std::int64_t id);
    /// Stores a site's domain; fails with Sqlite (a duplicate domain included).
    std::expected<void, StoreError> set_site_domain(std::int64_t id, std::string_view domain);
    /// Stores a site's database engine and version; fails with Sqlite.
    std::expected<void, StoreError> set_site_database(std::int64_t id, std::string_view engine,
                                                      std::string_view version);
    /// Stores a site's web server; fails with Sqlite.
    std::expected<void, StoreError> set_site_web_server(std::int64_t id,
                                                        std::string_view web_server);
    /// Stores a site's PHP version; fails with Sqlite.
    std::expected<void, StoreError> set_site_php_version(std::int64_t id, std::string_view version);
    /// Stores a site's status; fails with Sqlite.
    std::expected<void, StoreError> set_site_status(std::int64_t id, SiteStatus status);
    /// Stores a site's HTTPS flag; fails with Sqlite.
    std::expected<void, StoreError> set_site_https(std::int64_t id, bool https);

    /// Returns every blueprint in name order; fails with Sqlite.
    std::expected<std::vector<Blueprint>, StoreError> list_blueprints() const;
    /// Stores a blueprint and returns its new id; fails with Sqlite on a duplicate name.
    std::expected<std::int64_t, StoreError> insert_blueprint(std::string_view name,
                                                             std::string_view php_version,
                                                             std::string_view wp_version,
                                                             std::string_view plugins_json,
                                                             std::string_view settings_json);

    /// Returns the first port from start (0 counts as 1) up to kLastSearchPort that no stored
    /// site has as http_port or https_port and that can be bound on 127.0.0.1 now; fails with
    /// NoFreePort (start, kLastSearchPort) or the query's error.
    std::expected<std::uint16_t, StoreError> find_free_port(std::uint16_t start) const;
    /// Returns the first port p from start (0 counts as 1) up to kLastSearchPort for a new
    /// site's HTTP port: none of p and p+1000..p+4000 passes 65535, equals any of a stored
    /// site's five ports or its https_port, or fails to bind on 127.0.0.1; fails as above.
    std::expected<std::uint16_t, StoreError> find_free_http_port(std::uint16_t start) const;
    /// Returns the first port from start (0 counts as 1) up to kLastSearchPort for the HTTPS port
    /// of a new site whose HTTP port is http_port: it is none of a stored site's five ports or
    /// https_port, none of http_port and its four service ports, and binds on 127.0.0.1 now;
    /// fails with NoFreePort (start, kLastSearchPort) or the query's error.
    std::expected<std::uint16_t, StoreError> find_free_https_port(std::uint16_t start,
                                                                  std::uint16_t http_port) const;

    /// Returns the highest applied migration version; fails with Sqlite.
    std::expected<std::int64_t, StoreError> schema_version() const;

    struct Impl;

  private:
    explicit Store(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

/// Returns Store::open(path): the store of the engine, migrated to kSchemaVersion.
std::expected<Store, StoreError> open_store(const std::filesystem::path& path);

}  // namespace vornek::store
