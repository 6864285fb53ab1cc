#pragma once

// The command dispatcher and the command table. The page reaches the engine only through named
// commands: a name, a JSON object of named arguments and exactly one answer. dispatch_command
// picks the table entry by its exact name, runs open_url at once on the calling thread and
// starts every other command on the worker pool, so the window's thread never waits for a site
// operation.
//
// Adding a command is one entry in the table in src/commands/table.cpp:
//
//   {"stop_site", RunMode::Async,
//    [](const CommandContext& c, const CommandArgs& a) { return answer(ops::stop_site(*c.state,
//    a.site_id("id"))); }},
//
// The body reads its arguments in the table's order (a reader throws ArgError, which the
// dispatcher answers), calls the operation and turns its result into the answer with answer().

#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "vornek/app/commands/args.hpp"
#include "vornek/app/commands/cmd_error.hpp"
#include "vornek/app/commands/records.hpp"
#include "vornek/app/ops/open.hpp"
#include "vornek/app/state/app_state.hpp"
#include "vornek/app/state/tasks.hpp"

namespace vornek::app {

/// The one answer to a call: a success value or an error value (a CmdError object, or a plain
/// JSON string for the bridge's own errors), as compact JSON text.
struct CommandAnswer {
    bool ok = false;
    std::string json;

    /// Returns a success answer holding the JSON text.
    static CommandAnswer success(std::string json) { return {true, std::move(json)}; }
    /// Returns an error answer holding the JSON text.
    static CommandAnswer failure(std::string json) { return {false, std::move(json)}; }
    /// Returns an error answer holding the text as a JSON string.
    static CommandAnswer plain_error(std::string_view text);
    /// Returns {"ok":value} or {"err":value}, the form the page's bridge unwraps.
    std::string envelope() const;
};

/// Delivers the answer of one call; called exactly once for every handled call, from any
/// thread.
using Reply = std::function<void(CommandAnswer)>;

/// One command call as the bridge hands it over.
struct CommandCall {
    std::string name;
    CommandArgs args;
    Reply reply;

    /// Returns a call whose arguments are read from JSON text.
    static CommandCall from_text(std::string name, std::string_view args_json, Reply reply);
};

/// What every command runs against: the shared engine state, the system opener and the pool.
struct CommandContext {
    std::shared_ptr<AppState> state;
    std::shared_ptr<ops::SystemOpener> opener;
    std::shared_ptr<TaskRunner> tasks;
};

/// A body's result: the answer's JSON value, or the command's error.
using Outcome = std::expected<nlohmann::ordered_json, CmdError>;

/// How a command runs: as a task on the pool, or to its end on the calling thread.
enum class RunMode { Async, Inline };

/// The body of one command: reads its arguments (throwing ArgError), runs the operation.
using CommandBody = std::function<Outcome(const CommandContext&, const CommandArgs&)>;

/// One entry of the command table.
struct CommandEntry {
    std::string_view name;
    RunMode run = RunMode::Async;
    CommandBody body;
};

/// Returns every command in the table, in its fixed order.
const std::vector<CommandEntry>& command_table();

/// Returns the entry of exactly that name (case-sensitive), or null.
const CommandEntry* find_command(std::string_view name);

/// Returns the answer text for a name outside the table: "Command {} not found".
std::string command_not_found_text(std::string_view name);

/// Handles one call when its name is in the table and returns true: open_url is answered before
/// this returns, every other command on a worker. Returns false, without answering, for a name
/// outside the table.
bool dispatch_command(const CommandContext& context, CommandCall call);

/// Dispatches the call and answers "Command {} not found" itself when it was not handled, so
/// every call is answered exactly once.
void handle_command_call(const CommandContext& context, CommandCall call);

/// Runs one call's body on the calling thread and returns its answer (argument errors, body
/// errors and JSON writing failures included).
CommandAnswer run_command(const CommandEntry& entry, const CommandContext& context,
                          const CommandArgs& args);

/// Turns an operation's result into a body's outcome: the value written as JSON, or the error.
template <typename T>
Outcome answer(std::expected<T, CmdError> result) {
    if (!result) return std::unexpected(std::move(result.error()));
    if constexpr (std::is_void_v<T>) {
        return nlohmann::ordered_json(nullptr);
    } else {
        return nlohmann::ordered_json(std::move(*result));
    }
}

}  // namespace vornek::app
