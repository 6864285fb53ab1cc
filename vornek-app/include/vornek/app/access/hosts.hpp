#pragma once

// Reading the hosts file the privileged helper writes. The desktop program never writes it; it
// only asks whether a domain is inside the helper's managed block and whether some line outside
// that block maps it. Every call reads the file afresh; an unreadable file or one that is not
// UTF-8 reads as a file without the domain.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vornek::app::access {

/// The first line of the helper's block, compared after trimming white space.
inline constexpr std::string_view kHostsBeginMarker = "# BEGIN vornek managed block";
/// The last line of the helper's block, compared after trimming white space.
inline constexpr std::string_view kHostsEndMarker = "# END vornek managed block";

/// Returns the hosts file the helper writes: in builds with test hooks VORNEK_HOSTS_PATH when
/// it is set and not empty, else /etc/hosts.
std::filesystem::path hosts_file_path();

/// True when the part of line before its first "#" holds domain, byte for byte, as one of its
/// white-space separated pieces.
bool hosts_line_maps(std::string_view line, std::string_view domain);

/// True when the first managed block of text maps domain.
bool block_has_in(std::string_view text, std::string_view domain);
/// Returns the first line outside every managed block of text that maps domain, trimmed.
std::optional<std::string> unmanaged_entry_in(std::string_view text, std::string_view domain);

/// True when the first managed block of the hosts file maps domain; false when it cannot be
/// read or is not UTF-8.
bool managed_block_has(std::string_view domain);
/// Returns the first line of the hosts file outside every managed block that maps domain,
/// trimmed; none when there is none or the file cannot be read or is not UTF-8.
std::optional<std::string> find_unmanaged_hosts_entry(std::string_view domain);

}  // namespace vornek::app::access
