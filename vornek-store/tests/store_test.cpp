/*
 * Exercises the SQLite-backed site store through its public calls and checks the outcome both
 * through the store and through a second, raw connection to the same file. The tests go from error
 * texts to opening and migrating, then to site and blueprint records, and end with the search for
 * free ports, which depends on stored rows and on the sockets bound on this machine. Tests on the
 * StoreSites fixture start from a freshly migrated database in a temporary folder. The helpers
 * throw when their setup fails, which gtest reports as a failed test.
 */
#include "vornek/store/store.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>

#include "vornek/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using vornek::store::NewSite;
using vornek::store::Site;
using vornek::store::SiteStatus;
using vornek::store::Store;
using vornek::store::StoreError;
using vornek::testing::TempDir;

/// A second, raw connection for building fixtures and looking behind the store's back.
class RawDb {
  public:
    // sqlite3_open creates a missing file, which lets a test lay out a database before the store
    // first opens it. It does not create missing folders.
    explicit RawDb(const fs::path& path) {
        if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("open");
    }
    ~RawDb() { sqlite3_close(db_); }
    // Runs one or more statements separated by semicolons and throws at the first that fails.
    // Those before it stay applied unless the text itself opened a transaction.
    void exec(const std::string& sql) {
        char* err = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
            // Copies the message before sqlite3_free releases it, as the exception is built
            // afterwards.
            std::string message = err ? err : "?";
            sqlite3_free(err);
            throw std::runtime_error(message + " in " + sql);
        }
    }
    // Returns the first column of the result as text, so a test can compare a whole column with
    // one vector. Numbers arrive in decimal form, version 1 as "1", and an SQL NULL becomes the
    // word NULL. Only the first statement of the text is run.
    std::vector<std::string> column(const std::string& sql) {
        std::vector<std::string> out;
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
            throw std::runtime_error(sql);
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            const auto* text = sqlite3_column_text(stmt, 0);
            // SQLite owns this text and may discard it at the next step, so it is copied here.
            out.emplace_back(text ? reinterpret_cast<const char*>(text) : "NULL");
        }
        sqlite3_finalize(stmt);
        return out;
    }
    // Gives the first value, or an empty string when the query has no row. A NULL value comes back
    // as "NULL" and so stays distinct from a missing row.
    std::string one(const std::string& sql) {
        auto values = column(sql);
        return values.empty() ? "" : values.front();
    }

  private:
    sqlite3* db_ = nullptr;
};

// The schema of the earlier program versions, for databases stored before migrations 2 and 3.
constexpr const char* kVersion1Schema = R"sql(
CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY,
    applied_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')));
CREATE TABLE sites (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE, domain TEXT NOT NULL UNIQUE,
    path TEXT NOT NULL, php_version TEXT NOT NULL, web_server TEXT NOT NULL DEFAULT 'nginx',
    db_version TEXT NOT NULL, db_name TEXT NOT NULL, http_port INTEGER NOT NULL, https_port INTEGER NOT NULL,
    status TEXT NOT NULL DEFAULT 'stopped', xdebug_enabled INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ','now')),
    CHECK (http_port BETWEEN 1 AND 65535), CHECK (https_port BETWEEN 1 AND 65535));
CREATE UNIQUE INDEX idx_sites_http_port ON sites(http_port);
CREATE UNIQUE INDEX idx_sites_https_port ON sites(https_port);
CREATE TABLE services (id INTEGER PRIMARY KEY AUTOINCREMENT,
    site_id INTEGER NOT NULL REFERENCES sites(id) ON DELETE CASCADE, kind TEXT NOT NULL, pid INTEGER, port INTEGER,
    status TEXT NOT NULL DEFAULT 'stopped', UNIQUE (site_id, kind));
CREATE INDEX idx_services_site ON services(site_id);
CREATE TABLE blueprints (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE,
    php_version TEXT NOT NULL, wp_version TEXT NOT NULL, plugins_json TEXT NOT NULL DEFAULT '[]',
    settings_json TEXT NOT NULL DEFAULT '{}');
INSERT INTO schema_migrations (version) VALUES (1);
INSERT INTO sites (name, domain, path, php_version, db_version, db_name, http_port, https_port)
    VALUES ('old', 'old.local', '/s/old', '8.2.0', '10.11.0', 'wp_old', 10000, 20000);
)sql";

// Derives domain, path and database name from one name: "a" gives a.local, /sites/a and wp_a.
// Different names therefore collide only through their ports, and a test that wants another
// collision overwrites a field afterwards. The values are positional and must follow the member
// order of NewSite.
NewSite new_site(const std::string& name, std::uint16_t http, std::uint16_t https_port) {
    return NewSite{name,      name + ".local", "/sites/" + name, "8.5.5", "nginx",
                   "mariadb", "11.8.8",        "wp_" + name,     http,    https_port,
                   false};
}

// Throws instead of asserting, because gtest's ASSERT macros need a function returning void. This
// also lets the fixture use it as a member initialiser.
Store open_ok(const fs::path& file) {
    auto store = Store::open(file);
    if (!store) throw std::runtime_error(store.error().message());
    // The local is the wrapper and not a Store, so the Store inside has to be moved out
    // explicitly.
    return std::move(*store);
}

/// The current UTC time in the store's timestamp form.
// The time as SQLite itself reads it for 'now', in the store's stamp format. The C library's
// time() reads a coarser clock that may lag SQLite's by a tick, so a stamp taken just after it
// could fall a second past it.
std::string utc_now() {
    sqlite3* db = nullptr;
    std::string text;
    // An in-memory database is enough to evaluate the expression and leaves no file behind.
    if (sqlite3_open(":memory:", &db) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT strftime('%Y-%m-%dT%H:%M:%SZ','now')", -1, &stmt,
                               nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW) {
            // The copy must be made before the statement is finalized, which ends the life of
            // SQLite's buffer.
            text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        }
        // Accepts a null statement, so a failed prepare needs no branch of its own. It has to
        // precede the close, which refuses while a statement is still open.
        sqlite3_finalize(stmt);
    }
    // Also runs after a failed open, since sqlite3_open usually hands back a handle that must be
    // released even then.
    sqlite3_close(db);
    if (text.empty()) throw std::runtime_error("SQLite cannot read the time");
    return text;
}

// The errors are filled in by hand, so each kind's texts can be compared without provoking the
// real failure.
TEST(StoreErrorText, EveryVariantRendersItsFixedMessage) {
    StoreError sqlite;
    sqlite.kind = StoreError::Kind::Sqlite;
    sqlite.sqlite_code = SQLITE_CONSTRAINT;
    sqlite.sqlite_extended_code = SQLITE_CONSTRAINT_UNIQUE;
    sqlite.detail = "UNIQUE constraint failed: sites.name";
    StoreError io;
    io.kind = StoreError::Kind::Io;
    io.io = std::make_error_code(std::errc::permission_denied);
    StoreError port;
    port.kind = StoreError::Kind::NoFreePort;
    port.first_port = 0;
    port.last_port = 63535;
    StoreError other;
    other.kind = StoreError::Kind::Other;
    other.detail = "db mutex poisoned";
    const std::vector<std::tuple<StoreError, std::string, std::string>> cases = {
        {sqlite, "sqlite error: UNIQUE constraint failed: sites.name", "Sqlite("},
        {io, "io error: Permission denied", "Io("},
        {port, "no free port found in range 0..=63535", "NoFreePort(0, 63535)"},
        {other, "db mutex poisoned", "Other("},
    };
    for (const auto& [error, message, debug] : cases) {
        EXPECT_EQ(error.message(), message);
        // Compares a prefix only, which leaves the rest of the debug text free to change. For
        // NoFreePort the prefix reaches the closing bracket, so both ports are pinned.
        EXPECT_TRUE(error.debug().starts_with(debug)) << error.debug();
    }
    // The cause is SQLite's own text without the "sqlite error: " prefix of message(). A port
    // error has nothing beneath it and gives no cause.
    EXPECT_EQ(sqlite.cause(), "UNIQUE constraint failed: sites.name");
    EXPECT_FALSE(port.cause());
}

// ---------------------------------------------------------------------------------------------
// Opening and migrations

TEST(StoreOpen, CreatesFoldersAndMigratesToVersionThreeWithOneEventEach) {
    // The "applied migration" events themselves are checked in migration_log_test.cpp, which
    // installs the process-wide sink.
    TempDir tmp;
    // Neither missing nor data exists yet, so open() has to create two levels of folders before
    // the file.
    const fs::path file = tmp / "missing/data/vornek.sqlite3";
    auto store = Store::open(file);
    ASSERT_TRUE(store) << store.error().message();
    EXPECT_EQ(store->schema_version().value(), 3);

    // Opened while the store still holds the file. Another connection sees committed data only, so
    // the version rows read here were really committed.
    RawDb raw(file);
    EXPECT_EQ(raw.column("SELECT version FROM schema_migrations ORDER BY version"),
              (std::vector<std::string>{"1", "2", "3"}));
    const std::regex stamp(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)");
    for (const auto& at : raw.column("SELECT applied_at FROM schema_migrations")) {
        EXPECT_TRUE(std::regex_match(at, stamp)) << at;
    }
    // WAL mode is recorded in the database file, so this connection reports what the store set.
    EXPECT_EQ(raw.one("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(raw.column("SELECT name FROM pragma_table_info('sites')").back(), "https");
}

// Opens the same file twice and compares the migration records before and after, along with the
// stored row.
TEST(StoreOpen, ReopeningAMigratedDatabaseChangesNothing) {
    TempDir tmp;
    const fs::path file = tmp / "vornek.sqlite3";
    { open_ok(file).insert_site(new_site("a", 10000, 20000)).value(); }
    // Folds version and time of the rows into one text, so an added row or a different time shows
    // up as a difference.
    const std::string before =
        RawDb(file).one("SELECT group_concat(version || applied_at) FROM schema_migrations");
    auto again = Store::open(file);
    ASSERT_TRUE(again);
    EXPECT_EQ(RawDb(file).one("SELECT group_concat(version || applied_at) FROM schema_migrations"),
              before);
    EXPECT_EQ(again->list_sites().value().size(), 1u);
}

// Lays out an old database by raw SQL, opens it through the store and checks that its one row
// survives the remaining migrations. Both cases expect https to be on, so rows older than that
// column are switched to true, although new_site() passes false.
TEST(StoreOpen, MigratesFromEachEarlierVersionKeepingRows) {
    struct Case {
        const char* what;
        std::string extra;  // applied on top of the version 1 schema
        std::string want_engine;
        bool want_https;
    };
    // The first case has no db_engine column, so "mariadb" must come from the migration. The
    // second already has the column and holds "mysql", so a migration 2 that ran again or
    // overwrote the value would be noticed.
    const std::vector<Case> cases = {
        {"version 1", "", "mariadb", true},
        {"version 2",
         "ALTER TABLE sites ADD COLUMN db_engine TEXT NOT NULL DEFAULT 'mariadb';"
         "UPDATE sites SET db_engine='mysql'; INSERT INTO schema_migrations (version) VALUES (2);",
         "mysql", true},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        const fs::path file = tmp / "vornek.sqlite3";
        {
            // The enclosing block closes this connection before the store opens the file.
            RawDb raw(file);
            // This text also records version 1 and inserts the site "old", which leaves versions 2
            // and 3 to be applied.
            raw.exec(kVersion1Schema);
            // For version 1 the text is empty, which sqlite3_exec accepts as nothing to do.
            raw.exec(c.extra);
        }
        auto store = Store::open(file);
        ASSERT_TRUE(store) << c.what << ": " << store.error().message();
        EXPECT_EQ(store->schema_version().value(), 3) << c.what;
        auto sites = store->list_sites().value();
        ASSERT_EQ(sites.size(), 1u) << c.what;
        EXPECT_EQ(sites[0].name, "old");
        EXPECT_EQ(sites[0].db_engine, c.want_engine) << c.what;
        EXPECT_EQ(sites[0].https, c.want_https) << c.what;
    }
}

// Records version 5, above the 3 this program knows. Opening must succeed and report 5 without
// applying anything.
TEST(StoreOpen, LeavesADatabaseOfANewerProgramUntouched) {
    TempDir tmp;
    const fs::path file = tmp / "vornek.sqlite3";
    {
        RawDb raw(file);
        raw.exec(
            "CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, applied_at TEXT NOT "
            "NULL);"
            "INSERT INTO schema_migrations VALUES (5, 'x');");
    }
    auto store = Store::open(file);
    ASSERT_TRUE(store) << store.error().message();
    EXPECT_EQ(store->schema_version().value(), 5);
    // Rows 1 to 3 are absent from schema_migrations, yet the sites table was not created: the
    // highest recorded version decides, not the gaps below it.
    EXPECT_EQ(RawDb(file).one("SELECT count(*) FROM sqlite_master WHERE name='sites'"), "0");
}

// A stray sites table makes the first migration's CREATE TABLE fail, which gives a failure in the
// middle of a real migration.
TEST(StoreOpen, AFailedMigrationLeavesNoTraceAndIsRetriedNextTime) {
    TempDir tmp;
    const fs::path file = tmp / "vornek.sqlite3";
    { RawDb(file).exec("CREATE TABLE sites (x INTEGER);"); }
    auto store = Store::open(file);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().kind, StoreError::Kind::Sqlite);
    EXPECT_EQ(store.error().message(), "sqlite error: table sites already exists");
    RawDb raw(file);
    // The query itself shows that schema_migrations exists by now; it holds no row, so the failed
    // version was not recorded as applied.
    EXPECT_EQ(raw.one("SELECT count(*) FROM schema_migrations"), "0");
    // A migration applies as a whole or not at all, so none of its other tables may remain.
    EXPECT_EQ(raw.one("SELECT count(*) FROM sqlite_master WHERE name IN ('services','blueprints')"),
              "0");

    // Removing the obstacle is enough. The failed attempt left no mark that would make the next
    // open skip or refuse the migration.
    raw.exec("DROP TABLE sites;");
    EXPECT_TRUE(Store::open(file));
}

// Separates failures in making the folder, reported as Io, from those concerning the database file
// or its name, reported as Sqlite.
TEST(StoreOpen, ReportsUnusableFilesAndFolders) {
    TempDir tmp;
    vornek::testing::write_file(tmp / "plain", "x");
    // Long enough to be read as a database but without SQLite's header. SQLite reads the file
    // lazily, so such content shows up at the first statement and not when the handle is opened.
    vornek::testing::write_file(tmp / "junk.sqlite3", std::string(4096, 'j'));
    fs::create_directory(tmp / "dir.sqlite3");
    struct Case {
        fs::path path;
        StoreError::Kind kind;
    };
    // In the first case a plain file stands where the parent folder should be. The zero-byte path
    // gives its length, 13, because the string would otherwise end at "/tmp/nul". The last two
    // names are invalid UTF-8: \xe9 is a lead byte followed by a dot, and \xe2\x82 is a three-byte
    // sequence lacking its third byte.
    const std::vector<Case> cases = {
        {tmp / "plain/vornek.sqlite3", StoreError::Kind::Io},
        {tmp / "junk.sqlite3", StoreError::Kind::Sqlite},
        {tmp / "dir.sqlite3", StoreError::Kind::Sqlite},
        {fs::path(std::string("/tmp/nul\0byte", 13)), StoreError::Kind::Sqlite},
        {tmp / "caf\xe9.sqlite3", StoreError::Kind::Sqlite},
        {tmp / "cut\xe2\x82.sqlite3", StoreError::Kind::Sqlite},
    };
    for (const auto& c : cases) {
        auto store = Store::open(c.path);
        ASSERT_FALSE(store) << c.path;
        EXPECT_EQ(store.error().kind, c.kind) << c.path << ": " << store.error().message();
    }
    // A name that is not UTF-8 is refused before anything is created under it.
    EXPECT_EQ(Store::open(tmp / "caf\xe9.sqlite3").error().message(),
              "sqlite error: the database path is not valid UTF-8");
    // The check uses the same raw bytes, so a file created under the refused name would be found.
    EXPECT_FALSE(fs::exists(tmp / "caf\xe9.sqlite3"));
    EXPECT_FALSE(fs::exists(tmp / "cut\xe2\x82.sqlite3"));
}

// ---------------------------------------------------------------------------------------------
// Site and blueprint records

class StoreSites : public ::testing::Test {
  protected:
    // The order of these members matters: file is built from tmp and store from file. Destruction
    // runs in reverse, so the store closes its database before the temporary folder goes.
    TempDir tmp;
    fs::path file = tmp / "vornek.sqlite3";
    Store store = open_ok(file);
};

TEST_F(StoreSites, AnEmptyStoreAnswersWithNothing) {
    EXPECT_TRUE(store.list_sites().value().empty());
    // value() throws if the call failed, so this expects a successful answer that holds no site,
    // which is different from an error.
    EXPECT_FALSE(store.get_site(1).value());
    EXPECT_FALSE(store.get_site_by_domain("a.local").value());
    EXPECT_FALSE(store.port_in_use(10000).value());
    EXPECT_EQ(store.reset_stale_statuses().value(), 0);
    EXPECT_TRUE(store.list_blueprints().value().empty());
}

// Sets the two fields that differ from new_site()'s values, then checks the returned row and
// compares it as a whole with both lookups.
TEST_F(StoreSites, InsertReturnsTheStoredRowWithDefaults) {
    NewSite in = new_site("blog", 10000, 20000);
    in.https = true;
    in.db_engine = "mysql";
    auto site = store.insert_site(in);
    ASSERT_TRUE(site) << site.error().message();
    EXPECT_GT(site->id, 0);
    EXPECT_EQ(site->name, "blog");
    EXPECT_EQ(site->domain, "blog.local");
    EXPECT_EQ(site->db_engine, "mysql");
    EXPECT_EQ(site->http_port, 10000);
    EXPECT_EQ(site->https_port, 20000);
    EXPECT_TRUE(site->https);
    EXPECT_EQ(site->status, SiteStatus::Stopped);
    EXPECT_FALSE(site->xdebug_enabled);
    // One insert sets both stamps, so they agree even when the clock ticks around it.
    EXPECT_EQ(site->created_at, site->updated_at);
    EXPECT_EQ(store.get_site(site->id).value(), *site);
    EXPECT_EQ(store.get_site_by_domain("blog.local").value(), *site);
    // The lookup is case sensitive: "Blog.local" does not find "blog.local".
    EXPECT_FALSE(store.get_site_by_domain("Blog.local").value());
    EXPECT_TRUE(store.port_in_use(10000).value());
    // 20000 is stored as the HTTPS port and 10000 as the HTTP port, so port_in_use() has to look
    // at both columns.
    EXPECT_TRUE(store.port_in_use(20000).value());
    EXPECT_FALSE(store.port_in_use(11000).value());
}

// Offers rows that each break one constraint against the stored site "a" and checks which column
// the error names.
TEST_F(StoreSites, UniqueAndCheckConstraintsRefuseTheSecondRow) {
    ASSERT_TRUE(store.insert_site(new_site("a", 10000, 20000)));
    struct Case {
        const char* what;
        NewSite site;
        std::optional<std::string> column;  // the unique column the error names
    };
    // Shares the domain alone; name and ports differ, so the error can name no other column.
    // same_name below is the mirror case, with its derived domain replaced.
    NewSite same_domain = new_site("b", 10001, 20001);
    same_domain.domain = "a.local";
    NewSite same_name = new_site("a", 10002, 20002);
    same_name.domain = "another.local";
    // Port 0 breaks the CHECK on the range 1 to 65535 and not a unique index, so unique_column()
    // has nothing to name.
    const std::vector<Case> cases = {
        {"name", same_name, "name"},
        {"domain", same_domain, "domain"},
        {"http port", new_site("c", 10000, 20003), "http_port"},
        {"https port", new_site("d", 10004, 20000), "https_port"},
        {"http port 0", new_site("e", 0, 20005), std::nullopt},
        {"https port 0", new_site("f", 10006, 0), std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = store.insert_site(c.site);
        ASSERT_FALSE(got) << c.what;
        EXPECT_EQ(got.error().kind, StoreError::Kind::Sqlite) << c.what;
        EXPECT_TRUE(got.error().message().starts_with("sqlite error: ")) << got.error().message();
        EXPECT_EQ(got.error().unique_column(), c.column) << c.what << ": " << got.error().message();
    }
    // The six refused inserts left no row behind.
    EXPECT_EQ(store.list_sites().value().size(), 1u);
}

// Runs each setter against the same site. The stamps are first set far back, then the new
// updated_at must fall between two readings of SQLite's clock.
TEST_F(StoreSites, EveryUpdateChangesItsFieldAndStampsUpdatedAt) {
    const Site site = store.insert_site(new_site("a", 10000, 20000)).value();
    RawDb raw(file);
    struct Case {
        const char* what;
        std::function<std::expected<void, StoreError>(std::int64_t)> update;
        std::function<void(const Site&)> check;
    };
    const std::vector<Case> cases = {
        {"domain", [&](auto id) { return store.set_site_domain(id, "new.local"); },
         [](const Site& s) { EXPECT_EQ(s.domain, "new.local"); }},
        {"database", [&](auto id) { return store.set_site_database(id, "mysql", "8.4.3"); },
         [](const Site& s) {
             EXPECT_EQ(s.db_engine, "mysql");
             EXPECT_EQ(s.db_version, "8.4.3");
         }},
        {"web server", [&](auto id) { return store.set_site_web_server(id, "apache"); },
         [](const Site& s) { EXPECT_EQ(s.web_server, "apache"); }},
        {"php", [&](auto id) { return store.set_site_php_version(id, "7.4.33"); },
         [](const Site& s) { EXPECT_EQ(s.php_version, "7.4.33"); }},
        {"status", [&](auto id) { return store.set_site_status(id, SiteStatus::Running); },
         [](const Site& s) { EXPECT_EQ(s.status, SiteStatus::Running); }},
        {"https", [&](auto id) { return store.set_site_https(id, true); },
         [](const Site& s) { EXPECT_TRUE(s.https); }},
        {"xdebug", [&](auto id) { return store.set_xdebug_enabled(id, true); },
         [](const Site& s) { EXPECT_TRUE(s.xdebug_enabled); }},
    };
    for (const auto& c : cases) {
        // Stamps have a resolution of one second, so without this backdating an update in the same
        // second as the insert could not be told from one that stamps nothing.
        raw.exec(
            "UPDATE sites SET created_at='2001-01-01T00:00:00Z', "
            "updated_at='2001-01-01T00:00:00Z'");
        const std::string before = utc_now();
        ASSERT_TRUE(c.update(site.id)) << c.what;
        const std::string after = utc_now();
        // The first value() unwraps the result of the call, the second the optional site.
        const Site now = store.get_site(site.id).value().value();
        c.check(now);
        EXPECT_EQ(now.created_at, "2001-01-01T00:00:00Z") << c.what;
        // Stamps of fixed width in UTC sort as text in time order, so comparing strings is enough.
        // Two bounds are needed because the second may change while the update runs.
        EXPECT_TRUE(now.updated_at >= before && now.updated_at <= after)
            << c.what << ": " << now.updated_at;
        // An id that matches no row is a success that changes nothing.
        EXPECT_TRUE(c.update(site.id + 100)) << c.what;
    }
    EXPECT_EQ(store.list_sites().value().size(), 1u);
}

// Writes status texts through the raw connection, since the store's setter takes a SiteStatus and
// could not produce an unknown one.
TEST_F(StoreSites, StatusTextsReadStrictlyAndStaleOnesReset) {
    RawDb raw(file);
    // A text that is not one of the four known ones reads as Stopped and does not fail the read.
    // Case counts, so "Running" is unknown, and so is the empty text.
    const std::vector<std::pair<std::string, SiteStatus>> cases = {
        {"stopped", SiteStatus::Stopped}, {"starting", SiteStatus::Starting},
        {"running", SiteStatus::Running}, {"error", SiteStatus::Error},
        {"paused", SiteStatus::Stopped},  {"Running", SiteStatus::Stopped},
        {"", SiteStatus::Stopped},
    };
    std::uint16_t port = 10000;
    for (const auto& [text, want] : cases) {
        // The port also makes the name unique: the first site is s10000 with ports 10000 and
        // 20000, the next s10001 with 10001 and 20001.
        const Site s =
            store.insert_site(new_site("s" + std::to_string(port), port, port + 10000)).value();
        ++port;
        raw.exec("UPDATE sites SET status='" + text + "' WHERE id=" + std::to_string(s.id));
        EXPECT_EQ(store.get_site(s.id).value()->status, want) << text;
    }
    // Every text but "stopped" counts as stale, the unknown ones included.
    EXPECT_EQ(store.reset_stale_statuses().value(), static_cast<std::int64_t>(cases.size() - 1));
    // Six of the seven rows were changed. The texts "paused", "Running" and the empty one are
    // replaced too, although they already read as Stopped.
    EXPECT_EQ(raw.one("SELECT count(*) FROM sites WHERE status<>'stopped'"), "0");
    // The return value counts changed rows, so a second call with nothing stale gives 0.
    EXPECT_EQ(store.reset_stale_statuses().value(), 0);
}

TEST_F(StoreSites, ListsInByteOrderAndNeverReusesIds) {
    const Site beta = store.insert_site(new_site("Beta", 10000, 20000)).value();
    const Site alpha = store.insert_site(new_site("alpha", 10001, 20001)).value();
    auto names = [&] {
        std::vector<std::string> out;
        const auto sites = store.list_sites().value();
        for (const auto& s : sites) out.push_back(s.name);
        return out;
    };
    // In bytes "B" (0x42) comes before "a" (0x61). An order that ignores case would put alpha
    // first.
    EXPECT_EQ(names(), (std::vector<std::string>{"Beta", "alpha"}));
    ASSERT_TRUE(store.delete_site(alpha.id));
    // Deleting an id that is already gone is a success as well, like an update that matches no
    // row.
    ASSERT_TRUE(store.delete_site(alpha.id));
    EXPECT_EQ(names(), (std::vector<std::string>{"Beta"}));
    const Site again = store.insert_site(new_site("alpha", 10001, 20001)).value();
    // alpha held the highest id, the very one SQLite would hand out again for a plain integer key.
    // AUTOINCREMENT keeps it retired.
    EXPECT_GT(again.id, std::max(alpha.id, beta.id));
}

// Adds service rows by raw SQL, two for a and one for b, then deletes a through the store; b's row
// must be the one left.
TEST_F(StoreSites, DeletingASiteCascadesToItsServices) {
    const Site a = store.insert_site(new_site("a", 10000, 20000)).value();
    const Site b = store.insert_site(new_site("b", 10001, 20001)).value();
    RawDb raw(file);
    raw.exec("INSERT INTO services (site_id, kind) VALUES (" + std::to_string(a.id) +
             ", 'nginx'), (" + std::to_string(a.id) + ", 'php'), (" + std::to_string(b.id) +
             ", 'nginx')");
    // SQLite normally enforces foreign keys only on connections that switch them on. The delete
    // therefore goes through the store, whose own connection has to have done so for the cascade
    // to happen.
    ASSERT_TRUE(store.delete_site(a.id));
    EXPECT_EQ(raw.column("SELECT site_id FROM services"),
              (std::vector<std::string>{std::to_string(b.id)}));
}

TEST_F(StoreSites, AColumnOfTheWrongTypeFailsTheRead) {
    const Site a = store.insert_site(new_site("a", 10000, 20000)).value();
    store.insert_site(new_site("b", 10001, 20001)).value();
    RawDb raw(file);
    // A TEXT column keeps a blob as a blob, so the row stays in place with a path of the wrong
    // type.
    raw.exec("UPDATE sites SET path=X'00ff' WHERE id=" + std::to_string(a.id));
    auto one = store.get_site(a.id);
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error().kind, StoreError::Kind::Sqlite);
    // The message must name the offending column, so that the bad value can be found.
    EXPECT_NE(one.error().message().find("path"), std::string::npos) << one.error().message();
    // One unreadable row fails the whole list; b is intact but is not returned on its own.
    EXPECT_FALSE(store.list_sites());
}

TEST_F(StoreSites, BlueprintsAreStoredAsGivenAndListedByName) {
    // Inserted in reverse alphabetical order, so the listing below cannot match merely by
    // following the ids.
    const auto b = store.insert_blueprint("zeta", "8.5.5", "6.9", "[\"akismet\"]", "{\"a\":1}");
    const auto a = store.insert_blueprint("alpha", "8.4.0", "6.8", "[]", "{}");
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    const auto list = store.list_blueprints().value();
    ASSERT_EQ(list.size(), 2u);
    // The JSON fields are compared as plain text, so spacing and key order must come back as they
    // were given.
    EXPECT_EQ(list[0], (vornek::store::Blueprint{*a, "alpha", "8.4.0", "6.8", "[]", "{}"}));
    EXPECT_EQ(list[1],
              (vornek::store::Blueprint{*b, "zeta", "8.5.5", "6.9", "[\"akismet\"]", "{\"a\":1}"}));
    auto dup = store.insert_blueprint("alpha", "1", "2", "[]", "{}");
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().kind, StoreError::Kind::Sqlite);
}

TEST_F(StoreSites, TextsWithQuotesAreDataNotSql) {
    NewSite s = new_site("a", 10000, 20000);
    // Pasted into an SQL string this would end the literal and drop the table. It can come back
    // unchanged only when handled as a value.
    s.name = "x'); DROP TABLE sites; --";
    s.domain = "q\"d.local";
    ASSERT_TRUE(store.insert_site(s));
    ASSERT_TRUE(store.set_site_domain(store.list_sites().value()[0].id, "o'brien.local"));
    EXPECT_EQ(store.list_sites().value()[0].name, s.name);
    EXPECT_TRUE(store.get_site_by_domain("o'brien.local").value());
}

TEST_F(StoreSites, AnEmptyViewIsStoredAsEmptyTextNotNull) {
    const Site site = store.insert_site(new_site("a", 10000, 20000)).value();
    // A default view has no data pointer at all; the NOT NULL columns must still take it.
    ASSERT_TRUE(store.set_site_web_server(site.id, std::string_view{}));
    // sqlite3_bind_text binds NULL when its pointer is null, whatever the length, and a NOT NULL
    // column would then refuse the statement.
    ASSERT_TRUE(store.set_site_database(site.id, std::string_view{}, std::string_view{}));
    const Site now = store.get_site(site.id).value().value();
    EXPECT_EQ(now.web_server, "");
    EXPECT_EQ(now.db_engine, "");
    EXPECT_EQ(now.db_version, "");
    auto id = store.insert_blueprint("empty", std::string_view{}, std::string_view{},
                                     std::string_view{}, std::string_view{});
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_EQ(store.list_blueprints().value()[0].plugins_json, "");
    RawDb raw(file);
    // typeof distinguishes text from NULL and from a blob, which the empty strings read back above
    // do not prove by themselves.
    EXPECT_EQ(raw.one("SELECT typeof(web_server) FROM sites"), "text");
}

// Eight threads share one Store without any lock in the test, and each mixes inserts, updates and
// reads.
TEST_F(StoreSites, OneStoreServesManyThreadsAtOnce) {
    constexpr int kThreads = 8;
    constexpr int kEach = 40;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while threads already run. The rest
        // is shared by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // Unique across all threads: thread 2 at i = 5 gives 85, so site t85 with ports
                // 10085 and 30085. n ends at 319, so the HTTP and HTTPS ranges do not overlap.
                const int n = t * kEach + i;
                auto site = store.insert_site(new_site("t" + std::to_string(n),
                                                       static_cast<std::uint16_t>(10000 + n),
                                                       static_cast<std::uint16_t>(30000 + n)));
                // The chain stops at the first call that fails, so one round adds at most one
                // failure. value_or(false) counts an error from port_in_use() like a wrong answer.
                if (!site || !store.set_site_status(site->id, SiteStatus::Running) ||
                    !store.list_sites() ||
                    !store.port_in_use(static_cast<std::uint16_t>(10000 + n)).value_or(false)) {
                    ++failures;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(store.list_sites().value().size(), static_cast<std::size_t>(kThreads * kEach));
    // The 320 sites were all set to Running, so the reset must change every one; a lost status
    // update would lower the count.
    EXPECT_EQ(store.reset_stale_statuses().value(), kThreads * kEach);
}

TEST_F(StoreSites, AWriterInAnotherProcessDelaysRatherThanFailsAStatement) {
    // Another connection (as another program would) holds the write lock for a moment; the
    // store's busy time-out waits for it instead of failing at once.
    RawDb other(file);
    // IMMEDIATE takes the write lock at BEGIN, so it is certainly held before the store tries its
    // insert.
    other.exec(
        "BEGIN IMMEDIATE; INSERT INTO blueprints (name, php_version, wp_version) VALUES ('x', '1', "
        "'2');");
    // The commit has to come from another thread because insert_site() blocks this one. The 300 ms
    // must stay below the store's busy time-out.
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        other.exec("COMMIT;");
    });
    auto site = store.insert_site(new_site("a", 10000, 20000));
    // Joined before the assertion: a failed ASSERT returns at once, and destroying a thread that
    // is still joinable ends the program.
    release.join();
    ASSERT_TRUE(site) << site.error().message();
    // The row written by the other connection is there too, so its transaction was committed and
    // not pushed aside.
    EXPECT_EQ(store.list_blueprints().value().size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// Free-port search

/// A listener on 127.0.0.1 held for the life of the owner.
class Listener {
  public:
    // Records failure in ok() and does not throw, because a port already in use is an ordinary
    // outcome that one test even probes for.
    explicit Listener(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        // Port and address go into the structure in network byte order.
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // listen() is tried only after a successful bind(), and ok() needs both.
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
              ::listen(fd_, 1) == 0;
    }
    ~Listener() { ::close(fd_); }
    bool ok() const { return ok_; }

  private:
    int fd_ = -1;
    bool ok_ = false;
};

/// A base port for this test process, so parallel test programs search different ranges.
std::uint16_t base_port() {
    // Starts lie 3 apart, from 24000 to 24000 + 1499 * 3 = 28497. Process id 4001 gives 4001 %
    // 1500 = 1001 and so 27003. The offsets the tests add or subtract keep the results well inside
    // the 16-bit range.
    return static_cast<std::uint16_t>(24000 + (::getpid() % 1500) * 3);
}

TEST_F(StoreSites, FindFreePortRangeEnds) {
    struct Case {
        std::uint16_t start;
        std::uint16_t first;  // of the NoFreePort error
    };
    // Both starts lie above the last candidate, 63535. The error repeats the start as given, so
    // its range runs backwards, as in 65535..=63535.
    for (const Case c : {Case{63536, 63536}, Case{65535, 65535}}) {
        auto got = store.find_free_port(c.start);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind, StoreError::Kind::NoFreePort);
        EXPECT_EQ(got.error().message(),
                  fmt::format("no free port found in range {}..=63535", c.first));
    }
    // 63535 is the only candidate from 63535: free, it is the answer; held (by this test or by
    // another program), there is none.
    for (const bool hold : {true, false}) {
        // Declared outside the if so that the listener stays bound while the search below runs.
        std::optional<Listener> held;
        if (hold) held.emplace(63535);
        // With hold off, a temporary listener tests whether another program has the port. It
        // closes at the end of this statement, before the search, and its answer selects the
        // expected outcome.
        const bool bindable = !hold && Listener(63535).ok();
        auto got = store.find_free_port(63535);
        if (bindable) {
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(*got, 63535);
        } else {
            ASSERT_FALSE(got) << *got;
            EXPECT_EQ(got.error().message(), "no free port found in range 63535..=63535");
        }
    }
    // 0 counts as 1: both searches begin at the same port.
    EXPECT_EQ(store.find_free_port(0).value(), store.find_free_port(1).value());
}

TEST_F(StoreSites, FindFreePortSkipsStoredAndHeldPorts) {
    // Four ports in a row from here are used: the first three are blocked, each for a different
    // reason, and the fourth is the answer.
    const std::uint16_t p = base_port();
    store.insert_site(new_site("a", static_cast<std::uint16_t>(p + 1000), p))
        .value();  // https_port p
    store
        .insert_site(
            new_site("b", static_cast<std::uint16_t>(p + 1), static_cast<std::uint16_t>(p + 2000)))
        .value();
    // Lives to the end of the test, so p + 2 is still bound when the search reaches it.
    Listener held(static_cast<std::uint16_t>(p + 2));
    ASSERT_TRUE(held.ok());
    // p is a stored https port, p+1 a stored http port, p+2 held by a program.
    EXPECT_EQ(store.find_free_port(p).value(), p + 3);
}

// Besides its HTTP port h a site uses h + 1000 for PHP, h + 2000 for the database, and h + 3000
// and h + 4000 for mail. A candidate is refused if one of its five ports meets a port of a stored
// site.
TEST_F(StoreSites, FindFreeHttpPortKeepsAllFivePortsClear) {
    const std::uint16_t h = base_port();
    struct Case {
        const char* what;
        std::vector<std::pair<std::uint16_t, std::uint16_t>> sites;  // http, https
        std::uint16_t start;
        std::uint16_t want;
    };
    // Arithmetic on uint16_t yields int, which brace initialisation refuses to narrow, hence the
    // cast.
    auto u = [](int v) { return static_cast<std::uint16_t>(v); };
    // Start h - 2000 would put the database port on h, the stored HTTP port. Start h - 2500 would
    // put a mail port at h - 2500 + 3000 = h + 500, the stored HTTPS port. Stored ports wrap at
    // 65536: 65000 + 3000 = 68000 becomes 2464, so the search moves on to 2465.
    const std::vector<Case> cases = {
        {"own http port", {{h, u(h + 500)}}, h, u(h + 1)},
        {"candidate's db port is a site's http port", {{h, u(h + 500)}}, u(h - 2000), u(h - 1999)},
        {"candidate's http port is a site's db port", {{h, u(h + 500)}}, u(h + 2000), u(h + 2001)},
        {"candidate's mail port is a site's https port",
         {{h, u(h + 500)}},
         u(h - 2500),
         u(h - 2499)},
        {"unrelated offsets pass", {{h, u(h + 500)}}, u(h + 999), u(h + 999)},
        {"a stored site whose ports wrapped", {{65000, 20}}, 2464, 2465},
    };
    for (const auto& c : cases) {
        // A new database for each case, so that the sites of one do not block the candidates of
        // the next.
        TempDir dir;
        Store s = open_ok(dir / "v.sqlite3");
        int n = 0;
        for (auto [http, https] : c.sites)
            s.insert_site(new_site("s" + std::to_string(n++), http, https)).value();
        auto got = s.find_free_http_port(c.start);
        ASSERT_TRUE(got) << c.what << ": " << got.error().message();
        EXPECT_EQ(*got, c.want) << c.what;
    }

    // A program holding a candidate's PHP port rules the candidate out.
    Listener held(u(h + 1000));
    ASSERT_TRUE(held.ok());
    // The fixture's own store has no sites, so the listener is what rules out h. The next
    // candidate needs h + 1001 and passes.
    EXPECT_EQ(store.find_free_http_port(h).value(), h + 1);

    // Past 61535 the mail web port would pass 65535: no candidate is left.
    auto none = store.find_free_http_port(61536);
    ASSERT_FALSE(none);
    // The text keeps 63535 as its upper end, although the last usable start for an HTTP port is
    // 61535.
    EXPECT_EQ(none.error().message(), "no free port found in range 61536..=63535");
}

// A new site's HTTPS port avoids every port a stored site uses, stopped or not, and the new
// site's own five: with the HTTPS search starting where the HTTP one ended, a site must not get
// its database port as its HTTPS port.
TEST_F(StoreSites, FindFreeHttpsPortAvoidsEverySitesServicePorts) {
    const std::uint16_t h = base_port();
    auto u = [](int v) { return static_cast<std::uint16_t>(v); };
    struct Case {
        const char* what;
        std::vector<std::pair<std::uint16_t, std::uint16_t>> sites;  // http, https
        std::uint16_t start;
        // The new site is not stored yet, so the search can learn of its five ports only through
        // this argument.
        std::uint16_t own_http;
        std::uint16_t want;
    };
    const std::uint16_t other = u(h + 300);  // a new site's HTTP port far from the stored ones
    // An HTTPS port has no offsets of its own, so just the candidate itself is compared with the
    // ports in use. With a site on h and h + 1, start h skips both and gives h + 2. In the wrapped
    // case 65000 + 3000 again lands on 2464, while own port 9 keeps the new site's five ports away
    // from there.
    const std::vector<Case> cases = {
        {"its own database port", {}, u(h + 2000), h, u(h + 2001)},
        {"its own HTTP port", {}, h, h, u(h + 1)},
        {"its own PHP port", {}, u(h + 1000), h, u(h + 1001)},
        {"its own Mailpit port", {}, u(h + 4000), h, u(h + 4001)},
        {"a stored site's database port", {{h, u(h + 500)}}, u(h + 2000), other, u(h + 2001)},
        {"a stored site's SMTP port", {{h, u(h + 500)}}, u(h + 3000), other, u(h + 3001)},
        {"a stored site's HTTP and HTTPS ports", {{h, u(h + 1)}}, h, other, u(h + 2)},
        {"a stored site's wrapped ports", {{65000, 20}}, 2464, 9, 2465},
        {"unrelated ports pass", {{h, u(h + 500)}}, u(h + 999), other, u(h + 999)},
    };
    for (const auto& c : cases) {
        TempDir dir;
        Store s = open_ok(dir / "v.sqlite3");
        int n = 0;
        for (auto [http, https] : c.sites)
            s.insert_site(new_site("s" + std::to_string(n++), http, https)).value();
        auto got = s.find_free_https_port(c.start, c.own_http);
        ASSERT_TRUE(got) << c.what << ": " << got.error().message();
        EXPECT_EQ(*got, c.want) << c.what;
    }

    // A port another program holds is skipped too; past the range there is none.
    Listener held(u(h + 2001));
    ASSERT_TRUE(held.ok());
    // h + 2000 is the new site's own database port and h + 2001 is held by the listener, so two
    // different reasons are passed in one search.
    EXPECT_EQ(store.find_free_https_port(u(h + 2000), h).value(), h + 2002);
    auto none = store.find_free_https_port(63536, h);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "no free port found in range 63536..=63535");
}

// Creations at the same moment each get their own ports: the search and the insert are one
// transaction, so none of them meets another's unique index.
TEST_F(StoreSites, InsertingWithFreePortsAtOnceGivesEverySiteItsOwnPorts) {
    const std::uint16_t h = base_port();
    constexpr int kSites = 6;
    // The vector has its full size before the threads start, and each thread writes its own slot,
    // so no lock is needed.
    std::vector<std::optional<std::expected<Site, StoreError>>> got(kSites);
    {
        // A jthread joins when destroyed, so the end of this block waits for all threads before
        // the slots are read.
        std::vector<std::jthread> threads;
        for (int i = 0; i < kSites; ++i) {
            threads.emplace_back([&, i] {
                // The zero ports are placeholders that the range CHECK would refuse, so a stored
                // row shows they were replaced. The HTTPS search starts at h + 5, close to the
                // HTTP candidates, so the two kinds of port compete.
                got[i] = store.insert_site_with_free_ports(new_site("s" + std::to_string(i), 0, 0),
                                                           h, static_cast<std::uint16_t>(h + 5));
            });
        }
    }
    std::set<std::uint16_t> ports;
    for (int i = 0; i < kSites; ++i) {
        // got[i] is an optional around the result: one star reaches the result, whose success is
        // tested here, and two reach the site.
        ASSERT_TRUE(*got[i]) << got[i]->error().message();
        const Site& s = **got[i];
        // insert() reports false for a port already in the set, so a clash within a site or
        // between two sites fails here.
        for (std::uint16_t p : {s.http_port, s.https_port}) EXPECT_TRUE(ports.insert(p).second) << p;
        for (auto offset : vornek::store::kServicePortOffsets)
            EXPECT_TRUE(ports.insert(static_cast<std::uint16_t>(s.http_port + offset)).second);
    }
    EXPECT_EQ(store.list_sites().value().size(), static_cast<std::size_t>(kSites));

    // A taken name or domain is said as such and leaves nothing behind.
    NewSite same_domain = new_site("other", 0, 0);
    same_domain.domain = "s0.local";
    NewSite same_name = new_site("s1", 0, 0);
    same_name.domain = "another.local";
    // Both names for the search start at h, which is now taken; the search moves on, so the error
    // comes from the repeated name or domain and not from the ports.
    for (const auto& [site, column] :
         {std::pair{same_name, "name"}, std::pair{same_domain, "domain"}}) {
        auto refused = store.insert_site_with_free_ports(site, h, h);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().unique_column(), column);
    }
    EXPECT_EQ(store.list_sites().value().size(), static_cast<std::size_t>(kSites));
    // 61536 + 4000 = 65536 is past the last port, so the search fails and the insert is not
    // reached: the error is NoFreePort and not one from SQLite.
    auto none = store.insert_site_with_free_ports(new_site("late", 0, 0), 61536, 61536);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind, StoreError::Kind::NoFreePort);
}

}  // namespace
