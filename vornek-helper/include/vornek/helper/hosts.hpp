#pragma once

// The managed block of the hosts file: the only part of it the helper writes.
// Every other line passes through byte for byte.

#include "vornek/helper/response.hpp"

#include <compare>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vornek::helper {

inline constexpr std::string_view kBeginMarker = "# BEGIN vornek managed block";
inline constexpr std::string_view kEndMarker = "# END vornek managed block";

/// One managed line: "{ip} {hostname} # site:{site_id}".
struct HostsEntry {
    std::string site_id;
    std::string ip;
    std::string hostname;

    // Site id, then IP, then host name, each byte for byte.
    auto operator<=>(const HostsEntry&) const = default;
};

/// The parsed file: the lines outside any managed block and the entries inside.
struct HostsFile {
    std::vector<std::string> lines;
    std::vector<HostsEntry> entries;
};

/// Returns the lines and entries of a hosts file's text; it cannot fail.
HostsFile parse_hosts_file(std::string_view text);

/// Returns the file text: the outside lines, then the sorted entries without
/// duplicates between the markers (no block when there are none); it cannot fail.
std::string render_hosts_file(const std::vector<std::string>& lines, std::vector<HostsEntry> entries);

/// Returns the text after dropping the site's entries and adding one per host
/// name (none for a removal); it cannot fail.
std::string update_hosts_text(std::string_view text, std::string_view site_id,
                              const std::vector<std::string>& hostnames, std::string_view ip);

/// Returns the hosts file's path: VORNEK_HOSTS_PATH where test hooks count, else /etc/hosts.
std::filesystem::path helper_hosts_path();

/// Returns the answer of add-hosts-entry after replacing the site's entries;
/// an unreadable file or a failed write answers hosts_io.
HelperResponse add_hosts_entries(std::string_view site_id, const std::vector<std::string>& hostnames,
                                 std::string_view ip);

/// Returns the answer of remove-hosts-entry after dropping the site's entries;
/// an unreadable file or a failed write answers hosts_io.
HelperResponse remove_hosts_entries(std::string_view site_id);

}  // namespace vornek::helper
