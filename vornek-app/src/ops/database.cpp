/*
 * Moves a site's database to another engine or version by dumping it, starting the new server on
 * an empty data directory and restoring the dump there, and also serves the engine and version
 * choices. change_database drives the move: it checks its input, fetches the runtime, exports
 * while the old server runs, stops that server, writes an intent record, renames db/ aside,
 * updates the store, then starts and fills the new server. Before the old server stops, a failure
 * only returns the site to its earlier run state; after that, failures go through
 * rollback_database_move until the restore succeeds. The intent record spans the time the old data
 * sits outside db/, so that start-up recovery can undo a move that was cut short.
 */
#include "vornek/app/ops/database.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "vornek/app/access/site_access.hpp"
#include "vornek/app/ops/intent.hpp"
#include "vornek/app/ops/lifecycle.hpp"
#include "vornek/app/ops/runtimes.hpp"
#include "vornek/app/ops/site_views.hpp"
#include "vornek/app/state/app_state.hpp"
#include "vornek/app/state/progress.hpp"
#include "vornek/core/files.hpp"
#include "vornek/core/log.hpp"
#include "vornek/core/text.hpp"
#include "vornek/runtime/install.hpp"
#include "vornek/runtime/version_lists.hpp"
#include "vornek/services/site_services.hpp"
#include "vornek/services/specs.hpp"

namespace vornek::app::ops {

namespace fs = std::filesystem;
using supervisor::platform::SpawnOptions;

namespace {

constexpr std::string_view kLogTarget = "vornek_app::ops";
// A dump or restore of a large site takes long; one that hangs must still end.
constexpr auto kToolTimeout = std::chrono::hours(2);

using core::trim_ascii_space;

// Turns an errno value into its message text. Callers pass errno straight after the failing call,
// before anything else can overwrite it.
std::string system_text(int err) {
    return std::error_code(err, std::generic_category()).message();
}

// Flattens the store's two failure levels into one: a store error keeps its own text, and an empty
// result becomes not-found. removed_text picks the wording for reloads in the middle of an
// operation, where the id was found earlier and a missing row means the site has since been
// removed.
std::expected<store::Site, CmdError> load(const AppState& state, std::int64_t id,
                                          bool removed_text) {
    auto site = state.store.get_site(id);
    if (!site) return std::unexpected(CmdError::from_store_error(site.error()));
    if (!*site) {
        return std::unexpected(CmdError::not_found(
            removed_text ? fmt::format("site {} was removed", id) : fmt::format("site {}", id)));
    }
    return std::move(**site);
}

// The variable is set for the spawned tool alone, and only when the runtime names a library path;
// otherwise the options are left as they were.
void add_library_path(SpawnOptions& options, const services::SiteRuntimes& runtimes) {
    if (runtimes.db_lib_path) options.env.emplace_back("LD_LIBRARY_PATH", *runtimes.db_lib_path);
}

// Writes the dump under a private temporary name in its folder and renames it into place: the
// file holds every row of the site, so it is readable by its owner only, and a dump that fails
// half-way never replaces a good one.
std::expected<void, CmdError> write_private(const fs::path& path, std::string_view bytes) {
    std::error_code ec;
    const fs::path dir = path.parent_path();
    // Only the levels above the dump folder are made here; for a dump in db-export/ that is the
    // site folder. The last level is left to mkdir below, which sets its mode at creation and does
    // not accept a link as a new folder.
    fs::create_directories(dir.parent_path(), ec);
    if (ec) return std::unexpected(CmdError::service(fmt::format("io: {}", ec.message())));
    // The folder is made private before the rows go in; a link standing there would carry both
    // the mode change and the dump to wherever it leads, so it is refused, never followed.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(
            CmdError::service(fmt::format("io: {}: {}", dir.string(), system_text(errno))));
    // mkdir also reports EEXIST for a link or a plain file, so what stands there still has to be
    // looked at. lstat describes the entry itself, where stat would describe a link's target and
    // the link test below could never match.
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0)
        return std::unexpected(
            CmdError::service(fmt::format("io: {}: {}", dir.string(), system_text(errno))));
    if (S_ISLNK(st.st_mode)) {
        return std::unexpected(CmdError::service(fmt::format(
            "io: {} is a link, not a folder of its own; remove it and try again", dir.string())));
    }
    if (!S_ISDIR(st.st_mode))
        return std::unexpected(
            CmdError::service(fmt::format("io: {}: {}", dir.string(), system_text(ENOTDIR))));
    ::chmod(dir.c_str(), 0700);
    // replace_file hands back an errno value on failure and nothing on success, so a filled result
    // is the error branch.
    if (auto written = core::replace_file(path, bytes, 0600)) {
        return std::unexpected(
            CmdError::service(fmt::format("io: {}", system_text(written.value()))));
    }
    return {};
}

}  // namespace

// The first string of each entry is the id that parse_db_engine accepts and the store keeps. A
// further engine also needs a branch there, in db_engine_display_name, in list_db_versions and in
// the choice of runtime kind in change_database.
std::vector<DbEngineOption> db_engine_choices() {
    return {
        DbEngineOption{"mariadb", "MariaDB", true,
                       "What WordPress hosting most often runs. The default."},
        DbEngineOption{"mysql", "MySQL", true,
                       "Oracle MySQL, for matching a production host that runs it."},
    };
}

// Expects the normalised lower-case id: "MySQL" would not match and would come back as MariaDB, as
// does every other text.
std::string_view db_engine_display_name(std::string_view engine) {
    return engine == "mysql" ? "MySQL" : "MariaDB";
}

// Trims, lower-cases ASCII letters and then matches, so " MySQL " gives "mysql". Blank input means
// the default, "mariadb". The result is the form that the later comparisons with "mysql" and with
// the stored engine rely on.
std::expected<std::string, CmdError> parse_db_engine(std::string_view text) {
    std::string engine(trim_ascii_space(text));
    for (char& c : engine) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (engine.empty()) return std::string("mariadb");
    if (engine == "mariadb" || engine == "mysql") return engine;
    return std::unexpected(
        CmdError::validation(fmt::format("{} is not a database engine Vornek can run", engine)));
}

// Accepts digits and exactly two dots after trimming: "11.4.2" passes, "11.4" has one dot too few,
// and "11.4.2-rc" fails on the hyphen. Once stored, the text becomes part of folder and file names
// on the next move, such as db.mariadb-11.4.2.bak, so a slash must not get through either.
std::expected<std::string, CmdError> parse_db_version(std::string_view text) {
    const std::string version(trim_ascii_space(text));
    int dots = 0;
    bool ok = true;
    for (char c : version) {
        if (c == '.') {
            ++dots;
        } else if (c < '0' || c > '9') {
            ok = false;
        }
    }
    if (!ok || dots != 2)
        return std::unexpected(CmdError::validation(fmt::format("{} is not a version", version)));
    return version;
}

// Builds the export command without running it. --databases makes the dump carry its own CREATE
// DATABASE and USE statements, which is why db_restore_command names no database.
// --single-transaction reads transactional tables from one consistent snapshot without locking
// them for the length of the dump. Stdout is piped because it is the dump itself, and stderr
// because it becomes the error text.
SpawnOptions db_dump_command(const services::SiteServiceConfig& config,
                             const services::SiteRuntimes& runtimes) {
    SpawnOptions options;
    options.program = runtimes.db_dump;
    // The connection arguments (the root option file first, so no password is ever on argv)
    // come before the tool's own.
    options.args = {"--user=root", "--add-drop-table", "--single-transaction", "--databases",
                    config.db_name};
    services::db_client_args(config, options.args);
    options.stdout_mode = supervisor::platform::OutputMode::Pipe;
    options.stderr_mode = supervisor::platform::OutputMode::Pipe;
    add_library_path(options, runtimes);
    return options;
}

// The dump is taken by value and moved into the stdin bytes, so a caller that moves its string in
// avoids a second copy of a possibly large text. The client's normal output is dropped; stderr is
// kept for the failure message.
SpawnOptions db_restore_command(const services::SiteServiceConfig& config,
                                const services::SiteRuntimes& runtimes, std::string dump) {
    SpawnOptions options;
    options.program = runtimes.db_client;
    options.args = {"--user=root"};
    services::db_client_args(config, options.args);
    options.stdin_mode = supervisor::platform::StdinMode::Bytes;
    options.stdin_bytes = std::move(dump);
    options.stdout_mode = supervisor::platform::OutputMode::Null;
    options.stderr_mode = supervisor::platform::OutputMode::Pipe;
    add_library_path(options, runtimes);
    return options;
}

// Tries the rename up to five times, waiting longer after each failure: with a pause of 100 ms the
// waits are 100, 200, 300, 400 and 500 ms, so giving up takes about 1.5 seconds. The error reports
// the reason of the last try. Both paths must be on one filesystem, since a rename cannot cross to
// another.
std::expected<void, CmdError> set_aside_data_dir(const fs::path& from, const fs::path& to,
                                                 std::chrono::milliseconds pause) {
    std::error_code ec;
    for (int attempt = 1; attempt <= 5; ++attempt) {
        fs::rename(from, to, ec);
        if (!ec) return {};
        std::this_thread::sleep_for(pause * attempt);
    }
    return std::unexpected(CmdError::internal(
        fmt::format("could not set the old data directory aside: {}", ec.message())));
}

// Undoes a move in the reverse order and returns the error to show the user. moved_or_absent tells
// whose data is in db/: true means the old data was renamed away or never existed, so whatever is
// there now came from the new server and may be deleted; false means db/ still holds the old data
// and must be left alone. new_config is filled only once a start of the new server has been
// attempted.
CmdError rollback_database_move(AppState& state, const CmdError& error, const store::Site& old_site,
                                const fs::path& data_dir, const fs::path& aside,
                                std::string_view label,
                                const std::optional<services::SiteServiceConfig>& new_config,
                                bool was_running, bool moved_or_absent) {
    log::warn(kLogTarget, "database move failed; putting the site back",
              {log::field("site", old_site.name), log::field("error", error.text())});
    // The new server has to stop before its data directory is deleted and the old one takes its
    // place; otherwise it would go on using files under db/.
    if (new_config) services::stop_site_services(*new_config, state.supervisor);
    std::string data_note;
    if (moved_or_absent) {
        std::error_code ec;
        (void)runtime::remove_tree(data_dir);
        // The set-aside folder is missing when the site had no db/ to begin with; then removing
        // the new server's folder is all there is to undo.
        if (fs::exists(fs::symlink_status(aside, ec))) {
            fs::rename(aside, data_dir, ec);
            // The old data is never lost, but the user must know where it is when it could not
            // go back.
            if (ec)
                data_note = fmt::format(" Its data could not be moved back and is kept at {} ({}).",
                                        aside.string(), ec.message());
        }
    }
    if (auto put =
            state.store.set_site_database(old_site.id, old_site.db_engine, old_site.db_version);
        !put) {
        return CmdError::internal(fmt::format(
            "{}; and the site's record could not be put back to {} {} ({}), so what the app shows "
            "no longer matches "
            "what is on disk",
            error.text(), old_site.db_engine, old_site.db_version, put.error().message()));
    }
    // The old server can start only now, with the old data back under db/. The configuration is
    // built from old_site, the copy read before the move, so it describes the old engine. If the
    // start fails, the site is marked as Error rather than Running.
    if (was_running) {
        const auto config = site_service_config(state, old_site);
        const bool started = services::start_site_services(config, state.supervisor,
                                                           resolve_site_runtimes(state, old_site))
                                 .has_value();
        (void)state.store.set_site_status(
            old_site.id, started ? store::SiteStatus::Running : store::SiteStatus::Error);
    } else {
        (void)state.store.set_site_status(old_site.id, store::SiteStatus::Stopped);
    }
    if (!data_note.empty()) {
        return CmdError::service(
            fmt::format("the move to {} failed, so the site was left on {} {}.{} ({})", label,
                        old_site.db_engine, old_site.db_version, data_note, error.text()));
    }
    return CmdError::service(fmt::format(
        "the move to {} failed, so the site was left on {} {}. Its data was not touched. ({})",
        label, old_site.db_engine, old_site.db_version, error.text()));
}

// Returns the refreshed site view, or the error that stopped the move. The order of steps is what
// protects the data: the old folder is renamed, not deleted, and it is removed only after the new
// server has accepted the whole dump.
std::expected<SiteView, CmdError> change_database(AppState& state, std::int64_t id,
                                                  std::string_view engine_text,
                                                  std::string_view version_text) {
    auto site = load(state, id, false);
    if (!site) return std::unexpected(site.error());
    auto engine = parse_db_engine(engine_text);
    if (!engine) return std::unexpected(engine.error());
    auto version = parse_db_version(version_text);
    if (!version) return std::unexpected(version.error());
    // Asking for the engine and version already in use ends here, before any download, start or
    // export. Both sides are in normalised form, so "MariaDB" also matches a stored "mariadb".
    if (*engine == site->db_engine && *version == site->db_version)
        return site_view(state, *site);

    auto site_dir = state.paths.site_dir(site->name);
    if (!site_dir) return std::unexpected(CmdError::internal(site_dir.error().message()));
    const fs::path data_dir = *site_dir / "db";
    // The name carries the old engine and version: leaving MariaDB 11.4.2 gives
    // db.mariadb-11.4.2.bak. It lies beside db/ in the site folder, so setting the data aside is a
    // plain rename with no copying.
    const fs::path aside =
        *site_dir / fmt::format("db.{}-{}.bak", site->db_engine, site->db_version);
    const fs::path dump_file =
        *site_dir / "db-export" / fmt::format("{}-{}.sql", site->db_engine, site->db_version);
    // A set-aside folder left by an earlier move whose rollback could not finish may be the only
    // copy of the site's data; it is never removed to make room.
    std::error_code ec;
    if (fs::exists(fs::symlink_status(aside, ec))) {
        return std::unexpected(
            CmdError::conflict(fmt::format("{} is left from an earlier database move and may hold "
                                           "this site's data; move it somewhere safe before "
                                           "changing the database again",
                                           aside.string())));
    }

    const std::string label = fmt::format("{} {}", db_engine_display_name(*engine), *version);
    report_step(state, "Moving to", label);
    const auto kind =
        *engine == "mysql" ? runtime::RuntimeKind::MySql : runtime::RuntimeKind::MariaDb;
    // The new runtime is made ready before the site is started or stopped, so a failed download
    // leaves the site exactly as it was.
    if (auto ready = ensure_runtime_with_progress(state, kind, *version); !ready)
        return std::unexpected(ready.error());

    // Remembered before the start below, because the dump needs a live server even when the site
    // was stopped. Every later exit uses this value to decide whether the site ends up running or
    // stopped.
    const bool was_running = site->status == store::SiteStatus::Running;
    if (!was_running) {
        if (auto started = start_site(state, id); !started) return std::unexpected(started.error());
    }
    // A failed dump changes nothing, so a site that was stopped is stopped again.
    auto leave_as_it_was = [&](CmdError e) -> std::unexpected<CmdError> {
        if (!was_running) (void)stop_site(state, id);
        return std::unexpected(std::move(e));
    };

    // Both values are taken from the site as it was read before the move, so they keep describing
    // the old server after the store is changed.
    const auto old_runtimes = resolve_site_runtimes(state, *site);
    const auto old_config = site_service_config(state, *site);
    emit_progress(state, ProgressEvent{"Exporting the database from",
                                       fmt::format("{} {}", site->db_engine, site->db_version),
                                       std::nullopt, false});
    auto dumped =
        supervisor::platform::run(db_dump_command(old_config, old_runtimes), kToolTimeout);
    if (!dumped)
        return leave_as_it_was(
            CmdError::service(fmt::format("database dump: {}", dumped.error().message())));
    if (!dumped->status.success()) {
        return leave_as_it_was(CmdError::service(
            fmt::format("dumping {} failed: {}", site->db_name,
                        trim_ascii_space(core::decode_utf8_lossy(dumped->stderr_bytes)))));
    }
    // A tool can exit with success and still write nothing. Going on would restore an empty dump
    // and then delete the old data, so this counts as a failure.
    if (dumped->stdout_bytes.empty()) {
        return leave_as_it_was(
            CmdError::service(fmt::format("dumping {} produced nothing", site->db_name)));
    }
    if (auto written = write_private(dump_file, dumped->stdout_bytes); !written)
        return leave_as_it_was(written.error());
    dumped->stdout_bytes.clear();

    // The server must be down before its data directory is renamed, so that its files are complete
    // and no longer being written to.
    services::stop_site_services(old_config, state.supervisor);

    // From here the old data lives outside db/ until the restore is through; should the program
    // die meanwhile, the next start puts it back from this record.
    Intent intent;
    intent.kind = Intent::Kind::DatabaseMove;
    intent.old_engine = site->db_engine;
    intent.old_version = site->db_version;
    intent.new_engine = *engine;
    intent.new_version = *version;
    // Only the file name is recorded; recover_database_move joins it to the site folder again.
    intent.set_aside = aside.filename().string();
    // The record has to exist before the rename. If the program dies between the two, recovery
    // finds no set-aside folder, leaves db/ in place and only resets the stored engine, version
    // and status.
    if (auto recorded = write_intent(*site_dir, intent); !recorded) {
        return std::unexpected(rollback_database_move(state, recorded.error(), *site, data_dir,
                                                      aside, label, std::nullopt, was_running,
                                                      false));
    }
    bool moved_or_absent = true;
    // A site without a db/ folder has nothing to set aside, and the move goes on with
    // moved_or_absent still true. When the rename fails, false is passed instead, because db/ then
    // still holds the old data.
    if (fs::exists(fs::symlink_status(data_dir, ec))) {
        if (auto moved = set_aside_data_dir(data_dir, aside); !moved) {
            CmdError e = rollback_database_move(state, moved.error(), *site, data_dir, aside,
                                                label, std::nullopt, was_running, false);
            remove_intent(*site_dir);
            return std::unexpected(std::move(e));
        }
    }
    reached_step(state, "database.set_aside");
    // Shared by the failures after the old data has been set aside. The record is removed only
    // after the rollback has run, so a crash in the middle of it can still be recovered at the
    // next start.
    auto rollback = [&](const CmdError& e, std::optional<services::SiteServiceConfig> new_config) {
        CmdError rolled = rollback_database_move(state, e, *site, data_dir, aside, label,
                                                 new_config, was_running, moved_or_absent);
        remove_intent(*site_dir);
        return std::unexpected(std::move(rolled));
    };
    if (auto set = state.store.set_site_database(id, *engine, *version); !set) {
        return rollback(CmdError::from_store_error(set.error()), std::nullopt);
    }
    // Read again so that the runtimes and the configuration below are worked out for the new
    // engine and version; the earlier copy still names the old ones, which the rollback needs.
    auto moved_site = load(state, id, true);
    if (!moved_site) return rollback(moved_site.error(), std::nullopt);

    const auto new_runtimes = resolve_site_runtimes(state, *moved_site);
    const auto new_config = site_service_config(state, *moved_site);
    report_step(state, "Preparing a fresh data directory for", label);
    if (auto started = services::start_site_services(new_config, state.supervisor, new_runtimes);
        !started) {
        // From this point new_config is passed along, since even a failed start may have left
        // processes for the rollback to stop.
        return rollback(CmdError::from_services_error(started.error()), new_config);
    }
    reached_step(state, "database.new_started");

    report_step(state, "Importing the database into", label);
    std::string dump;
    {
        // The import reads the file back from disk, so what is restored is the same copy that
        // stays in db-export/. Binary mode keeps the bytes unchanged, and the inner scope closes
        // the file before the restore begins.
        std::ifstream in(dump_file, std::ios::binary);
        if (!in)
            return rollback(CmdError::service(fmt::format("io: {}", system_text(errno))),
                            new_config);
        std::ostringstream buffer;
        buffer << in.rdbuf();
        dump = std::move(buffer).str();
    }
    auto restored = supervisor::platform::run(
        db_restore_command(new_config, new_runtimes, std::move(dump)), kToolTimeout);
    if (!restored)
        return rollback(
            CmdError::service(fmt::format("database restore: {}", restored.error().message())),
            new_config);
    if (!restored->status.success()) {
        return rollback(CmdError::service(fmt::format(
                            "restoring {} failed: {}", site->db_name,
                            trim_ascii_space(core::decode_utf8_lossy(restored->stderr_bytes)))),
                        new_config);
    }

    // The record goes first: a set-aside folder without it is only left over, never put back
    // over the restored data.
    remove_intent(*site_dir);
    (void)runtime::remove_tree(aside);
    // The new server is up at this point whatever the state before, so Running is stored first; a
    // site that was stopped earlier is then taken down through stop_site. The old data is already
    // gone, so errors from here on are returned without a rollback.
    if (auto set = state.store.set_site_status(id, store::SiteStatus::Running); !set) {
        return std::unexpected(CmdError::from_store_error(set.error()));
    }
    std::vector<std::string> warnings;
    if (was_running) {
        auto fresh = load(state, id, true);
        if (!fresh) return std::unexpected(fresh.error());
        auto access = access::ensure_site_access(state, *fresh);
        warnings.insert(warnings.end(), access.begin(), access.end());
    } else {
        (void)stop_site(state, id);
    }
    // The status may have changed since the last read, so the view is built from a fresh one.
    auto fresh = load(state, id, true);
    if (!fresh) return std::unexpected(fresh.error());
    report_done(state, "Now running", label);
    SiteView view = site_view(state, *fresh);
    view.warnings = std::move(warnings);
    return view;
}

std::expected<std::vector<std::string>, CmdError> list_db_versions(const AppState& state,
                                                                   std::string_view engine) {
    // Compares with "mysql" ignoring ASCII case, without trimming or validating. The length test
    // comes first and the loop stops at the first mismatch: "MySQL" matches, while "postgres" has
    // eight characters and skips the loop. Any text that is not MySQL gets the MariaDB list.
    bool mysql = engine.size() == 5;
    for (std::size_t i = 0; mysql && i < 5; ++i) {
        char c = engine[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        mysql = c == "mysql"[i];
    }
    const auto platform = runtime::host_platform();
    auto versions = mysql ? runtime::fetch_mysql_versions(platform, state.paths.cache_dir,
                                                          std::chrono::seconds(86400))
                          : runtime::fetch_mariadb_versions(platform, state.paths.cache_dir,
                                                            std::chrono::seconds(86400));
    if (!versions) return std::unexpected(CmdError::from_runtime_error(versions.error()));
    return std::move(*versions);
}

}  // namespace vornek::app::ops
