/*
 * Reads the typed arguments of a command from a JSON object and turns a mismatch into an ArgError
 * naming the key, the command and the reason. Text goes through an event-driven builder that keeps
 * repeated keys, so nested readers can still see them, while top-level lookups settle on the last
 * one. The readers fetch a value, check its kind and only then convert it. A call that carried raw
 * bytes has no keys, and reading an argument from it fails with a reason of its own.
 */
#include "vornek/app/commands/args.hpp"

#include <fmt/format.h>

#include <limits>
#include <vector>

#include "vornek/app/commands/records.hpp"

namespace vornek::app {

namespace {

using Json = nlohmann::ordered_json;

// Builds a JSON value like the library's own parser, except that a key repeated in an object is
// appended rather than replacing the first, so the create-options reader can refuse it. The
// ordered object is a vector of pairs underneath, which is where the repeat is kept.
class KeepDuplicates {
  public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    bool null() { return put(Json(nullptr)); }
    bool boolean(bool v) { return put(Json(v)); }
    bool number_integer(number_integer_t v) { return put(Json(v)); }
    bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
    bool number_float(number_float_t v, const string_t&) { return put(Json(v)); }
    bool string(string_t& v) { return put(Json(std::move(v))); }
    bool binary(binary_t& v) { return put(Json::binary(std::move(v))); }
    bool start_object(std::size_t) { return open(Json::object()); }
    // Held only until the value arrives, when place moves it into the pair. For a nested object
    // that happens as the object opens, so its inner keys can reuse the same field.
    bool key(string_t& k) {
        key_ = std::move(k);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_array() { return close(); }
    // Returning false makes the parser stop at the first error.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        failed_ = true;
        return false;
    }

    bool failed() const { return failed_; }
    Json take() { return std::move(root_); }

  private:
    // Places a value in the open container (or as the root) and returns where it now lives.
    Json* place(Json value) {
        // An empty stack means this is the outermost value, which may also be a plain scalar.
        if (stack_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        // The raw pointers on the stack stay valid because only the innermost open container
        // grows. In {"a":[1],"b":2} the array is closed and popped before "b" is appended, so a
        // reallocation of the outer pairs cannot move a container that is still open.
        Json& top = *stack_.back();
        if (top.is_array()) {
            top.push_back(std::move(value));
            return &top.back();
        }
        // The ordered object's own insertion looks the key up and ignores a repeat, so the append
        // is made on the vector beneath it: {"a":1,"a":2} keeps both pairs.
        auto& pairs = static_cast<std::vector<std::pair<const std::string, Json>>&>(
            top.get_ref<Json::object_t&>());
        pairs.emplace_back(std::move(key_), std::move(value));
        return &pairs.back().second;
    }
    bool put(Json value) {
        place(std::move(value));
        return true;
    }
    bool open(Json container) {
        stack_.push_back(place(std::move(container)));
        return true;
    }
    bool close() {
        stack_.pop_back();
        return true;
    }

    Json root_;
    std::vector<Json*> stack_;
    std::string key_;
    bool failed_ = false;
};

// How a value is named in a reason, after the usual wording of typed JSON readers.
std::string describe(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return fmt::format("boolean `{}`", value.get<bool>());
        case Json::value_t::number_integer:
            return fmt::format("integer `{}`", value.get<std::int64_t>());
        case Json::value_t::number_unsigned:
            return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case Json::value_t::number_float:
            // Printed by the JSON library so that a whole number such as 5.0 keeps its fraction
            // and does not look like an integer.
            return fmt::format("floating point `{}`", value.dump());
        case Json::value_t::string:
            // Strings are quoted and escaped; the replace handler swaps invalid UTF-8 for a
            // substitute character, where the default one would throw while an error is being
            // worded.
            return fmt::format("string {}",
                               value.dump(-1, ' ', false, Json::error_handler_t::replace));
        case Json::value_t::array:
            return "sequence";
        case Json::value_t::object:
            return "map";
        case Json::value_t::binary:
            return "byte array";
        case Json::value_t::discarded:
            break;
    }
    return "value";
}

}  // namespace

std::optional<Json> parse_json_keeping_duplicates(std::string_view text) {
    KeepDuplicates builder;
    // The last argument asks for strict parsing, so anything but white space after the first
    // value, as in "{} x", counts as a failure.
    bool ok = Json::sax_parse(text.begin(), text.end(), &builder,
                              nlohmann::detail::input_format_t::json, true);
    if (!ok || builder.failed()) return std::nullopt;
    return builder.take();
}

std::string invalid_type_reason(const Json& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

CommandArgs::CommandArgs(std::string command, Json args)
    : CommandArgs(std::move(command), std::move(args), false) {}

CommandArgs::CommandArgs(std::string command, Json args, bool bytes)
    : command_(std::move(command)), args_(std::move(args)), bytes_(bytes) {}

// The arguments are left as null and the flag alone marks the payload, so find and required test
// it first.
CommandArgs CommandArgs::bytes_payload(std::string command) {
    return CommandArgs(std::move(command), Json(), true);
}

// Text that does not parse becomes an empty object. The failure then surfaces in the first reader
// that needs a key, as a missing required key, not here.
CommandArgs CommandArgs::from_text(std::string command, std::string_view text) {
    auto parsed = parse_json_keeping_duplicates(text);
    return CommandArgs(std::move(command), parsed ? std::move(*parsed) : Json::object());
}

// The pointer leads into args_ and is valid only as long as this object. Arguments that are not an
// object give null, the same as an absent key.
const Json* CommandArgs::find(std::string_view key) const {
    if (bytes_ || !args_.is_object()) return nullptr;
    // A repeated top-level key reads as its last value, as an ordinary JSON object would.
    const Json* found = nullptr;
    for (const auto& [k, v] : args_.items()) {
        if (k == key) found = &v;
    }
    return found;
}

void CommandArgs::fail(std::string_view key, std::string_view reason) const {
    // This throws and so never returns; required dereferences its pointer and site_id ends without
    // a return on the strength of that.
    throw ArgError{fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason)};
}

const Json& CommandArgs::required(std::string_view key) const {
    // Tested before the lookup, because find also gives null for a bytes payload and the reason
    // would wrongly speak of a missing key.
    if (bytes_) {
        fail(key,
             fmt::format(
                 "command {} expected a value for key {} but the IPC call used a bytes payload",
                 command_, key));
    }
    const Json* value = find(key);
    if (!value) fail(key, fmt::format("command {} missing required key {}", command_, key));
    return *value;
}

std::int64_t CommandArgs::site_id(std::string_view key) const {
    const Json& v = required(key);
    // The parser stores 5 as unsigned and -5 as signed. This test has to come first because
    // is_number_integer is true for both: 9223372036854775808, one above the largest i64, would
    // otherwise be converted to a negative id instead of being refused.
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            fail(key, fmt::format("invalid value: integer `{}`, expected i64", u));
        }
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    fail(key, invalid_type_reason(v, "i64"));
}

bool CommandArgs::flag(std::string_view key) const {
    const Json& v = required(key);
    if (!v.is_boolean()) fail(key, invalid_type_reason(v, "a boolean"));
    return v.get<bool>();
}

std::string CommandArgs::text(std::string_view key) const {
    const Json& v = required(key);
    if (!v.is_string()) fail(key, invalid_type_reason(v, "a string"));
    return v.get<std::string>();
}

std::optional<std::string> CommandArgs::optional_text(std::string_view key) const {
    // Called only for its exception: with a bytes payload it throws, so such a call is not
    // mistaken for one that left the argument out.
    if (bytes_) required(key);
    const Json* v = find(key);
    // An absent key and an explicit null mean the same; a value of another kind is still an error.
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string()) fail(key, invalid_type_reason(*v, "a string"));
    return v->get<std::string>();
}

CreateSiteOpts CommandArgs::create_opts(std::string_view key) const {
    const Json& v = required(key);
    // Receives the value with its repeated keys intact, and the reason it gives for a refusal is
    // passed on under this argument's key.
    auto opts = read_create_site_opts(v);
    if (!opts) fail(key, opts.error());
    return std::move(*opts);
}

}  // namespace vornek::app
