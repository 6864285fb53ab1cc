/*
 * Splits hosts text into plain lines and the entries between two marker lines, and joins them
 * again. update_hosts_text makes the round trip: parse, swap one site's entries, render. It works
 * on text alone, so the caller can compare old and new text before writing anything.
 */
#include "vornek/helper/hosts.hpp"

#include "vornek/helper/text.hpp"

#include <algorithm>

namespace vornek::helper {

HostsFile parse_hosts_file(std::string_view text) {
    HostsFile file;
    bool in_block = false;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        const bool terminated = end != std::string_view::npos;
        if (!terminated) end = text.size();
        std::string_view line = text.substr(start, end - start);
        // Only a carriage return right before a line feed is part of the terminator.
        if (terminated && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Without a final line feed, end is the text size, so start passes it and the loop stops.
        start = end + 1;

        const std::string_view trimmed = trim_unicode_space(line);
        if (trimmed == kEndMarker) {
            in_block = false;
            continue;
        }
        if (trimmed == kBeginMarker) {
            in_block = true;
            continue;
        }
        if (!in_block) {
            file.lines.emplace_back(line);
            continue;
        }
        const std::size_t hash = line.find('#');
        if (hash == std::string_view::npos) continue;
        const auto words = split_unicode_space(line.substr(0, hash));
        if (words.size() < 2) continue;
        const std::string_view comment = trim_unicode_space(line.substr(hash + 1));
        constexpr std::string_view kSitePrefix = "site:";
        const std::string_view site_id =
            comment.starts_with(kSitePrefix) ? comment.substr(kSitePrefix.size()) : std::string_view{};
        file.entries.push_back(HostsEntry{std::string(site_id), std::string(words[0]), std::string(words[1])});
    }
    return file;
}

std::string render_hosts_file(const std::vector<std::string>& lines, std::vector<HostsEntry> entries) {
    std::string out;
    for (const auto& line : lines) {
        out += line;
        out += '\n';
    }
    // With no entries left the markers go too.
    if (entries.empty()) return out;
    // unique drops only neighbouring duplicates, so the sort must come first. The fixed order also
    // lets an unchanged set render the same way each time.
    std::sort(entries.begin(), entries.end());
    entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
    out += kBeginMarker;
    out += '\n';
    for (const auto& entry : entries) {
        out += entry.ip;
        out += ' ';
        out += entry.hostname;
        out += " # site:";
        out += entry.site_id;
        out += '\n';
    }
    out += kEndMarker;
    out += '\n';
    return out;
}

std::string update_hosts_text(std::string_view text, std::string_view site_id,
                              const std::vector<std::string>& hostnames, std::string_view ip) {
    HostsFile file = parse_hosts_file(text);
    // Adding thus replaces the site's whole list, and an empty hostname list removes it.
    std::erase_if(file.entries, [&](const HostsEntry& entry) { return entry.site_id == site_id; });
    for (const auto& hostname : hostnames) {
        file.entries.push_back(HostsEntry{std::string(site_id), std::string(ip), hostname});
    }
    return render_hosts_file(file.lines, std::move(file.entries));
}

}  // namespace vornek::helper
