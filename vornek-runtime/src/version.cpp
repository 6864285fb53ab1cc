#include "vornek/runtime/version.hpp"

#include <gnu/libc-version.h>

#include <algorithm>
#include <charconv>

namespace vornek::runtime {

namespace {

// One piece of a version: an optional "+", then ASCII digits only, fitting 32 bits; anything
// else counts as 0.
std::uint32_t parse_piece(std::string_view piece) {
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    if (piece.empty()) return 0;
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (ec != std::errc{} || end != piece.data() + piece.size()) return 0;
    return value;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> read_glibc_version() {
    const char* text = gnu_get_libc_version();
    if (text == nullptr) return std::nullopt;
    std::string_view v(text);
    auto dot = v.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    std::string_view minor = v.substr(dot + 1);
    minor = minor.substr(0, minor.find('.'));
    std::uint32_t ma = 0;
    std::uint32_t mi = 0;
    auto r1 = std::from_chars(v.data(), v.data() + dot, ma);
    auto r2 = std::from_chars(minor.data(), minor.data() + minor.size(), mi);
    if (r1.ec != std::errc{} || r2.ec != std::errc{}) return std::nullopt;
    return std::pair{ma, mi};
}

bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

VersionTriple parse_dotted_version(std::string_view text) {
    std::uint32_t parts[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) {
        auto dot = text.find('.');
        parts[i] = parse_piece(text.substr(0, dot));
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    return VersionTriple{parts[0], parts[1], parts[2]};
}

void sort_versions_newest_first(std::vector<std::string>& versions) {
    std::stable_sort(versions.begin(), versions.end(), [](const std::string& a, const std::string& b) {
        return parse_dotted_version(a) > parse_dotted_version(b);
    });
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> detected_glibc_version() {
    // A function-local static is initialised exactly once even under concurrent first calls.
    static const auto detected = read_glibc_version();
    return detected;
}

bool is_version_text(std::string_view text) {
    if (text.empty() || text.size() > 64) return false;
    // Every part starts with a digit; letters may follow ("8.4.0RC1"). A part such as "lock"
    // or "download" would give a folder name that is another version's lock or download file.
    bool part_empty = true;
    for (char c : text) {
        if (c == '.') {
            if (part_empty) return false;
            part_empty = true;
        } else if (part_empty ? (c >= '0' && c <= '9') : is_alnum(c)) {
            part_empty = false;
        } else {
            return false;
        }
    }
    return !part_empty;
}

}  // namespace vornek::runtime
