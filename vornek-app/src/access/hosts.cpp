#include "vornek/app/access/hosts.hpp"

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "vornek/core/files.hpp"
#include "vornek/core/text.hpp"

namespace vornek::app::access {
namespace {

// The Unicode White_Space set: the ASCII controls from tab to carriage return, the blank, NEL,
// the no-break space and the other spaces and separators of the general punctuation block.
bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// The code point starting at text[at] and its length in bytes; text is valid UTF-8.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return {lead, 1};
    if (lead < 0xE0 && at + 1 < text.size()) return {((lead & 0x1F) << 6) | (byte(1) & 0x3F), 2};
    if (lead < 0xF0 && at + 2 < text.size()) {
        return {((lead & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F), 3};
    }
    if (at + 3 < text.size()) {
        return {((lead & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) |
                    (byte(3) & 0x3F),
                4};
    }
    return {0xFFFD, 1};
}

// The pieces of text between runs of white space.
std::vector<std::string_view> split_blanks(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        auto [c, length] = decode_at(text, at);
        if (is_unicode_space(c)) {
            if (at > start) pieces.push_back(text.substr(start, at - start));
            start = at + length;
        }
        at += length;
    }
    if (at > start) pieces.push_back(text.substr(start, at - start));
    return pieces;
}

std::string_view trim(std::string_view text) {
    std::size_t first = 0;
    std::size_t last = 0;  // one past the last byte that is not white space
    std::size_t at = 0;
    bool seen = false;
    while (at < text.size()) {
        auto [c, length] = decode_at(text, at);
        if (!is_unicode_space(c)) {
            if (!seen) first = at;
            seen = true;
            last = at + length;
        }
        at += length;
    }
    return seen ? text.substr(first, last - first) : std::string_view{};
}

// Lines split at "\n" with one "\r" before it dropped; a final empty piece counts as a line,
// which is harmless since an empty line maps nothing and is no marker.
template <typename Visit>
void for_each_line(std::string_view text, Visit visit) {
    while (true) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!visit(line)) return;
        if (end == std::string_view::npos) return;
        text.remove_prefix(end + 1);
    }
}

std::optional<std::string> read_hosts() {
    // Blocking lists make hosts files of many megabytes; the bound only stops a runaway one.
    auto text =
        core::read_small_file(hosts_file_path(), 256 * 1024 * 1024, core::FinalLink::Follow);
    if (!text || !core::valid_utf8(*text)) return std::nullopt;
    return std::move(*text);
}

bool is_begin(std::string_view line) {
    return trim(line) == kHostsBeginMarker;
}
bool is_end(std::string_view line) {
    return trim(line) == kHostsEndMarker;
}

}  // namespace

std::filesystem::path hosts_file_path() {
#if defined(VORNEK_TEST_HOOKS)
    // Builds with test hooks let the helper write a fixture file instead; this side then reads
    // that same file. A build without them reads the system's file, as its helper writes it.
    if (const char* path = std::getenv("VORNEK_HOSTS_PATH"); path != nullptr && *path != '\0') {
        return path;
    }
#endif
    return "/etc/hosts";
}

bool hosts_line_maps(std::string_view line, std::string_view domain) {
    line = line.substr(0, line.find('#'));
    for (std::string_view piece : split_blanks(line)) {
        if (piece == domain) return true;
    }
    return false;
}

bool block_has_in(std::string_view text, std::string_view domain) {
    enum class Where { Before, Inside } where = Where::Before;
    bool found = false;
    for_each_line(text, [&](std::string_view line) {
        if (where == Where::Before) {
            if (is_begin(line)) where = Where::Inside;
            return true;
        }
        if (is_end(line)) return false;  // only the first block counts
        if (hosts_line_maps(line, domain)) {
            found = true;
            return false;
        }
        return true;
    });
    return found;
}

std::optional<std::string> unmanaged_entry_in(std::string_view text, std::string_view domain) {
    bool inside = false;
    std::optional<std::string> found;
    for_each_line(text, [&](std::string_view line) {
        if (is_begin(line)) {
            inside = true;
        } else if (is_end(line)) {
            inside = false;
        } else if (!inside && hosts_line_maps(line, domain)) {
            found = std::string(trim(line));
            return false;
        }
        return true;
    });
    return found;
}

bool managed_block_has(std::string_view domain) {
    auto text = read_hosts();
    return text && block_has_in(*text, domain);
}

std::optional<std::string> find_unmanaged_hosts_entry(std::string_view domain) {
    auto text = read_hosts();
    if (!text) return std::nullopt;
    return unmanaged_entry_in(*text, domain);
}

}  // namespace vornek::app::access
