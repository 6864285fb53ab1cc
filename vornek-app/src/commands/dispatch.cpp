/*
 * Carries a command from its name and JSON arguments to a reply. handle_command_call looks the
 * name up in an index over the command table; an Inline entry runs at once, while an Async one
 * becomes a task that replies when it is done. run_command turns a body's value, error or
 * exception into a CommandAnswer, whose envelope puts the JSON text under ok or err. A name with
 * no entry is answered as an error too.
 */
#include "vornek/app/commands/dispatch.hpp"

#include <fmt/format.h>

#include <exception>
#include <unordered_map>

namespace vornek::app {

using Json = nlohmann::ordered_json;

CommandAnswer CommandAnswer::plain_error(std::string_view text) {
    return failure(Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::string CommandAnswer::envelope() const {
    // The doubled braces are literal: a successful answer whose json is 5 gives {"ok":5}.
    return fmt::format("{{\"{}\":{}}}", ok ? "ok" : "err", json);
}

CommandCall CommandCall::from_text(std::string name, std::string_view args_json, Reply reply) {
    // The arguments must be built before name is moved from, since from_text reads it.
    auto args = CommandArgs::from_text(name, args_json);
    return CommandCall{std::move(name), std::move(args), std::move(reply)};
}

std::string command_not_found_text(std::string_view name) {
    return fmt::format("Command {} not found", name);
}

const CommandEntry* find_command(std::string_view name) {
    // Built on the first call. Its keys and pointers refer into the static table, which must
    // therefore stay unchanged afterwards.
    static const auto index = [] {
        std::unordered_map<std::string_view, const CommandEntry*> map;
        for (const auto& entry : command_table()) map.emplace(entry.name, &entry);
        return map;
    }();
    auto it = index.find(name);
    return it == index.end() ? nullptr : it->second;
}

CommandAnswer run_command(const CommandEntry& entry, const CommandContext& context,
                          const CommandArgs& args) {
    try {
        Outcome outcome = entry.body(context, args);
        if (!outcome) return CommandAnswer::failure(outcome.error().to_json().dump());
        // Texts from the store or the disk need not be UTF-8; such a result cannot be sent and
        // the writer's message is the answer instead.
        try {
            return CommandAnswer::success(
                outcome->dump(-1, ' ', false, Json::error_handler_t::strict));
        } catch (const nlohmann::json::exception& e) {
            return CommandAnswer::plain_error(e.what());
        }
    } catch (const ArgError& e) {
        return CommandAnswer::plain_error(e.text);
    } catch (const std::exception& e) {
        return CommandAnswer::failure(CmdError::internal(e.what()).to_json().dump(
            -1, ' ', false, Json::error_handler_t::replace));
    }
}

bool dispatch_command(const CommandContext& context, CommandCall call) {
    const CommandEntry* entry = find_command(call.name);
    // No reply is sent here; the false tells handle_command_call to answer.
    if (!entry) return false;
    if (entry->run == RunMode::Inline) {
        call.reply(run_command(*entry, context, call.args));
        return true;
    }
    // The task owns the call and its own reference to the state, so it outlives the window's
    // handler and is never cancelled.
    context.tasks->spawn([entry, context, call = std::move(call)]() mutable {
        CommandAnswer result = run_command(*entry, context, call.args);
        call.reply(std::move(result));
    });
    return true;
}

void handle_command_call(const CommandContext& context, CommandCall call) {
    // Copied before the move, because an unknown name still needs both for its answer once call
    // has been given away.
    Reply reply = call.reply;
    std::string name = call.name;
    if (!dispatch_command(context, std::move(call)))
        reply(CommandAnswer::plain_error(command_not_found_text(name)));
}

}  // namespace vornek::app
