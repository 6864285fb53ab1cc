/*
 * Finds the elevated helper's answer in the text it printed and checks it. find_helper_response
 * goes through the text line by line and hands the first line opening with a brace to
 * parse_helper_response. That runs the line through AnswerReader, a SAX handler that keeps the
 * top-level members only, and then checks status and the members that go with it. Failure codes
 * are translated through one table, kCodes, which also serves debug_fmt. A malformed answer gives
 * an error text or no response, not a partly filled one.
 */
#include <fmt/format.h>

#include <array>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>

#include "vornek/app/elevate/elevate.hpp"

namespace vornek::app::elevate {
namespace {

struct CodeName {
    HelperErrorCode code;
    std::string_view json;
    std::string_view shown;
};

// A code without a row here is not recognised by helper_error_code_from_json and is shown as
// "Unsupported" by debug_fmt, so a new enumerator needs a row and a larger array size.
constexpr std::array<CodeName, 6> kCodes = {{
    {HelperErrorCode::InvalidArgument, "invalid_argument", "InvalidArgument"},
    {HelperErrorCode::NotElevated, "not_elevated", "NotElevated"},
    {HelperErrorCode::HostsIo, "hosts_io", "HostsIo"},
    {HelperErrorCode::CertutilFailed, "certutil_failed", "CertutilFailed"},
    {HelperErrorCode::PortBindFailed, "port_bind_failed", "PortBindFailed"},
    {HelperErrorCode::Unsupported, "unsupported", "Unsupported"},
}};

// One top-level member of the answer: its JSON type and, for the types the reader looks at,
// its value. Nested values are walked but never built.
struct Member {
    enum class Type { Null, Boolean, Number, String, Object, Array };
    Type type = Type::Null;
    // Filled for String only, as flag below is for Boolean only; a number's value is dropped.
    std::string text;
    bool flag = false;
};

// A SAX reader for the answer object. nlohmann's own parser keeps the last of two equal keys
// without a word; an answer that names a member twice is ambiguous, so it is refused here.
class AnswerReader final : public nlohmann::json_sax<nlohmann::json> {
  public:
    // std::less<> lets find and contains take a string_view or a literal without building a
    // std::string.
    std::map<std::string, Member, std::less<>> members;
    std::string error;

    bool null() override { return scalar(Member{Member::Type::Null, {}, false}); }
    bool boolean(bool value) override { return scalar(Member{Member::Type::Boolean, {}, value}); }
    bool number_integer(number_integer_t) override { return number(); }
    bool number_unsigned(number_unsigned_t) override { return number(); }
    bool number_float(number_float_t, const string_t&) override { return number(); }
    bool string(string_t& value) override {
        return scalar(Member{Member::Type::String, value, false});
    }
    bool binary(binary_t&) override { return fail("binary values are not JSON"); }

    bool start_object(std::size_t) override { return open(Member::Type::Object); }
    bool end_object() override {
        --depth_;
        return true;
    }
    bool start_array(std::size_t) override { return open(Member::Type::Array); }
    bool end_array() override {
        --depth_;
        return true;
    }
    bool key(string_t& name) override {
        // Depth 1 is the answer object itself. Names deeper down are ignored, so they may repeat
        // and do not overwrite key_.
        if (depth_ != 1) return true;
        if (members.contains(name)) return fail(fmt::format("member \"{}\" appears twice", name));
        key_ = name;
        return true;
    }
    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& e) override {
        return fail(e.what());
    }

  private:
    bool number() { return scalar(Member{Member::Type::Number, {}, false}); }

    bool scalar(Member member) {
        if (depth_ == 0) return fail("the answer is not a JSON object");
        if (depth_ == 1) members.emplace(key_, std::move(member));
        return true;
    }

    bool open(Member::Type type) {
        if (depth_ == 0 && type != Member::Type::Object) {
            return fail("the answer is not a JSON object");
        }
        // Entered before depth_ grows, while key_ is still this member's name. In
        // {"detail":{"a":1}}, detail is recorded as Object at depth 1; the number arrives at depth
        // 2, where scalar drops it.
        if (depth_ == 1) members.emplace(key_, Member{type, {}, false});
        ++depth_;
        return true;
    }

    bool fail(std::string why) {
        // Keeps the first reason; the false makes the parser stop.
        if (error.empty()) error = std::move(why);
        return false;
    }

    int depth_ = 0;
    std::string key_;
};

// The pointer returned leads into reader.members, so the reader must outlive it.
std::expected<const Member*, std::string> member_of(const AnswerReader& reader,
                                                    std::string_view name, Member::Type type) {
    auto it = reader.members.find(name);
    if (it == reader.members.end())
        return std::unexpected(fmt::format("missing member \"{}\"", name));
    if (it->second.type != type)
        return std::unexpected(fmt::format("member \"{}\" has the wrong type", name));
    return &it->second;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

}  // namespace

std::string ElevateError::fmt() const {
    if (!hint) return message;
    // This member function is itself called fmt, but a name before :: is looked up with functions
    // passed over, so the library namespace is still found.
    return fmt::format("{} \u2014 run this once: {}", message, *hint);
}

std::optional<HelperErrorCode> helper_error_code_from_json(std::string_view name) {
    for (const auto& entry : kCodes) {
        if (entry.json == name) return entry.code;
    }
    return std::nullopt;
}

std::string_view debug_fmt(HelperErrorCode code) {
    for (const auto& entry : kCodes) {
        if (entry.code == code) return entry.shown;
    }
    return "Unsupported";
}

std::expected<HelperResponse, std::string> parse_helper_response(std::string_view line) {
    AnswerReader reader;
    // Strict parsing takes exactly one value followed by nothing but JSON white space.
    const bool parsed = nlohmann::json::sax_parse(line.begin(), line.end(), &reader,
                                                  nlohmann::json::input_format_t::json,
                                                  /*strict=*/true, /*ignore_comments=*/false);
    if (!parsed) return std::unexpected(reader.error.empty() ? "not a JSON answer" : reader.error);

    auto status = member_of(reader, "status", Member::Type::String);
    if (!status) return std::unexpected(status.error());
    // action has to be there as a string, but its value is not looked at.
    auto action = member_of(reader, "action", Member::Type::String);
    if (!action) return std::unexpected(action.error());

    if ((*status)->text == "ok") {
        // changed and detail must be present, though their values are not kept; detail may have
        // any type, null included. So {"status":"ok","action":"a","changed":true,"detail":null}
        // gives the default HelperResponse, which stands for success.
        if (auto changed = member_of(reader, "changed", Member::Type::Boolean); !changed) {
            return std::unexpected(changed.error());
        }
        if (!reader.members.contains("detail")) return std::unexpected("missing member \"detail\"");
        return HelperResponse{};
    }
    if ((*status)->text == "error") {
        auto code = member_of(reader, "code", Member::Type::String);
        if (!code) return std::unexpected(code.error());
        auto message = member_of(reader, "message", Member::Type::String);
        if (!message) return std::unexpected(message.error());
        // An unlisted code makes the whole answer invalid instead of being mapped to a general
        // one.
        auto known = helper_error_code_from_json((*code)->text);
        if (!known) return std::unexpected(fmt::format("unknown code \"{}\"", (*code)->text));
        return HelperResponse{HelperFailure{*known, (*message)->text}};
    }
    return std::unexpected(fmt::format("unknown status \"{}\"", (*status)->text));
}

// nullopt stands both for no line opening with a brace and for a first such line that does not
// parse; the caller cannot tell the two apart.
std::optional<HelperResponse> find_helper_response(std::string_view text) {
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // Moving on before the line is examined lets the continue below go straight to the next
        // one. Without a final newline the rest is the last line, and text becomes empty, which
        // ends the loop.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);

        std::size_t first = 0;
        while (first < line.size() && is_blank(line[first])) ++first;
        if (first == line.size() || line[first] != '{') continue;
        // The first line that looks like the answer decides: a broken one is not passed over
        // in favour of a later line, which could be anything the helper's tools printed.
        auto response = parse_helper_response(line);
        if (!response) return std::nullopt;
        return *response;
    }
    return std::nullopt;
}

}  // namespace vornek::app::elevate
