/*
 * Finds out which nginx is installed and produces configuration lines and arguments to suit it.
 * nginx_version runs the program and parses its output; the resulting text can go to
 * nginx_has_http2_directive, whose answer selects the form of the TLS listen lines. The functions
 * keep no state between calls.
 */
#include "vornek/services/nginx_common.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <tuple>

#include "vornek/supervisor/platform.hpp"

namespace vornek::services {

namespace fs = std::filesystem;

namespace {

/// The folders nginx would otherwise put below its built-in prefix in /var; relative names
/// resolve against nginx's prefix.
constexpr std::array<std::string_view, 5> kNginxTempPaths = {"client_body", "proxy", "fastcgi",
                                                             "uwsgi", "scgi"};

/// Reads the leading decimal digits of text; none when there are none.
std::optional<std::uint32_t> leading_number(std::string_view& text) {
    std::uint32_t value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A number too large for 32 bits also gives none, and text then stays where it was.
    if (ec != std::errc() || ptr == text.data()) return std::nullopt;
    // Moves the caller's view past the digits, so the next character it sees is the dot or the
    // end.
    text.remove_prefix(static_cast<std::size_t>(ptr - text.data()));
    return value;
}

}  // namespace

std::optional<std::string> nginx_user_directive(bool running_as_root) {
    if (!running_as_root) return std::nullopt;
    return std::string("user root;");
}

std::vector<std::string> nginx_http_directives(const fs::path& access_log) {
    std::vector<std::string> lines;
    lines.push_back(fmt::format("access_log {};", nginx_quote(access_log.string())));
    // For "proxy" this gives "proxy_temp_path temp/proxy;".
    for (auto kind : kNginxTempPaths)
        lines.push_back(fmt::format("{}_temp_path temp/{};", kind, kind));
    return lines;
}

std::vector<std::string> nginx_error_log_args(const fs::path& error_log) {
    // The path is an argument of its own, so it is not quoted as the one in access_log is.
    return {"-e", error_log.string()};
}

bool nginx_has_http2_directive(std::string_view version) {
    std::string_view rest = version;
    auto major = leading_number(rest);
    // A version that does not start with a number is taken as new enough.
    if (!major) return true;
    // Parts that are absent count as zero: "1.25" compares as 1.25.0 and gives false.
    std::uint32_t minor = 0, patch = 0;
    if (!rest.empty() && rest.front() == '.') {
        rest.remove_prefix(1);
        minor = leading_number(rest).value_or(0);
        if (!rest.empty() && rest.front() == '.') {
            rest.remove_prefix(1);
            patch = leading_number(rest).value_or(0);
        }
    }
    // Tuples compare numerically from the left: 1.9.15 is below 1.25.1 because 9 < 25, though as
    // text it would sort above it.
    return std::tuple(*major, minor, patch) >= std::tuple(1u, 25u, 1u);
}

std::vector<std::string> nginx_tls_listen_lines(std::string_view address, bool http2_directive) {
    // From 1.25.1 on HTTP/2 is a directive of its own; older versions take it as a parameter of
    // listen.
    if (http2_directive) return {fmt::format("listen {} ssl;", address), "http2 on;"};
    return {fmt::format("listen {} ssl http2;", address)};
}

std::optional<std::string> parse_nginx_version(std::string_view output) {
    constexpr std::string_view kMark = "nginx/";
    auto at = output.find(kMark);
    if (at == std::string_view::npos) return std::nullopt;
    // "nginx version: nginx/1.24.0 (Ubuntu)" yields "1.24.0": the slash in the mark skips the
    // first "nginx", and the space ends the number.
    auto rest = output.substr(at + kMark.size());
    std::size_t end = 0;
    while (end < rest.size() && ((rest[end] >= '0' && rest[end] <= '9') || rest[end] == '.')) ++end;
    if (end == 0) return std::nullopt;
    return std::string(rest.substr(0, end));
}

std::optional<std::string> nginx_version(const fs::path& program) {
    supervisor::platform::SpawnOptions options;
    options.program = program;
    options.args = {"-v"};
    auto out = supervisor::platform::run(options, std::chrono::seconds(10));
    if (!out) return std::nullopt;
    // nginx prints its version on standard error.
    if (auto v = parse_nginx_version(out->stderr_bytes)) return v;
    return parse_nginx_version(out->stdout_bytes);
}

std::string nginx_quote(std::string_view value) {
    std::string out;
    out.reserve(value.size() + 2);
    out.push_back('"');
    for (char c : value) {
        // Escapes quotes and backslashes, so neither can end the string early: a"b becomes "a\"b".
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

}  // namespace vornek::services
