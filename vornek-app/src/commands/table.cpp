// The command table: every command the page may call, with how it runs and its body. Each body
// reads its arguments in the order listed for the command and calls the operation of the same
// name; a newcomer finds the operation by the command's name.

#include "vornek/app/commands/dispatch.hpp"
#include "vornek/app/ops/blueprints.hpp"
#include "vornek/app/ops/open.hpp"
#include "vornek/app/ops/site_views.hpp"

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
        {"open_url", RunMode::Inline,
         [](C c, A a) { return answer(ops::open_url(*c.opener, a.text("url"))); }},
    };
    return table;
}

}  // namespace vornek::app
