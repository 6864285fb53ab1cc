#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vornek::runtime {

/// The numbers of a dotted version text.
struct VersionTriple {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t patch = 0;

    friend auto operator<=>(const VersionTriple&, const VersionTriple&) = default;
};

/// Returns the first three "."-separated numbers of a version; pieces that are missing or not
/// plain decimal numbers count as 0. Never fails.
VersionTriple parse_dotted_version(std::string_view text);

/// Sorts version texts newest first by their triples, keeping the order of equal triples.
void sort_versions_newest_first(std::vector<std::string>& versions);

/// Returns the host's GNU C library version (major, minor), detected once per process, or none
/// when it cannot be determined.
std::optional<std::pair<std::uint32_t, std::uint32_t>> detected_glibc_version();

/// Returns true when the text is a plain version: dot-separated parts of ASCII letters and
/// digits, the first starting with a digit, at most 64 characters. Only such texts may name
/// download locations and install folders.
bool is_version_text(std::string_view text);

}  // namespace vornek::runtime
