#include "vornek/store/store.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <span>
#include <variant>

#include "vornek/core/log.hpp"
#include "vornek/core/text.hpp"

namespace vornek::store {

namespace fs = std::filesystem;

// State shared by the operations of one store. The mutex guards both the flag and the connection,
// and with_lock is where the operations reach them; touching db elsewhere would break the promise
// that lets open leave out SQLite's own locking.
struct Store::Impl {
    struct DbCloser {
        // sqlite3_close_v2 accepts a null handle and, if a statement is still open, delays the
        // real close until that statement is finalized.
        void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
    };
    std::mutex mu;
    // Set when an exception escaped an operation while it held the lock: the connection may be
    // mid-statement, so nothing uses it again.
    bool poisoned = false;
    std::unique_ptr<sqlite3, DbCloser> db;
};

namespace {

using Db = std::unique_ptr<sqlite3, Store::Impl::DbCloser>;

// Ties a statement's lifetime to a scope, so early error returns finalize it too. The helpers keep
// their Stmt as a local, which means it is finalized while the lock is still held.
struct StmtFinalizer {
    void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

using Value = std::variant<std::string_view, std::int64_t>;

template <typename T>
using Result = std::expected<T, StoreError>;

// The order here is a contract with read_site, which reads columns by position: id is 0, https is
// 11, updated_at is 15. db_engine and https were added by ALTER TABLE and so sit last in the table
// itself, which is why the select names its columns instead of using a star.
constexpr std::string_view kSiteColumns =
    "id,name,domain,path,php_version,web_server,db_engine,db_version,db_name,http_port,https_port,"
    "https,status,"
    "xdebug_enabled,created_at,updated_at";

// foreign_keys, busy_timeout and synchronous belong to the connection, not the file, so they must
// be set on every open. Without foreign_keys, deleting a site would leave its services rows
// behind, since SQLite does not enforce ON DELETE CASCADE by default. The timeout lets a statement
// wait up to 5000 ms for another connection's lock before it fails as busy.
constexpr std::string_view kPragmas =
    "PRAGMA journal_mode = WAL;\n"
    "             PRAGMA foreign_keys = ON;\n"
    "             PRAGMA busy_timeout = 5000;\n"
    "             PRAGMA synchronous = NORMAL;";

// Runs on every open, so it has to tolerate a table that already exists. An empty table stands for
// version 0.
constexpr std::string_view kCreateVersionTable =
    "CREATE TABLE IF NOT EXISTS schema_migrations (\n"
    "    version INTEGER PRIMARY KEY,\n"
    "    applied_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now'))\n"
    ")";

// One schema step. The SQL may hold several statements, because exec_batch runs it rather than
// prepare.
struct Migration {
    std::int64_t version;
    std::string_view sql;
};

// Keep versions ascending and append new steps at the end. Only the highest applied version is
// consulted, so a step added later with a lower number would be skipped on databases already past
// it, and an edit to an applied step would reach new databases only.
constexpr Migration kMigrations[] = {
    {1, R"sql(
CREATE TABLE sites (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL UNIQUE,
    domain TEXT NOT NULL UNIQUE,
    path TEXT NOT NULL,
    php_version TEXT NOT NULL,
    web_server TEXT NOT NULL DEFAULT 'nginx',
    db_version TEXT NOT NULL,
    db_name TEXT NOT NULL,
    http_port INTEGER NOT NULL,
    https_port INTEGER NOT NULL,
    status TEXT NOT NULL DEFAULT 'stopped',
    xdebug_enabled INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    CHECK (http_port BETWEEN 1 AND 65535),
    CHECK (https_port BETWEEN 1 AND 65535)
);
CREATE UNIQUE INDEX idx_sites_http_port ON sites(http_port);
CREATE UNIQUE INDEX idx_sites_https_port ON sites(https_port);
CREATE TABLE services (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    site_id INTEGER NOT NULL REFERENCES sites(id) ON DELETE CASCADE,
    kind TEXT NOT NULL,
    pid INTEGER,
    port INTEGER,
    status TEXT NOT NULL DEFAULT 'stopped',
    UNIQUE (site_id, kind)
);
CREATE INDEX idx_services_site ON services(site_id);
CREATE TABLE blueprints (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL UNIQUE,
    php_version TEXT NOT NULL,
    wp_version TEXT NOT NULL,
    plugins_json TEXT NOT NULL DEFAULT '[]',
    settings_json TEXT NOT NULL DEFAULT '{}'
);
)sql"},
    {2, R"sql(
-- Every site created before this migration ran MariaDB, which is also the default for new ones.
ALTER TABLE sites ADD COLUMN db_engine TEXT NOT NULL DEFAULT 'mariadb';
)sql"},
    {3, R"sql(
-- The default 1 applies to rows that already exist: every site created before this migration
-- was provisioned with https addresses in its wp-config.php, and flipping them to http would
-- leave the stored scheme disagreeing with the site's own configuration. New sites are created
-- http-only by the application, whose insert always binds https explicitly.
ALTER TABLE sites ADD COLUMN https INTEGER NOT NULL DEFAULT 1;
)sql"},
};

// An SQL expression, not a value: it is spliced into the statement text so that SQLite evaluates
// it. Bound as a parameter it would be stored as the literal words. It yields UTC text in the same
// format as the column defaults in the schema.
constexpr std::string_view kTimestamp = "strftime('%Y-%m-%dT%H:%M:%SZ','now')";

// Also used for failures detected by this code rather than by SQLite, such as a wrong column type,
// so callers see one kind of error for everything about the database.
StoreError sqlite_error(int code, int extended, std::string message) {
    StoreError e;
    e.kind = StoreError::Kind::Sqlite;
    e.sqlite_code = code;
    e.sqlite_extended_code = extended;
    e.detail = std::move(message);
    return e;
}

// Call this straight after the failing call, before anything else uses the connection, because
// SQLite keeps only the latest error. The message is copied into a string here since SQLite's
// buffer may be overwritten by a later call.
StoreError db_error(sqlite3* db) {
    return sqlite_error(sqlite3_errcode(db), sqlite3_extended_errcode(db), sqlite3_errmsg(db));
}

StoreError other_error(std::string text) {
    StoreError e;
    e.kind = StoreError::Kind::Other;
    e.detail = std::move(text);
    return e;
}

// Carries the range that was searched: from the given start to kLastSearchPort, both inclusive.
StoreError no_free_port(std::uint16_t first) {
    StoreError e;
    e.kind = StoreError::Kind::NoFreePort;
    e.first_port = first;
    e.last_port = kLastSearchPort;
    return e;
}

Result<void> exec_batch(sqlite3* db, std::string_view sql) {
    // sqlite3_exec needs a terminated string, which a string_view does not promise.
    const std::string text(sql);
    char* raw = nullptr;
    const int rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, &raw);
    if (rc != SQLITE_OK) {
        // SQLite may leave the message pointer null, in which case the generic text for the code
        // is used. The text is copied before the buffer is freed.
        std::string message = raw != nullptr ? raw : sqlite3_errstr(rc);
        sqlite3_free(raw);
        // The low byte of a result code is its primary code: 2067, a unique constraint failure,
        // gives 19, the general constraint code.
        return std::unexpected(
            sqlite_error(rc & 0xFF, sqlite3_extended_errcode(db), std::move(message)));
    }
    return {};
}

/// Prepares a statement, checks its parameter count and binds the values in order.
Result<Stmt> prepare(sqlite3* db, std::string_view sql, std::span<const Value> values) {
    sqlite3_stmt* raw = nullptr;
    // The length is passed explicitly, so the view needs no terminator. With no tail pointer
    // requested, only the first statement in the text is compiled; several statements belong in
    // exec_batch.
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) !=
        SQLITE_OK) {
        return std::unexpected(db_error(db));
    }
    // Ownership is taken before the checks below, so their error returns finalize the statement.
    Stmt stmt(raw);
    // SQLite reports the highest parameter number, not the number of placeholders. The query in
    // port_in_use mentions ?1 twice yet counts as 1 and takes one value. Without this check a
    // missing value would silently be bound as NULL.
    const int expected = sqlite3_bind_parameter_count(raw);
    if (expected != static_cast<int>(values.size())) {
        return std::unexpected(
            sqlite_error(SQLITE_RANGE, SQLITE_RANGE,
                         fmt::format("wrong number of parameters: the statement takes {}, "
                                     "{} given",
                                     expected, values.size())));
    }
    // SQLite numbers parameters from 1, so values[0] goes to ?1.
    for (std::size_t i = 0; i < values.size(); ++i) {
        const int index = static_cast<int>(i) + 1;
        int rc = SQLITE_OK;
        if (const auto* text = std::get_if<std::string_view>(&values[i])) {
            // SQLite binds a null pointer as NULL; an empty default view is still an empty text.
            const char* data = text->data() ? text->data() : "";
            // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's text does not have to
            // outlive the prepared statement.
            rc = sqlite3_bind_text64(raw, index, data, text->size(), SQLITE_TRANSIENT,
                                     SQLITE_UTF8);
        } else {
            rc = sqlite3_bind_int64(raw, index, std::get<std::int64_t>(values[i]));
        }
        if (rc != SQLITE_OK) return std::unexpected(db_error(db));
    }
    return stmt;
}

/// The shared routine behind every statement that changes rows: returns the number changed.
Result<std::int64_t> execute_with_params(sqlite3* db, std::string_view sql,
                                         std::span<const Value> values) {
    // A single step runs a row-changing statement to completion. A row coming back means a query
    // was passed by mistake, and that is reported as misuse instead of being dropped.
    auto stmt = prepare(db, sql, values);
    if (!stmt) return std::unexpected(stmt.error());
    const int rc = sqlite3_step(stmt->get());
    if (rc == SQLITE_ROW) {
        return std::unexpected(
            sqlite_error(SQLITE_MISUSE, SQLITE_MISUSE, "execute returned results"));
    }
    if (rc != SQLITE_DONE) return std::unexpected(db_error(db));
    // Counts rows changed directly by this statement, so rows removed by a cascade are not
    // included. Zero is a success: an UPDATE or DELETE whose WHERE matches nothing ends here too.
    return sqlite3_changes64(db);
}

// Lets callers write the values as a braced list. The span only points into that list, which lives
// until the calling expression ends, long enough for prepare to bind the values.
Result<std::int64_t> execute(sqlite3* db, std::string_view sql,
                             std::initializer_list<Value> values) {
    return execute_with_params(db, sql, std::span<const Value>(values.begin(), values.size()));
}

std::string_view type_name(int type) {
    switch (type) {
        case SQLITE_INTEGER:
            return "Integer";
        case SQLITE_FLOAT:
            return "Real";
        case SQLITE_TEXT:
            return "Text";
        case SQLITE_BLOB:
            return "Blob";
        default:
            return "Null";
    }
}

/// Reads the columns of one row with strict types: a NULL or a value of another type where a
/// text or an integer is expected fails the read instead of turning into "" or 0.
class Row {
  public:
    // Borrows the statement, which must stay positioned on a row while this object reads from it.
    explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}

    void text(int i, std::string& out) {
        if (!check(i, SQLITE_TEXT)) return;
        // The text is fetched before its length because fetching may convert the value, and the
        // length must describe the converted bytes. Using that length also keeps any NUL
        // characters inside the text.
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
        out.assign(p != nullptr ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)));
    }
    void integer(int i, std::int64_t& out) {
        if (check(i, SQLITE_INTEGER)) out = sqlite3_column_int64(stmt_, i);
    }
    // Any nonzero integer counts as true. After a failed read out becomes false, so the caller
    // must look at error() before using it.
    void boolean(int i, bool& out) {
        std::int64_t v = 0;
        integer(i, v);
        out = v != 0;
    }
    // Checks the range before narrowing: a stored 70000 would otherwise become port 4464. Zero
    // passes here; it is the table's CHECK that demands at least 1.
    void port(int i, std::uint16_t& out) {
        std::int64_t v = 0;
        integer(i, v);
        if (error_) return;
        if (v < 0 || v > 65535) {
            error_ = sqlite_error(SQLITE_MISMATCH, SQLITE_MISMATCH,
                                  fmt::format("integral value {} out of range at index {}", v, i));
            return;
        }
        out = static_cast<std::uint16_t>(v);
    }
    const std::optional<StoreError>& error() const { return error_; }

  private:
    // The first failure sticks and turns later reads into no-ops. That lets a reader fetch a whole
    // row and test error() once at the end, and the error it reports names the column that failed
    // first.
    bool check(int i, int want) {
        if (error_) return false;
        const int type = sqlite3_column_type(stmt_, i);
        if (type == want) return true;
        const char* name = sqlite3_column_name(stmt_, i);
        error_ = sqlite_error(SQLITE_MISMATCH, SQLITE_MISMATCH,
                              fmt::format("invalid column type {} at index {}, name {}",
                                          type_name(type), i, name != nullptr ? name : "?"));
        return false;
    }

    sqlite3_stmt* stmt_;
    std::optional<StoreError> error_;
};

// Positions must match kSiteColumns. The status is parsed only after the error check, because a
// status that could not be read is an empty string and would pass for Stopped.
Result<Site> read_site(sqlite3_stmt* stmt) {
    Row row(stmt);
    Site s;
    std::string status;
    row.integer(0, s.id);
    row.text(1, s.name);
    row.text(2, s.domain);
    row.text(3, s.path);
    row.text(4, s.php_version);
    row.text(5, s.web_server);
    row.text(6, s.db_engine);
    row.text(7, s.db_version);
    row.text(8, s.db_name);
    row.port(9, s.http_port);
    row.port(10, s.https_port);
    row.boolean(11, s.https);
    row.text(12, status);
    row.boolean(13, s.xdebug_enabled);
    row.text(14, s.created_at);
    row.text(15, s.updated_at);
    if (row.error()) return std::unexpected(*row.error());
    s.status = parse_site_status(status);
    return s;
}

// Positions follow the select in list_blueprints. The two JSON columns are handed on as plain
// text, with no check that they parse.
Result<Blueprint> read_blueprint(sqlite3_stmt* stmt) {
    Row row(stmt);
    Blueprint b;
    row.integer(0, b.id);
    row.text(1, b.name);
    row.text(2, b.php_version);
    row.text(3, b.wp_version);
    row.text(4, b.plugins_json);
    row.text(5, b.settings_json);
    if (row.error()) return std::unexpected(*row.error());
    return b;
}

/// Runs a query and reads every row with read; the first failing row ends it.
template <typename T, typename Read>
Result<std::vector<T>> query_all(sqlite3* db, std::string_view sql,
                                 std::initializer_list<Value> values, Read read) {
    auto stmt = prepare(db, sql, std::span<const Value>(values.begin(), values.size()));
    if (!stmt) return std::unexpected(stmt.error());
    // No matching rows gives an empty vector, not an error. If a later row fails, the rows already
    // gathered are dropped, so a caller never receives a partial list.
    std::vector<T> out;
    while (true) {
        const int rc = sqlite3_step(stmt->get());
        if (rc == SQLITE_DONE) return out;
        if (rc != SQLITE_ROW) return std::unexpected(db_error(db));
        auto item = read(stmt->get());
        if (!item) return std::unexpected(item.error());
        out.push_back(std::move(*item));
    }
}

template <typename T, typename Read>
Result<std::optional<T>> query_one(sqlite3* db, std::string_view sql,
                                   std::initializer_list<Value> values, Read read) {
    auto stmt = prepare(db, sql, std::span<const Value>(values.begin(), values.size()));
    if (!stmt) return std::unexpected(stmt.error());
    // Takes the first row and never steps for another, so it suits lookups on unique columns. No
    // row is an empty optional inside a successful result, which keeps "not found" apart from
    // "query failed".
    const int rc = sqlite3_step(stmt->get());
    if (rc == SQLITE_DONE) return std::optional<T>{};
    if (rc != SQLITE_ROW) return std::unexpected(db_error(db));
    auto item = read(stmt->get());
    if (!item) return std::unexpected(item.error());
    return std::optional<T>(std::move(*item));
}

Result<std::int64_t> read_integer(sqlite3_stmt* stmt) {
    Row row(stmt);
    std::int64_t v = 0;
    row.integer(0, v);
    if (row.error()) return std::unexpected(*row.error());
    return v;
}

// For queries that must produce a value, so no row is an error here, unlike in query_one. An
// aggregate such as COUNT or MAX without GROUP BY always yields one row.
Result<std::int64_t> query_integer(sqlite3* db, std::string_view sql,
                                   std::initializer_list<Value> values) {
    auto v = query_one<std::int64_t>(db, sql, values, read_integer);
    if (!v) return std::unexpected(v.error());
    if (!*v)
        return std::unexpected(
            sqlite_error(SQLITE_NOTFOUND, SQLITE_NOTFOUND, "query returned no rows"));
    return **v;
}

// The clause becomes part of the SQL text, so pass fixed text and bind values through ?1. It may
// also be an ORDER BY, as in list_sites.
std::string site_select(std::string_view where) {
    return fmt::format("SELECT {} FROM sites {}", kSiteColumns, where);
}

// Brings the schema up to the newest version, one transaction per step. A new database reads 0 and
// runs every step; one at version 1 skips the first and runs 2, then 3. COALESCE is needed because
// MAX over an empty table is NULL, which Row would reject as an integer.
Result<void> run_migrations(sqlite3* db) {
    if (auto ok = exec_batch(db, kCreateVersionTable); !ok) return ok;
    auto current = query_integer(db, "SELECT COALESCE(MAX(version), 0) FROM schema_migrations", {});
    if (!current) return std::unexpected(current.error());
    for (const auto& m : kMigrations) {
        if (*current >= m.version) continue;
        if (auto ok = exec_batch(db, "BEGIN DEFERRED"); !ok) return ok;
        // The schema change and its version row commit together, so a recorded version means its
        // SQL took effect. The lambda gathers the three possible failures into one result, leaving
        // a single place to roll back.
        auto step = [&]() -> Result<void> {
            if (auto ok = exec_batch(db, m.sql); !ok) return ok;
            if (auto n =
                    execute(db, "INSERT INTO schema_migrations (version) VALUES (?1)", {m.version});
                !n) {
                return std::unexpected(n.error());
            }
            return exec_batch(db, "COMMIT");
        }();
        if (!step) {
            // The failed migration leaves nothing behind; earlier ones stay committed, so the
            // next start retries from this one.
            (void)exec_batch(db, "ROLLBACK");
            return step;
        }
        log::info("vornek_store::migrations", "applied migration",
                  {log::field("version", m.version)});
    }
    return {};
}

/// True when a TCP listener can be opened on 127.0.0.1 at port right now.
bool can_bind_loopback(std::uint16_t port) {
    struct Socket {
        // Opened when the object is created and closed by the destructor on every return path, so
        // the probe frees the port again before the caller acts on the answer. The close-on-exec
        // flag keeps the descriptor out of programs this process may start meanwhile.
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ~Socket() {
            if (fd >= 0) ::close(fd);
        }
    } sock;
    // Failures other than an occupied port, such as running out of descriptors or lacking the
    // right to bind a low port, also answer false, and a search then moves on to the next
    // candidate.
    if (sock.fd < 0) return false;
    // Like the usual listener set-up, a port whose old connections linger in TIME_WAIT counts
    // as free: a server started on it would bind it the same way.
    const int one = 1;
    ::setsockopt(sock.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Port 0 would ask the system for an arbitrary port and succeed, which is why the searches
    // start no lower than 1.
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::bind(sock.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
           ::listen(sock.fd, 1) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::string StoreError::message() const {
    switch (kind) {
        case Kind::Sqlite:
            return fmt::format("sqlite error: {}", detail);
        case Kind::Io:
            return detail.empty() ? fmt::format("io error: {}", io.message())
                                  : fmt::format("io error: {}: {}", io.message(), detail);
        case Kind::NoFreePort:
            return fmt::format("no free port found in range {}..={}", first_port, last_port);
        case Kind::Other:
            return detail;
    }
    return detail;
}

// A form for logs that shows the kind and the raw codes. The {:?} specifier quotes and escapes the
// text, and doubled braces print as single ones.
std::string StoreError::debug() const {
    switch (kind) {
        case Kind::Sqlite:
            return fmt::format(
                "Sqlite(SqliteFailure {{ code: {}, extended_code: {} }}, Some({:?}))", sqlite_code,
                sqlite_extended_code, detail);
        case Kind::Io:
            return fmt::format("Io(Os {{ code: {}, message: {:?}, path: {:?} }})", io.value(),
                               io.message(), detail);
        case Kind::NoFreePort:
            return fmt::format("NoFreePort({}, {})", first_port, last_port);
        case Kind::Other:
            return fmt::format("Other({:?})", detail);
    }
    return "Unknown";
}

// The underlying error's own text, without the prefix that message() adds. The other kinds have
// nothing beneath them and give no value.
std::optional<std::string> StoreError::cause() const {
    if (kind == Kind::Sqlite) return detail;
    if (kind == Kind::Io) return io.message();
    return std::nullopt;
}

// Tells callers which column of sites a duplicate value hit. "UNIQUE constraint failed:
// sites.http_port" gives "http_port"; a clash in another table, such as blueprints.name, gives no
// value. insert_site_with_free_ports relies on this to tell a lost port from a duplicate name.
std::optional<std::string> StoreError::unique_column() const {
    if (kind != Kind::Sqlite || sqlite_extended_code != SQLITE_CONSTRAINT_UNIQUE)
        return std::nullopt;
    // SQLite names the broken index's columns as "table.column"; every unique column of the
    // sites table stands alone in its index.
    constexpr std::string_view kPrefix = "UNIQUE constraint failed: sites.";
    const auto at = detail.find(kPrefix);
    if (at == std::string::npos) return std::nullopt;
    std::string column = detail.substr(at + kPrefix.size());
    const auto end = column.find_first_of(", ");
    if (end != std::string::npos) column.resize(end);
    return column;
}

// These words are what the status column stores, and parse_site_status must accept the same ones.
// "stopped" also appears literally in the schema default and in reset_stale_statuses, so a change
// here has to reach those as well.
std::string_view site_status_text(SiteStatus status) {
    switch (status) {
        case SiteStatus::Stopped:
            return "stopped";
        case SiteStatus::Starting:
            return "starting";
        case SiteStatus::Running:
            return "running";
        case SiteStatus::Error:
            return "error";
    }
    return "stopped";
}

// Unknown text reads as Stopped instead of failing, so an unfamiliar status does not make the
// whole site unreadable.
SiteStatus parse_site_status(std::string_view text) {
    if (text == "error") return SiteStatus::Error;
    if (text == "running") return SiteStatus::Running;
    if (text == "starting") return SiteStatus::Starting;
    return SiteStatus::Stopped;
}

// ---------------------------------------------------------------------------------------------

namespace {

/// Runs fn on the connection under the store's lock. An exception escaping fn marks the store
/// poisoned before it propagates; from then on every operation fails with "db mutex poisoned".
template <typename Fn>
auto with_lock(Store::Impl& impl, Fn&& fn) -> decltype(fn(static_cast<sqlite3*>(nullptr))) {
    // The mutex is not recursive, so fn must work on the connection it is given and must not call
    // a Store method that locks again. The lock covers the catch block too, so the flag is written
    // under it. An error returned by fn, unlike an exception, leaves the store usable.
    std::lock_guard lock(impl.mu);
    if (impl.poisoned) return std::unexpected(other_error("db mutex poisoned"));
    try {
        return fn(impl.db.get());
    } catch (...) {
        impl.poisoned = true;
        throw;
    }
}

}  // namespace

// The special members are defined here, where Impl is a complete type, because destroying it
// through a unique_ptr requires that. The operations dereference impl_ without checking it, so a
// store that has been moved from must not be used until it is assigned again.
Store::Store(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Store::Store(Store&&) noexcept = default;
Store& Store::operator=(Store&&) noexcept = default;
Store::~Store() = default;

std::expected<Store, StoreError> Store::open(const fs::path& path) {
    // A bare file name has no parent, and there is then nothing to create. An existing directory
    // is not an error.
    if (const fs::path parent = path.parent_path(); !parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) {
            StoreError e;
            e.kind = StoreError::Kind::Io;
            e.io = ec;
            e.detail = parent.string();
            return std::unexpected(e);
        }
    }
    // SQLite receives the path as a C string, so a NUL inside it would cut the name short and open
    // a different file.
    const std::string& text = path.native();
    if (text.find('\0') != std::string::npos) {
        return std::unexpected(sqlite_error(SQLITE_CANTOPEN, SQLITE_CANTOPEN,
                                            "the database path contains a NUL character"));
    }
    // SQLite takes file names as UTF-8; other bytes would name some other file or none.
    if (!core::valid_utf8(text)) {
        return std::unexpected(sqlite_error(SQLITE_CANTOPEN, SQLITE_CANTOPEN,
                                            "the database path is not valid UTF-8"));
    }

    sqlite3* raw = nullptr;
    // The store's own lock serialises every use of the connection, so SQLite's per-connection
    // mutex is left out.
    const int rc = sqlite3_open_v2(
        text.c_str(), &raw,
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
        nullptr);
    // SQLite usually hands back a handle even when opening fails, and it must still be closed, so
    // ownership is taken before rc is examined. That handle also holds the detailed error; it is
    // null only when it could not be allocated.
    Db db(raw);
    if (rc != SQLITE_OK) {
        if (db) return std::unexpected(db_error(db.get()));
        return std::unexpected(sqlite_error(rc, rc, sqlite3_errstr(rc)));
    }
    if (auto ok = exec_batch(db.get(), kPragmas); !ok) return std::unexpected(ok.error());
    if (auto ok = run_migrations(db.get()); !ok) return std::unexpected(ok.error());

    auto impl = std::make_unique<Impl>();
    impl->db = std::move(db);
    return Store(std::move(impl));
}

std::expected<Store, StoreError> open_store(const fs::path& path) {
    return Store::open(path);
}

Result<std::int64_t> Store::schema_version() const {
    return with_lock(*impl_, [](sqlite3* db) {
        return query_integer(db, "SELECT COALESCE(MAX(version), 0) FROM schema_migrations", {});
    });
}

Result<std::vector<Site>> Store::list_sites() const {
    return with_lock(*impl_, [](sqlite3* db) {
        return query_all<Site>(db, site_select("ORDER BY name"), {}, read_site);
    });
}

Result<std::optional<Site>> Store::get_site(std::int64_t id) const {
    return with_lock(*impl_, [&](sqlite3* db) {
        return query_one<Site>(db, site_select("WHERE id=?1"), {id}, read_site);
    });
}

Result<std::optional<Site>> Store::get_site_by_domain(std::string_view domain) const {
    return with_lock(*impl_, [&](sqlite3* db) {
        return query_one<Site>(db, site_select("WHERE domain=?1"), {domain}, read_site);
    });
}

namespace {
// insert_site needs this before its definition further down; both declarations sit in the same
// unnamed namespace and so name one function.
Result<Site> insert_row(sqlite3* db, const NewSite& s);
}  // namespace

Result<Site> Store::insert_site(const NewSite& s) {
    return with_lock(*impl_, [&](sqlite3* db) { return insert_row(db, s); });
}

// Looks only at the stored HTTP and HTTPS ports, not at the service ports derived from them;
// stored_site_ports covers those.
Result<bool> Store::port_in_use(std::uint16_t port) const {
    return with_lock(*impl_, [&](sqlite3* db) -> Result<bool> {
        auto n = query_integer(db, "SELECT COUNT(*) FROM sites WHERE http_port=?1 OR https_port=?1",
                               {std::int64_t{port}});
        if (!n) return std::unexpected(n.error());
        return *n > 0;
    });
}

// The WHERE clause leaves sites that are already stopped alone, so their updated_at does not move.
// The result is the number of sites that were reset.
Result<std::int64_t> Store::reset_stale_statuses() {
    return with_lock(*impl_, [](sqlite3* db) {
        return execute(
            db,
            fmt::format("UPDATE sites SET status='stopped', updated_at={} WHERE status<>'stopped'",
                        kTimestamp),
            {});
    });
}

namespace {

// Shared by the setters. The id must be the first value, since WHERE uses ?1, and set numbers its
// own placeholders from ?2. set is spliced into the SQL, so it has to be fixed text. An id that
// matches no site changes nothing and still succeeds.
Result<void> update(Store::Impl& impl, std::string_view set, std::initializer_list<Value> values) {
    return with_lock(impl, [&](sqlite3* db) -> Result<void> {
        auto n = execute(
            db, fmt::format("UPDATE sites SET {}, updated_at={} WHERE id=?1", set, kTimestamp),
            values);
        if (!n) return std::unexpected(n.error());
        return {};
    });
}

}  // namespace

Result<void> Store::set_xdebug_enabled(std::int64_t id, bool enabled) {
    return update(*impl_, "xdebug_enabled=?2", {id, std::int64_t{enabled ? 1 : 0}});
}

Result<void> Store::delete_site(std::int64_t id) {
    return with_lock(*impl_, [&](sqlite3* db) -> Result<void> {
        auto n = execute(db, "DELETE FROM sites WHERE id=?1", {id});
        if (!n) return std::unexpected(n.error());
        return {};
    });
}

Result<void> Store::set_site_domain(std::int64_t id, std::string_view domain) {
    return update(*impl_, "domain=?2", {id, domain});
}

// Engine and version change in one statement, so no reader can see the new engine paired with the
// old version.
Result<void> Store::set_site_database(std::int64_t id, std::string_view engine,
                                      std::string_view version) {
    return update(*impl_, "db_engine=?2, db_version=?3", {id, engine, version});
}

Result<void> Store::set_site_web_server(std::int64_t id, std::string_view web_server) {
    return update(*impl_, "web_server=?2", {id, web_server});
}

Result<void> Store::set_site_php_version(std::int64_t id, std::string_view version) {
    return update(*impl_, "php_version=?2", {id, version});
}

Result<void> Store::set_site_status(std::int64_t id, SiteStatus status) {
    return update(*impl_, "status=?2", {id, site_status_text(status)});
}

Result<void> Store::set_site_https(std::int64_t id, bool https) {
    return update(*impl_, "https=?2", {id, std::int64_t{https ? 1 : 0}});
}

Result<std::vector<Blueprint>> Store::list_blueprints() const {
    return with_lock(*impl_, [](sqlite3* db) {
        return query_all<Blueprint>(
            db,
            "SELECT id,name,php_version,wp_version,plugins_json,settings_json\n"
            "             FROM blueprints ORDER BY name",
            {}, read_blueprint);
    });
}

Result<std::int64_t> Store::insert_blueprint(std::string_view name, std::string_view php_version,
                                             std::string_view wp_version,
                                             std::string_view plugins_json,
                                             std::string_view settings_json) {
    return with_lock(*impl_, [&](sqlite3* db) -> Result<std::int64_t> {
        auto n = execute(
            db,
            "INSERT INTO blueprints (name, php_version, wp_version, plugins_json, settings_json)\n"
            "             VALUES (?1,?2,?3,?4,?5)",
            {name, php_version, wp_version, plugins_json, settings_json});
        if (!n) return std::unexpected(n.error());
        // The row id belongs to the connection's latest insert, so it has to be read before the
        // lock is released or another thread's insert could replace it. A duplicate name has
        // already failed above on the UNIQUE constraint.
        return sqlite3_last_insert_rowid(db);
    });
}

Result<std::uint16_t> Store::find_free_port(std::uint16_t start) const {
    if (start > kLastSearchPort) return std::unexpected(no_free_port(start));
    // The counter is wider than a port so that stepping past 65535 cannot wrap round to 0 and loop
    // forever.
    for (std::uint32_t candidate = std::max<std::uint32_t>(start, 1); candidate <= kLastSearchPort;
         ++candidate) {
        const auto port = static_cast<std::uint16_t>(candidate);
        // Takes and releases the lock once per candidate, so no lock is held during the socket
        // probe. The result is a snapshot that reserves nothing.
        auto used = port_in_use(port);
        if (!used) return std::unexpected(used.error());
        if (!*used && can_bind_loopback(port)) return port;
    }
    return std::unexpected(no_free_port(start));
}

namespace {

/// Every port a stored site uses: its HTTP port, the four service ports derived from it and
/// its HTTPS port, as one flag per port number. Read under one hold of the lock, so a search
/// costs one query however many sites there are.
Result<std::vector<bool>> stored_site_ports(sqlite3* db) {
    auto stmt = prepare(db, "SELECT http_port, https_port FROM sites", {});
    if (!stmt) return std::unexpected(stmt.error());
    // One flag for each value a 16-bit port can take, so any uint16_t is a valid index.
    std::vector<bool> used(65536, false);
    while (true) {
        const int rc = sqlite3_step(stmt->get());
        if (rc == SQLITE_DONE) return used;
        if (rc != SQLITE_ROW) return std::unexpected(db_error(db));
        Row row(stmt->get());
        std::uint16_t http = 0;
        std::uint16_t https = 0;
        row.port(0, http);
        row.port(1, https);
        if (row.error()) return std::unexpected(*row.error());
        used[http] = true;
        used[https] = true;
        // Sites stored before the HTTP search kept all five below 65536 may sit near the top,
        // where their service ports wrapped round; those wrapped ports are what their services
        // were given.
        for (auto offset : kServicePortOffsets) used[(http + offset) % 65536] = true;
    }
}

}  // namespace

namespace {

// The first candidate from start whose five ports stay below 65536, meet none of the taken
// ports and can all be bound now.
std::optional<std::uint16_t> pick_http_port(const std::vector<bool>& taken, std::uint16_t start) {
    // Relies on the last entry of kServicePortOffsets being the largest. The loop limit then keeps
    // candidate + offset at or below 65535 for every offset, so the sums below need no wrapping
    // and stay inside the vector.
    constexpr std::uint32_t kTopOffset = kServicePortOffsets.back();
    for (std::uint32_t candidate = std::max<std::uint32_t>(start, 1);
         candidate <= kLastSearchPort && candidate + kTopOffset <= 65535; ++candidate) {
        // The flags are tested first because they cost no system call; sockets are opened only for
        // candidates that no stored site claims.
        bool clear = !taken[candidate];
        for (auto offset : kServicePortOffsets) clear = clear && !taken[candidate + offset];
        if (!clear) continue;
        bool bindable = can_bind_loopback(static_cast<std::uint16_t>(candidate));
        for (auto offset : kServicePortOffsets) {
            // The short circuit skips the remaining probes once one port has failed.
            bindable =
                bindable && can_bind_loopback(static_cast<std::uint16_t>(candidate + offset));
        }
        if (bindable) return static_cast<std::uint16_t>(candidate);
    }
    return std::nullopt;
}

// The first candidate from start that is none of the taken ports, none of the new site's own
// five and can be bound now.
std::optional<std::uint16_t> pick_https_port(std::vector<bool> taken, std::uint16_t start,
                                             std::uint16_t http_port) {
    // The vector is this function's own copy, so marking the new site's ports does not alter the
    // caller's.
    taken[http_port] = true;
    // find_free_https_port passes on whatever HTTP port it was given, so a sum may pass the top.
    // The modulo keeps the index in range: a sum of 65540 marks port 4.
    for (auto offset : kServicePortOffsets) taken[(http_port + offset) % 65536] = true;
    for (std::uint32_t candidate = std::max<std::uint32_t>(start, 1); candidate <= kLastSearchPort;
         ++candidate) {
        if (taken[candidate]) continue;
        if (can_bind_loopback(static_cast<std::uint16_t>(candidate))) {
            return static_cast<std::uint16_t>(candidate);
        }
    }
    return std::nullopt;
}

// Expects the caller to hold the lock and opens no transaction, so it works alone in insert_site
// and inside the one in insert_site_with_free_ports.
Result<Site> insert_row(sqlite3* db, const NewSite& s) {
    constexpr std::string_view sql =
        "INSERT INTO sites\n"
        "             (name,domain,path,php_version,web_server,db_engine,db_version,db_name,\n"
        "              http_port,https_port,https)\n"
        "             VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11)";
    auto n = execute(db, sql,
                     {s.name, s.domain, s.path, s.php_version, s.web_server, s.db_engine,
                      s.db_version, s.db_name, std::int64_t{s.http_port},
                      std::int64_t{s.https_port}, std::int64_t{s.https ? 1 : 0}});
    if (!n) return std::unexpected(n.error());
    // Reads the row back so the returned Site includes what the database filled in: the id, the
    // default status, the xdebug flag and both timestamps.
    const std::int64_t id = sqlite3_last_insert_rowid(db);
    auto row = query_one<Site>(db, site_select("WHERE id=?1"), {id}, read_site);
    if (!row) return std::unexpected(row.error());
    if (!*row)
        return std::unexpected(
            sqlite_error(SQLITE_NOTFOUND, SQLITE_NOTFOUND, "query returned no rows"));
    return std::move(**row);
}

}  // namespace

Result<std::uint16_t> Store::find_free_http_port(std::uint16_t start) const {
    if (start > kLastSearchPort) return std::unexpected(no_free_port(start));
    // A site's services listen at fixed offsets above its HTTP port, so a candidate is free only
    // when all five of its ports stay below 65536, meet none of a stored site's five ports or
    // its HTTPS port, and can all be bound now. A search alone reserves nothing: a new site
    // takes its ports through insert_site_with_free_ports.
    auto taken = with_lock(*impl_, stored_site_ports);
    // The lock is already released here, so the socket probes work from a snapshot and do not hold
    // up other operations.
    if (!taken) return std::unexpected(taken.error());
    if (auto port = pick_http_port(*taken, start)) return *port;
    return std::unexpected(no_free_port(start));
}

Result<std::uint16_t> Store::find_free_https_port(std::uint16_t start,
                                                  std::uint16_t http_port) const {
    if (start > kLastSearchPort) return std::unexpected(no_free_port(start));
    // The HTTPS port lives beside the site's own five ports and every stored site's six; a
    // stopped site's database port is as taken as a running one's.
    auto taken = with_lock(*impl_, stored_site_ports);
    if (!taken) return std::unexpected(taken.error());
    // http_port need not be stored yet; it is the port the new site is going to use, and its
    // service ports are kept clear along with it.
    if (auto port = pick_https_port(std::move(*taken), start, http_port)) return *port;
    return std::unexpected(no_free_port(start));
}

// Any ports already set in site are overwritten. It is taken by value so that each attempt can
// write new ones without touching the caller's object.
Result<Site> Store::insert_site_with_free_ports(NewSite site, std::uint16_t http_base,
                                                std::uint16_t https_base) {
    if (http_base > kLastSearchPort) return std::unexpected(no_free_port(http_base));
    // Searching and inserting under one hold of the lock and inside one write transaction keeps
    // two creations from choosing the same ports. Another program on the same file can still
    // win a port between the search and the insert; the search then runs again.
    constexpr int kAttempts = 5;
    return with_lock(*impl_, [&](sqlite3* db) -> Result<Site> {
        for (int attempt = 1;; ++attempt) {
            // IMMEDIATE takes the database's write lock before the ports are read, waiting up to
            // the busy timeout for it. A plain BEGIN would take it only at the insert, after the
            // search had read its data.
            if (auto begun = exec_batch(db, "BEGIN IMMEDIATE"); !begun)
                return std::unexpected(begun.error());
            // Every failure after BEGIN must pass through this, because the connection outlives
            // the call and a transaction left open would make the next BEGIN fail. Its own result
            // is ignored so that the first error is the one reported.
            auto rollback = [&] { (void)exec_batch(db, "ROLLBACK"); };
            auto taken = stored_site_ports(db);
            if (!taken) {
                rollback();
                return std::unexpected(taken.error());
            }
            auto http = pick_http_port(*taken, http_base);
            if (!http) {
                rollback();
                return std::unexpected(no_free_port(http_base));
            }
            // The HTTPS search starts above the chosen HTTP port, or at https_base if that is
            // higher. With a base of 8443, HTTP port 8080 gives 8443 and HTTP port 9000 gives
            // 9001. The cap at 65535 stops the cast from turning 65536 into 0.
            const auto https_start = static_cast<std::uint16_t>(std::max<std::uint32_t>(
                https_base, std::min<std::uint32_t>(*http + 1u, 65535u)));
            // Even a low https_base can end up here when the HTTP port found is kLastSearchPort
            // itself. The error names the start that was actually used.
            if (https_start > kLastSearchPort) {
                rollback();
                return std::unexpected(no_free_port(https_start));
            }
            auto https = pick_https_port(std::move(*taken), https_start, *http);
            if (!https) {
                rollback();
                return std::unexpected(no_free_port(https_start));
            }
            site.http_port = *http;
            site.https_port = *https;
            auto row = insert_row(db, site);
            if (!row) {
                rollback();
                // The error is a copy held in row, so the ROLLBACK does not disturb it. A missing
                // column compares unequal to both names. Only a port clash is worth another
                // search; a duplicate name or domain would fail again and is returned at once.
                // Attempts 1 to 4 may retry, and the fifth returns its error.
                const auto column = row.error().unique_column();
                const bool port_taken = column == "http_port" || column == "https_port";
                if (port_taken && attempt < kAttempts) continue;
                return std::unexpected(row.error());
            }
            // A failed COMMIT can leave the transaction open, so it is rolled back like any other
            // failure and the inserted row is not reported as stored.
            if (auto committed = exec_batch(db, "COMMIT"); !committed) {
                rollback();
                return std::unexpected(committed.error());
            }
            return row;
        }
    });
}

}  // namespace vornek::store
