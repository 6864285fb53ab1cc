// libFuzzer target over the helper's argument checks, its command line and
// the hosts-block parse and render. Built with clang by scripts/fuzz-helper.
//
// The first input byte picks what is fuzzed; the rest is the input. Each
// property is checked against a rule written out here independently of the
// code under test, and a broken property aborts.

#include "vornek/helper/checks.hpp"
#include "vornek/helper/cli.hpp"
#include "vornek/helper/hosts.hpp"
#include "vornek/helper/response.hpp"
#include "vornek/helper/text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace vornek::helper;

// Works in builds with NDEBUG too, where assert would vanish. The abort is what libFuzzer records
// as a crash, and the text on stderr tells which property failed.
void require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "property broken: %s\n", what);
        std::abort();
    }
}

// Keeps empty parts, and callers count on it: "a..b" split at dots gives "a", "" and "b", a
// trailing separator gives a final empty part, and empty text gives one empty part, so the result
// has at least one element.
std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find(separator, start);
        parts.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

// The lines of a text as the format defines them, kept independently of the parser.
std::vector<std::string> raw_lines(std::string_view text) {
    std::vector<std::string> lines = split(text, '\n');
    if (!text.empty() && text.back() == '\n') lines.pop_back();
    if (text.empty()) lines.clear();
    // A carriage return is dropped only when a line feed follows it. "a\r\nb\r" becomes "a" and
    // "b\r": the last line has no line feed, so its carriage return is content.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const bool terminated = i + 1 < lines.size() || (!text.empty() && text.back() == '\n');
        if (terminated && !lines[i].empty() && lines[i].back() == '\r') lines[i].pop_back();
    }
    return lines;
}

// Models one trip through render and parse. An outside line "b\r" is written as "b\r\n", and
// reading that back takes the carriage return as part of the line ending, leaving "b".
std::string without_one_cr(std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// Sorting must come first because std::unique removes only neighbouring duplicates. The parameter
// is a copy, so the caller's order is untouched.
std::vector<HostsEntry> sorted_unique(std::vector<HostsEntry> entries) {
    std::sort(entries.begin(), entries.end());
    entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
    return entries;
}

// The rendered text is the outside lines, then nothing or one well-formed block.
void check_rendered(const std::string& rendered, const HostsFile& file) {
    std::string prefix;
    for (const auto& line : file.lines) prefix += line + "\n";
    // A rendered text shorter than the prefix also fails here, which keeps the substr below within
    // range.
    require(rendered.compare(0, prefix.size(), prefix) == 0, "outside lines come out byte for byte, in order");
    const std::string rest = rendered.substr(prefix.size());
    const auto expected = sorted_unique(file.entries);
    if (expected.empty()) {
        require(rest.empty(), "no block without entries");
        return;
    }
    auto lines = split(rest, '\n');
    // For one entry the split gives BEGIN, the entry, END and a final empty part from the closing
    // line feed. Dropping that part leaves 1 + 2 lines.
    require(!lines.empty() && lines.back().empty(), "the block ends with a line feed");
    lines.pop_back();
    require(lines.size() == expected.size() + 2, "one line per distinct entry between two markers");
    require(lines.front() == kBeginMarker && lines.back() == kEndMarker, "markers open and close the block");
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const std::string& line = lines[i + 1];
        const HostsEntry& entry = expected[i];
        require(line == entry.ip + " " + entry.hostname + " # site:" + entry.site_id, "entry line format");
        require(!entry.ip.empty() && !entry.hostname.empty(), "entries have an address and a name");
        require(entry.ip.find('#') == std::string::npos && entry.hostname.find('#') == std::string::npos,
                "no comment sign before the comment");
        // After sorted_unique this can fail only if the entry's < and == disagree about what
        // counts as the same entry.
        require(i == 0 || expected[i - 1] < entry, "entries strictly ascending");
    }
}

void fuzz_parse_render(std::string_view text) {
    const HostsFile file = parse_hosts_file(text);
    // Up to the first BEGIN marker every line but an END marker is outside the block.
    const auto raw = raw_lines(text);
    std::size_t outside = 0;
    for (const auto& line : raw) {
        const std::string_view trimmed = trim_unicode_space(line);
        if (trimmed == kBeginMarker) break;
        if (trimmed == kEndMarker) continue;
        // Only the start of file.lines is compared, because the parser may add further outside
        // lines from after the block.
        require(outside < file.lines.size() && file.lines[outside] == line, "lines before the block are kept verbatim");
        ++outside;
    }
    const std::string rendered = render_hosts_file(file.lines, file.entries);
    check_rendered(rendered, file);

    const HostsFile again = parse_hosts_file(rendered);
    require(again.entries == sorted_unique(file.entries), "the rendered block reads back as the same entries");
    require(again.lines.size() == file.lines.size(), "the rendered file keeps every outside line");
    for (std::size_t i = 0; i < file.lines.size(); ++i) {
        require(again.lines[i] == without_one_cr(file.lines[i]), "outside lines read back unchanged");
    }
    // With "b\r" outside the block the first rendering holds "b\r\n", which reads back as "b" and
    // renders as "b\n". The two texts then differ rightly, so stability is demanded only without
    // such lines.
    const bool lone_cr = std::any_of(file.lines.begin(), file.lines.end(),
                                     [](const std::string& l) { return !l.empty() && l.back() == '\r'; });
    if (!lone_cr) require(render_hosts_file(again.lines, again.entries) == rendered, "rendering is stable");
}

// Input: site id, IP and host names separated by NUL, then a 0x01 byte, then the file text.
void fuzz_update(std::string_view input) {
    // The first 0x01 ends the arguments; later ones belong to the file text.
    const std::size_t split_at = input.find('\x01');
    if (split_at == std::string_view::npos) return;
    const auto args = split(input.substr(0, split_at), '\0');
    const std::string_view text = input.substr(split_at + 1);
    if (args.size() < 2) return;
    const std::string& site = args[0];
    const std::string& ip = args[1];
    // Needs the size check above. With exactly two arguments the list is empty, and the update
    // must then remove the site's entries altogether.
    const std::vector<std::string> hostnames(args.begin() + 2, args.end());
    if (!validate_site_id(site) || !parse_loopback_ip(ip)) return;
    for (const auto& h : hostnames) {
        if (!validate_hostname(h)) return;
    }
    const HostsFile before = parse_hosts_file(text);
    const std::string updated = update_hosts_text(text, site, hostnames, ip);
    const HostsFile after = parse_hosts_file(updated);
    require(after.lines.size() == before.lines.size(), "an update keeps every outside line");
    for (std::size_t i = 0; i < before.lines.size(); ++i) {
        require(after.lines[i] == without_one_cr(before.lines[i]), "an update keeps outside lines verbatim");
    }
    std::vector<HostsEntry> others;
    std::vector<HostsEntry> mine;
    // The site's old entries are left out, since an update replaces them. If site 7 had a.test and
    // site 9 has b.test, updating 7 with c.test must leave b.test for 9 and c.test for 7.
    for (const auto& e : before.entries) {
        if (e.site_id != site) others.push_back(e);
    }
    for (const auto& h : hostnames) mine.push_back({site, ip, h});
    std::vector<HostsEntry> expected = others;
    expected.insert(expected.end(), mine.begin(), mine.end());
    require(after.entries == sorted_unique(expected), "only the site's entries change");
}

// Each rule is tested in one direction: an accepted value must satisfy it, while a refusal is not
// questioned.
void fuzz_checks(std::string_view value) {
    if (validate_hostname(value)) {
        require(!value.empty() && value.size() <= 253, "host name length");
        require(value.find('.') != std::string_view::npos, "host name has a dot");
        for (const auto& label : split(value, '.')) {
            // Catches a trailing dot or "a..b" through the empty part, and must precede the front
            // and back calls, which need a non-empty label.
            require(!label.empty() && label.size() <= 63, "label length");
            require(label.front() != '-' && label.back() != '-', "label hyphens");
            for (const char c : label) {
                require((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-',
                        "host name characters");
            }
        }
    }
    if (auto thumbprint = validate_thumbprint(value)) {
        // Looks at the returned text, not the input, because the check trims and upper-cases it.
        require(thumbprint->size() == 40, "thumbprint length");
        for (const char c : *thumbprint) require((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'), "thumbprint digits");
    }
    if (auto ip = parse_loopback_ip(value)) {
        for (const char c : value) {
            require((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.',
                    "address characters");
        }
        if (!ip->v6) {
            const auto parts = split(value, '.');
            require(parts.size() == 4, "four parts");
            for (const auto& part : parts) {
                require(!part.empty() && part.size() <= 3, "part length");
                require(part.size() == 1 || part[0] != '0', "no leading zero");
                // Must run before std::stoi, which throws on text without leading digits and
                // ignores trailing junk. The length limit above keeps the number in range.
                require(std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }), "decimal");
                require(std::stoi(part) <= 255, "part range");
            }
            require(parts[0] == "127", "IPv4 loopback");
        } else {
            const bool loopback = std::all_of(ip->bytes.begin(), ip->bytes.end() - 1, [](auto b) { return b == 0; }) &&
                                  ip->bytes[15] == 1;
            require(loopback, "IPv6 loopback is ::1 only");
        }
    }
    if (validate_site_id(value)) {
        require(!value.empty(), "site id present");
        require(std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }), "site id digits");
        // "0" alone is allowed; "07" is not.
        require(value.size() == 1 || value[0] != '0', "site id without leading zeros");
    }
    if (check_server_stem(value)) {
        const std::string stem = server_stem(value);
        require(stem == "nginx" || stem == "httpd" || stem == "apache2", "server stem");
    }
    // Every check message is a fixed text or carries the value as valid UTF-8.
    if (auto stem = check_server_stem(value); !stem) require(is_valid_utf8(stem.error().message()), "stem message is UTF-8");
}

void fuzz_cli(std::string_view input) {
    // NUL serves as separator because a real command-line argument cannot contain one. Empty input
    // gives one empty argument, not an empty list.
    const auto args = split(input, '\0');
    const ParseOutcome outcome = parse_cli(args);
    require(int(outcome.failed) + int(outcome.cli.has_value()) + int(!outcome.printed.empty()) == 1,
            "a parse fails, yields a request or prints help, exactly one of them");
    if (!outcome.cli) return;
    if (const auto* add = std::get_if<AddHostsEntry>(&outcome.cli->command)) {
        require(!add->hostnames.empty(), "add-hosts-entry has a host name");
        for (const auto& h : add->hostnames) {
            // Exact membership means a name that was trimmed or lower-cased on the way would fail.
            require(std::find(args.begin(), args.end(), h) != args.end(), "host names come from the arguments unchanged");
        }
    }
}

void fuzz_response(std::string_view message) {
    const std::string text = to_json_text(error_response("*", HelperErrorCode::HostsIo, std::string(message)));
    // Malformed JSON makes parse throw, and the uncaught exception ends the run like a broken
    // property. ordered_json keeps the keys as written; the plain json type would sort them and
    // hide their order.
    const auto json = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (const auto& [key, value] : json.items()) keys.push_back(key);
    require(keys == std::vector<std::string>{"status", "action", "code", "message"}, "key order");
    require(json["message"] == to_lossy_utf8(message), "message kept, with replacement characters");
    // A line feed inside the message is no exception, as JSON writes it as a backslash and an n.
    require(text.find('\n') == std::string::npos, "compact");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // A one-byte input gives an empty view, which every target must accept. The view borrows
    // libFuzzer's buffer and is valid only during this call.
    const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    // The remainder gives every first byte a target: 7 % 5 is 2, which runs fuzz_checks. Changing
    // the divisor or the case order gives saved inputs a different meaning.
    switch (data[0] % 5) {
    case 0: fuzz_parse_render(input); break;
    case 1: fuzz_update(input); break;
    case 2: fuzz_checks(input); break;
    case 3: fuzz_cli(input); break;
    case 4: fuzz_response(input); break;
    }
    return 0;
}
