#pragma once

// The arguments of one command call and their readers. Readers test presence and JSON type
// only; every value check belongs to the command's body. A missing or ill-typed argument is
// answered with the bridge's plain invalid-args text, never with a CmdError.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace vornek::app {

struct CreateSiteOpts;

/// An argument that could not be read; text is the whole answer sent to the page.
struct ArgError {
    std::string text;
};

/// Returns the JSON value of text with every repeated object key kept, in order, so that
/// readers can refuse duplicates; none when text is not one valid JSON value.
std::optional<nlohmann::ordered_json> parse_json_keeping_duplicates(std::string_view text);

/// The reader's reason for a value of the wrong type: "invalid type: {what it is}, expected
/// {expected}".
std::string invalid_type_reason(const nlohmann::ordered_json& value, std::string_view expected);

/// The arguments of one call: a JSON object keyed by argument name, or a raw bytes payload that
/// no argument can be read from.
class CommandArgs {
  public:
    /// Arguments given as a JSON value (normally an object; anything else has no keys).
    CommandArgs(std::string command, nlohmann::ordered_json args);
    /// Arguments sent as raw bytes rather than a JSON object.
    static CommandArgs bytes_payload(std::string command);
    /// Arguments read from JSON text; text that does not parse counts as having no keys.
    static CommandArgs from_text(std::string command, std::string_view text);

    /// Returns the integer at key within the signed 64-bit range; throws ArgError.
    std::int64_t site_id(std::string_view key) const;
    /// Returns the boolean at key; throws ArgError.
    bool flag(std::string_view key) const;
    /// Returns the string at key unchanged (empty allowed); throws ArgError.
    std::string text(std::string_view key) const;
    /// Returns the string at key, or none when the key is absent or null; throws ArgError for
    /// any other type.
    std::optional<std::string> optional_text(std::string_view key) const;
    /// Returns the create options at key (an object, or an array of eight values); throws
    /// ArgError with the reader's reason.
    CreateSiteOpts create_opts(std::string_view key) const;

    const std::string& command() const { return command_; }

  private:
    CommandArgs(std::string command, nlohmann::ordered_json args, bool bytes);
    /// The value at key (the last one when repeated), or null when absent.
    const nlohmann::ordered_json* find(std::string_view key) const;
    /// The value at key, throwing the missing-key text when absent (or a bytes payload).
    const nlohmann::ordered_json& required(std::string_view key) const;
    [[noreturn]] void fail(std::string_view key, std::string_view reason) const;

    std::string command_;
    nlohmann::ordered_json args_;
    bool bytes_ = false;
};

}  // namespace vornek::app
