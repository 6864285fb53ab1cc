// The command table: every command the page may call, with how it runs and its body. Each body
// reads its arguments in the order listed for the command and calls the operation of the same
// name; a newcomer finds the operation by the command's name.

#include <fmt/format.h>

#include "vornek/app/access/site_access.hpp"
#include "vornek/app/access/trust.hpp"
#include "vornek/app/commands/dispatch.hpp"
#include "vornek/app/ops/blueprints.hpp"
#include "vornek/app/ops/changes.hpp"
#include "vornek/app/ops/create.hpp"
#include "vornek/app/ops/database.hpp"
#include "vornek/app/ops/lifecycle.hpp"
#include "vornek/app/ops/login.hpp"
#include "vornek/app/ops/moves.hpp"
#include "vornek/app/ops/open.hpp"
#include "vornek/app/ops/site_views.hpp"
#include "vornek/app/ops/tools.hpp"
#include "vornek/app/ops/wordpress.hpp"
#include "vornek/app/ops/wp_version.hpp"

namespace vornek::app {

namespace {
using C = const CommandContext&;
using A = const CommandArgs&;

// The answer of a changing command that found its site busy: the site's name and what is
// still running on it.
CmdError busy(const AppState& state, std::int64_t id, const std::string& running) {
    // Stands in when the lookup fails or finds no row: id 12 is then called "site 12", and the
    // conflict is reported all the same.
    std::string name = fmt::format("site {}", id);
    if (auto site = state.store.get_site(id); site && *site) name = (*site)->name;
    return CmdError::conflict(fmt::format(
        "{} is busy: {} is still running; try again once it has finished", name, running));
}

// Runs a command that changes site id or its servers while holding that site's guard, so it
// never interleaves with another such command on the same site. Arguments are read before.
template <typename Run>
Outcome guarded(C c, std::int64_t id, std::string_view operation, Run&& run) {
    // attempt is a local, so the hold lasts until run has returned. A site already held gets a
    // conflict and run is not called. operation is a noun phrase because it has to fit the
    // sentence in busy, as in "shop is busy: a clone is still running".
    auto attempt = c.state->guards.try_hold(id, std::string(operation));
    if (!attempt.held) return std::unexpected(busy(*c.state, id, attempt.running));
    return run();
}

// Reading the user list or signing in starts a stopped site, and only then changes it. run
// gets whether it may start the site: only with the guard held.
template <typename Run>
Outcome guarded_when_stopped(C c, std::int64_t id, std::string_view operation, Run&& run) {
    // The status is read without the guard, so it is a snapshot: the site may be stopped before
    // run(false) gets to it. The false tells the operation not to start it outside the guard.
    auto site = c.state->store.get_site(id);
    // A store error or an unknown id counts as not running, so it takes the guarded path and is
    // left to the operation to deal with.
    const bool running = site && *site && (*site)->status == store::SiteStatus::Running;
    if (running) return run(false);
    return guarded(c, id, operation, [&] { return run(true); });
}

// A site's view carries, once, what start-up undid for it after a crash.
std::expected<SiteView, CmdError> with_notes(C c, std::expected<SiteView, CmdError> view) {
    // An error leaves the notes untaken, so they wait for a later view that succeeds.
    if (!view) return view;
    auto notes = c.state->guards.take_notes(view->id);
    // Put in front of the view's own warnings: notes [a] and warnings [b, c] give [a, b, c].
    view->warnings.insert(view->warnings.begin(), notes.begin(), notes.end());
    return view;
}

// The same for a list: each site gets the notes taken under its own id, and an error takes none.
// Notes that went out with the list do not come again with a later view of that site.
std::expected<std::vector<SiteView>, CmdError> with_notes(
    C c, std::expected<std::vector<SiteView>, CmdError> views) {
    if (!views) return views;
    for (auto& view : *views) {
        auto notes = c.state->guards.take_notes(view.id);
        view.warnings.insert(view.warnings.begin(), notes.begin(), notes.end());
    }
    return views;
}
}  // namespace

const std::vector<CommandEntry>& command_table() {
    // Built on the first call and constant afterwards, as find_command keeps pointers into it.
    // Adding a row is enough to make a command callable. open_url at the end is the one Inline row
    // and runs within the handler's call; the other rows run as tasks.
    static const std::vector<CommandEntry> table = {
        {"list_sites", RunMode::Async,
         [](C c, A) { return answer(with_notes(c, ops::load_site_views(*c.state))); }},
        {"open_folder", RunMode::Async,
         [](C c, A a) { return answer(ops::open_folder(*c.state, *c.opener, a.site_id("id"))); }},
        {"open_shell", RunMode::Async,
         [](C c, A a) { return answer(ops::open_shell(*c.state, a.site_id("id"))); }},
        {"list_blueprints", RunMode::Async,
         [](C c, A) { return answer(ops::list_blueprints(*c.state)); }},
        {"create_blueprint", RunMode::Async,
         [](C c, A a) {
             // Read into locals, one statement each, because C++ does not fix the order in which
             // function arguments are evaluated; this way the first bad argument in the listed
             // order is the one reported.
             auto name = a.text("name");
             auto php = a.text("phpVersion");
             auto wp = a.text("wpVersion");
             return answer(ops::create_blueprint(*c.state, name, php, wp));
         }},
        {"list_wp_versions", RunMode::Async,
         [](C c, A) { return answer(ops::list_wp_versions(*c.state)); }},
        {"site_access", RunMode::Async,
         [](C c, A a) { return answer(access::site_access(*c.state, a.site_id("id"))); }},
        {"fix_site_access", RunMode::Async,
         [](C c, A a) { return answer(access::fix_site_access(*c.state, a.site_id("id"))); }},
        {"trust_ssl", RunMode::Async,
         [](C c, A) {
             // trust_ssl hands back its problems as plain texts with no error case, so the command
             // answers with success even when there are some; the caller has to look at the list
             // itself.
             std::vector<std::string> problems = access::trust_ssl(*c.state);
             return answer(std::expected<std::vector<std::string>, CmdError>(std::move(problems)));
         }},
        {"create_site", RunMode::Async,
         [](C c, A a) { return answer(ops::create_site(*c.state, a.create_opts("opts"))); }},
        {"start_site", RunMode::Async,
         [](C c, A a) {
             // Read outside guarded, so a bad id is answered without the site ever being held.
             auto id = a.site_id("id");
             return guarded(c, id, "a start", [&] {
                 return answer(with_notes(c, ops::start_site(*c.state, id)));
             });
         }},
        {"stop_site", RunMode::Async,
         [](C c, A a) {
             auto id = a.site_id("id");
             return guarded(c, id, "a stop", [&] {
                 return answer(with_notes(c, ops::stop_site(*c.state, id)));
             });
         }},
        {"delete_site", RunMode::Async,
         [](C c, A a) {
             auto id = a.site_id("id");
             return guarded(c, id, "a deletion",
                            [&] { return answer(ops::delete_site(*c.state, id)); });
         }},
        {"export_site", RunMode::Async,
         [](C c, A a) {
             auto id = a.site_id("id");
             auto dest = a.text("dest");
             return guarded(c, id, "an export", [&] {
                 // The path has to become text, so the result is wrapped anew in an expected of
                 // std::string and the error is carried over by hand.
                 auto written = ops::export_site(*c.state, id, dest);
                 if (!written)
                     return answer(
                         std::expected<std::string, CmdError>(std::unexpected(written.error())));
                 // A path may hold bytes that are not UTF-8, and the strict dump in run_command
                 // would then answer a finished export with an error. The text returned can
                 // therefore differ from the name on disk.
                 return answer(std::expected<std::string, CmdError>(
                     core::decode_utf8_lossy(written->string())));
             });
         }},
        {"import_site", RunMode::Async,
         [](C c, A a) {
             // No guard here: the arguments give an archive and a name, not the id of an existing
             // site that could be held.
             auto zip = a.text("zip");
             auto name = a.text("name");
             return answer(ops::import_site_from(*c.state, zip, name));
         }},
        {"clone_site", RunMode::Async,
         [](C c, A a) {
             // The id held is that of the source, so no other guarded command can change or delete
             // it while it is being copied. The name for the copy comes under newName, not name.
             auto id = a.site_id("id");
             auto name = a.text("newName");
             return guarded(c, id, "a clone",
                            [&] { return answer(ops::clone_site(*c.state, id, name)); });
         }},
        {"change_database", RunMode::Async,
         [](C c, A a) {
             auto id = a.site_id("id");
             auto engine = a.text("engine");
             auto version = a.text("version");
             return guarded(c, id, "a database change", [&] {
                 return answer(with_notes(c, ops::change_database(*c.state, id, engine, version)));
             });
         }},
        {"list_db_engines", RunMode::Async,
         [](C, A) {
             // db_engine_choices returns a bare list; the expected around it gives answer() the
             // same shape as the other results. Neither the context nor the arguments are used.
             return answer(
                 std::expected<std::vector<DbEngineOption>, CmdError>(ops::db_engine_choices()));
         }},
        {"list_db_versions", RunMode::Async,
         [](C c, A a) { return answer(ops::list_db_versions(*c.state, a.text("engine"))); }},
        {"list_admin_users", RunMode::Async,
         [](C c, A a) {
             auto id = a.site_id("id");
             return guarded_when_stopped(c, id, "a start for the administrator list",
                                         [&](bool may_start) {
                                             // may_start is true only on the path that holds the
                                             // guard, so it has to be passed on as it is and not
                                             // replaced by a constant.
                                             return answer(ops::list_admin_users(*c.state, id, may_start));
                                         });
         }},
        {"wp_admin_login", RunMode::Async,
         [](C c, A a) {
             auto id = a.site_id("id");
             auto user = a.optional_text("user");
             return guarded_when_stopped(c, id, "a start for the administrator login",
                                         [&](bool may_start) {
                                             return answer(ops::wp_admin_login(*c.state, id, user, may_start));
                                         });
         }},
        {"change_php_version", RunMode::Async,
         [](C c, A a) {
             auto id = a.site_id("id");
             auto version = a.text("version");
             return guarded(c, id, "a PHP version change", [&] {
                 return answer(with_notes(c, ops::change_php_version(*c.state, id, version)));
             });
         }},
        {"list_php_versions", RunMode::Async,
         [](C c, A) { return answer(ops::list_php_versions(*c.state)); }},
        {"set_site_https", RunMode::Async,
         [](C c, A a) {
             auto id = a.site_id("id");
             auto on = a.flag("on");
             return guarded(c, id, "an HTTPS change", [&] {
                 return answer(with_notes(c, ops::set_site_https(*c.state, id, on)));
             });
         }},
        {"change_domain", RunMode::Async,
         [](C c, A a) {
             auto id = a.site_id("id");
             auto domain = a.text("domain");
             // The guard goes by site, not by operation: a domain change is refused while an HTTPS
             // change runs on the same site, but not while one runs on another.
             return guarded(c, id, "a domain change", [&] {
                 return answer(with_notes(c, ops::change_domain(*c.state, id, domain)));
             });
         }},
        {"change_web_server", RunMode::Async,
         [](C c, A a) {
             auto id = a.site_id("id");
             auto server = a.text("server");
             return guarded(c, id, "a web-server change", [&] {
                 return answer(with_notes(c, ops::change_web_server(*c.state, id, server)));
             });
         }},
        {"list_web_servers", RunMode::Async,
         [](C c, A) {
             return answer(std::expected<std::vector<WebServerOption>, CmdError>(ops::web_server_choices(*c.state)));
         }},
        {"change_wp_version", RunMode::Async,
         [](C c, A a) {
             auto id = a.site_id("id");
             auto version = a.text("version");
             return guarded(c, id, "a WordPress version change", [&] {
                 return answer(with_notes(c, ops::change_wp_version(*c.state, id, version)));
             });
         }},
        {"open_mailpit", RunMode::Async,
         [](C c, A a) {
             auto id = a.site_id("id");
             // The guard covers the call to open_mailpit, not the time the mail catcher runs
             // afterwards. stop_mailpit takes the same site's guard, so the two calls cannot
             // overlap.
             return guarded(c, id, "the mail catcher's start",
                            [&] { return answer(ops::open_mailpit(*c.state, id)); });
         }},
        {"stop_mailpit", RunMode::Async,
         [](C c, A a) {
             auto id = a.site_id("id");
             return guarded(c, id, "the mail catcher's stop",
                            [&] { return answer(ops::stop_mailpit(*c.state, id)); });
         }},
        {"enable_adminer", RunMode::Async,
         [](C c, A a) {
             // The key is siteId here, whereas the other commands that take a site read id.
             auto id = a.site_id("siteId");
             return guarded(c, id, "the database browser's set-up",
                            [&] { return answer(ops::enable_adminer(*c.state, id)); });
         }},
        {"set_xdebug", RunMode::Async,
         [](C c, A a) {
             auto id = a.site_id("id");
             auto on = a.flag("on");
             // The operation is apply_xdebug, not one named after the command; import_site,
             // list_db_engines and list_web_servers also call operations whose names differ from
             // their own.
             return guarded(c, id, "an Xdebug change",
                            [&] { return answer(ops::apply_xdebug(*c.state, id, on)); });
         }},
        {"open_url", RunMode::Inline,
         [](C c, A a) { return answer(ops::open_url(*c.opener, a.text("url"))); }},
    };
    return table;
}

}  // namespace vornek::app
