// The command table: every command the page may call, with how it runs and its body. Each body
// reads its arguments in the order listed for the command and calls the operation of the same
// name; a newcomer finds the operation by the command's name.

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
}  // namespace

const std::vector<CommandEntry>& command_table() {
    static const std::vector<CommandEntry> table = {
        {"list_sites", RunMode::Async,
         [](C c, A) { return answer(ops::load_site_views(*c.state)); }},
        {"open_folder", RunMode::Async,
         [](C c, A a) { return answer(ops::open_folder(*c.state, *c.opener, a.site_id("id"))); }},
        {"open_shell", RunMode::Async,
         [](C c, A a) { return answer(ops::open_shell(*c.state, a.site_id("id"))); }},
        {"list_blueprints", RunMode::Async,
         [](C c, A) { return answer(ops::list_blueprints(*c.state)); }},
        {"create_blueprint", RunMode::Async,
         [](C c, A a) {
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
             std::vector<std::string> problems = access::trust_ssl(*c.state);
             return answer(std::expected<std::vector<std::string>, CmdError>(std::move(problems)));
         }},
        {"create_site", RunMode::Async,
         [](C c, A a) { return answer(ops::create_site(*c.state, a.create_opts("opts"))); }},
        {"start_site", RunMode::Async,
         [](C c, A a) { return answer(ops::start_site(*c.state, a.site_id("id"))); }},
        {"stop_site", RunMode::Async,
         [](C c, A a) { return answer(ops::stop_site(*c.state, a.site_id("id"))); }},
        {"delete_site", RunMode::Async,
         [](C c, A a) { return answer(ops::delete_site(*c.state, a.site_id("id"))); }},
        {"export_site", RunMode::Async,
         [](C c, A a) {
             auto id = a.site_id("id");
             auto dest = a.text("dest");
             auto written = ops::export_site(*c.state, id, dest);
             if (!written)
                 return answer(
                     std::expected<std::string, CmdError>(std::unexpected(written.error())));
             return answer(
                 std::expected<std::string, CmdError>(core::decode_utf8_lossy(written->string())));
         }},
        {"import_site", RunMode::Async,
         [](C c, A a) {
             auto zip = a.text("zip");
             auto name = a.text("name");
             return answer(ops::import_site_from(*c.state, zip, name));
         }},
        {"clone_site", RunMode::Async,
         [](C c, A a) {
             auto id = a.site_id("id");
             auto name = a.text("newName");
             return answer(ops::clone_site(*c.state, id, name));
         }},
        {"change_database", RunMode::Async,
         [](C c, A a) {
             auto id = a.site_id("id");
             auto engine = a.text("engine");
             auto version = a.text("version");
             return answer(ops::change_database(*c.state, id, engine, version));
         }},
        {"list_db_engines", RunMode::Async,
         [](C, A) {
             return answer(
                 std::expected<std::vector<DbEngineOption>, CmdError>(ops::db_engine_choices()));
         }},
        {"list_db_versions", RunMode::Async,
         [](C c, A a) { return answer(ops::list_db_versions(*c.state, a.text("engine"))); }},
        {"list_admin_users", RunMode::Async,
         [](C c, A a) { return answer(ops::list_admin_users(*c.state, a.site_id("id"))); }},
        {"wp_admin_login", RunMode::Async,
         [](C c, A a) {
             auto id = a.site_id("id");
             auto user = a.optional_text("user");
             return answer(ops::wp_admin_login(*c.state, id, user));
         }},
        {"change_php_version", RunMode::Async,
         [](C c, A a) {
             auto id = a.site_id("id");
             auto version = a.text("version");
             return answer(ops::change_php_version(*c.state, id, version));
         }},
        {"list_php_versions", RunMode::Async,
         [](C c, A) { return answer(ops::list_php_versions(*c.state)); }},
        {"set_site_https", RunMode::Async,
         [](C c, A a) {
             auto id = a.site_id("id");
             auto on = a.flag("on");
             return answer(ops::set_site_https(*c.state, id, on));
         }},
        {"change_domain", RunMode::Async,
         [](C c, A a) {
             auto id = a.site_id("id");
             auto domain = a.text("domain");
             return answer(ops::change_domain(*c.state, id, domain));
         }},
        {"change_web_server", RunMode::Async,
         [](C c, A a) {
             auto id = a.site_id("id");
             auto server = a.text("server");
             return answer(ops::change_web_server(*c.state, id, server));
         }},
        {"list_web_servers", RunMode::Async,
         [](C c, A) {
             return answer(std::expected<std::vector<WebServerOption>, CmdError>(ops::web_server_choices(*c.state)));
         }},
        {"change_wp_version", RunMode::Async,
         [](C c, A a) {
             auto id = a.site_id("id");
             auto version = a.text("version");
             return answer(ops::change_wp_version(*c.state, id, version));
         }},
        {"open_mailpit", RunMode::Async,
         [](C c, A a) { return answer(ops::open_mailpit(*c.state, a.site_id("id"))); }},
        {"stop_mailpit", RunMode::Async,
         [](C c, A a) { return answer(ops::stop_mailpit(*c.state, a.site_id("id"))); }},
        {"enable_adminer", RunMode::Async,
         [](C c, A a) { return answer(ops::enable_adminer(*c.state, a.site_id("siteId"))); }},
        {"set_xdebug", RunMode::Async,
         [](C c, A a) {
             auto id = a.site_id("id");
             auto on = a.flag("on");
             return answer(ops::apply_xdebug(*c.state, id, on));
         }},
        {"open_url", RunMode::Inline,
         [](C c, A a) { return answer(ops::open_url(*c.opener, a.text("url"))); }},
    };
    return table;
}

}  // namespace vornek::app
