/*
 * Builds the lists of known PHP, MySQL and MariaDB versions from upstream index pages, with a JSON
 * cache file per list in front of the network. Each fetch function describes its list in a
 * ListPlan and passes it to cached_or_fetched, which tries a fresh cache, then the download and
 * the matching scanner, then a stale cache. The cache holds the sorted but unfiltered list;
 * platform filters and the manifest merge run on the result of each call, so they can change
 * without making cache files outdated. Scanners, filters and the cache text functions work on
 * plain values and touch no files.
 */
#include "vornek/runtime/version_lists.hpp"

#include "vornek/core/files.hpp"
#include "vornek/core/log.hpp"
#include "vornek/runtime/catalogue.hpp"
#include "vornek/runtime/download.hpp"
#include "vornek/runtime/version.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cerrno>
#include <unordered_set>

namespace vornek::runtime {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr std::string_view kLogTarget = "vornek::runtime::versions";

// Platforms other than Linux x64 share the Windows index address, the two macOS ones included; for
// those it is never fetched, because cached_or_fetched returns before the download.
std::string php_index_url(Platform platform) {
    if (platform == Platform::LinuxX64) return endpoint_url(Endpoint::StaticPhp, "/static-php-cli/bulk/");
    return endpoint_url(Endpoint::PhpWindowsIndex, "/downloads/releases/archives/");
}

// A version as the scanners accept it: 1 to 12 bytes of digits and dots with exactly two dots.
bool plain_version(std::string_view text) {
    // A candidate can be a long stretch of page between two markers, so the length test drops it
    // before the loop walks over it.
    if (text.empty() || text.size() > 12) return false;
    int dots = 0;
    for (char c : text) {
        if (c == '.') {
            ++dots;
        } else if (c < '0' || c > '9') {
            return false;
        }
    }
    // "8.4.11" passes with two dots, "8.4" ends with one, and "8.4.0RC1" has already been turned
    // down at its R.
    return dots == 2;
}

// Collects scanned candidates in page order, each text once.
class Collector {
public:
    // insert reports whether the text was new, so a version that a page names in both the link and
    // its label is kept once, at its first place.
    void add(std::string_view text) {
        if (seen_.insert(std::string(text)).second) list_.emplace_back(text);
    }
    // Meant as the last call on a collector: the list is moved out while seen_ keeps its texts, so
    // a later add would still drop them.
    std::vector<std::string> take() { return std::move(list_); }

private:
    std::unordered_set<std::string> seen_;
    std::vector<std::string> list_;
};

// Remembers the next place of a marker so a page with many openings and a far marker is still
// scanned in one pass.
class NextFinder {
public:
    // Only views are stored, so the page and the marker text must outlive the finder.
    NextFinder(std::string_view page, std::string_view marker) : page_(page), marker_(marker) {}
    // Positions must not go backwards between calls, since a remembered place is right only for
    // positions from the last search up to it. With a marker at 900, calls from 10, 50 and 700
    // cost one search, and a call from 901 starts the next. A result of npos is kept too, so a
    // page without further markers is not searched again.
    std::size_t from(std::size_t pos) {
        if (!valid_ || (at_ != std::string_view::npos && at_ < pos)) {
            at_ = page_.find(marker_, pos);
            valid_ = true;
        }
        return at_;
    }

private:
    std::string_view page_;
    std::string_view marker_;
    std::size_t at_ = std::string_view::npos;
    bool valid_ = false;
};

// Scans each "php-" up to the first following end marker; `accept` sees the candidate and the
// position right after the marker.
template <typename Accept>
std::vector<std::string> scan_php_like(std::string_view page, std::string_view end_marker, Accept&& accept) {
    Collector found;
    NextFinder marker(page, end_marker);
    // The step goes just past this opening, not past the marker, so an opening inside a failed
    // candidate gets its turn. In "php-foo php-8.3.1" followed by the marker, "foo php-8.3.1" is
    // refused and the second opening then yields "8.3.1".
    for (std::size_t pos = page.find("php-"); pos != std::string_view::npos; pos = page.find("php-", pos + 4)) {
        const std::size_t start = pos + 4;
        const std::size_t end = marker.from(start);
        if (end == std::string_view::npos) break;  // no marker further on: nothing more to find
        const std::string_view candidate = page.substr(start, end - start);
        if (accept(candidate, end + end_marker.size()) && plain_version(candidate)) found.add(candidate);
    }
    return found.take();
}

std::uint64_t system_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // A clock set before 1970 gives a negative count, which would turn into a huge unsigned
    // number; it counts as 0 instead.
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// A file that cannot be read and one that does not parse look the same to the caller: no cache.
// The next successful fetch then writes a new one.
std::optional<CachedIndex> read_cache(const fs::path& path) {
    auto text = core::read_small_file(path, 16 * 1024 * 1024, core::FinalLink::Follow);
    if (!text) return std::nullopt;
    return parse_cached_index(*text);
}

// Replaces the cache file through a temporary name, so a reader never finds it half written.
// Failures are only logged: the fetched list is returned either way.
void write_cache(const fs::path& path, const CachedIndex& index) {
    // The code in ec is not looked at, because a folder that could not be made shows up as a
    // failed write just below.
    std::error_code ec;
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
    // A temporary name of its own: two fetches of one list may write at the same time.
    const bool ok = !core::replace_file(path, render_cached_index(index), 0644);
    if (!ok) {
        log::warn(kLogTarget, "version cache not written", {log::field("file", path.string())});
    }
}

enum class ListKind { Php, MySql, MariaDb };

// file is a bare name that is joined to the caller's folder; index_url is both fetched and quoted
// in log and error texts.
struct ListPlan {
    ListKind kind;
    std::string file;
    std::string index_url;
};

// The common flow of the three lists up to the unfiltered result (steps 1 to 7).
std::expected<std::vector<std::string>, RuntimeError> cached_or_fetched(const ListPlan& plan, Platform platform,
                                                                        const fs::path& dir,
                                                                        std::chrono::seconds max_age,
                                                                        const VersionListEnv& env) {
    const fs::path path = dir / plan.file;
    // Read before its age is judged, because an outdated list is still the fallback when the
    // download or the scan yields nothing.
    const std::optional<CachedIndex> cache = read_cache(path);
    // Taken once, before the download, and later stored as fetched_at, so the age of a list counts
    // from the request and not from the end of a slow transfer.
    const std::uint64_t now = env.now ? env.now() : system_now();
    if (cache) {
        // After the clock was set back, fetched_at can lie ahead of now; the plain difference
        // would wrap to a huge age. With now 100 and fetched_at 160 the age is 0 and the cache
        // counts as fresh.
        const std::uint64_t age = now > cache->fetched_at ? now - cache->fetched_at : 0;
        // A zero or negative max_age gives limit 0, and no age is below 0, so such a call goes
        // past the cache to the download.
        const std::uint64_t limit = max_age.count() > 0 ? static_cast<std::uint64_t>(max_age.count()) : 0;
        if (age < limit && !cache->versions.empty()) return cache->versions;
    }
    // No PHP index is scanned for macOS, so the result is an empty list and not an error. It
    // stands after the cache test, so a fresh non-empty cache file would still be served.
    if (plan.kind == ListKind::Php && (platform == Platform::MacArm64 || platform == Platform::MacX64)) {
        return std::vector<std::string>{};
    }

    auto page = fetch_text(plan.index_url);
    if (!page) {
        // Age no longer matters here: an old list beats an error. An empty cached list does not
        // count, and the download error goes to the caller.
        if (cache && !cache->versions.empty()) {
            log::info(kLogTarget, "upstream index unreachable, serving the cached list",
                      {log::field("url", plan.index_url), log::field("error", page.error().message())});
            return cache->versions;
        }
        return std::unexpected(page.error());
    }

    std::vector<std::string> scanned;
    switch (plan.kind) {
        case ListKind::Php:
            // This choice must agree with php_index_url, which picks the page by the same platform
            // test; each scanner understands only its own page's file names.
            scanned = platform == Platform::LinuxX64 ? scan_php_static_index(*page) : scan_php_windows_index(*page, platform);
            break;
        case ListKind::MySql:
            scanned = scan_mysql_index(*page);
            break;
        case ListKind::MariaDb:
            scanned = scan_mariadb_index(*page);
            break;
    }
    // Sorting before the write means that a list served from the cache needs no sorting later.
    sort_versions_newest_first(scanned);

    // Only a non-empty scan replaces the cache, so a page whose layout has changed cannot wipe out
    // a good list.
    if (!scanned.empty()) {
        write_cache(path, CachedIndex{.fetched_at = now, .versions = scanned});
        return scanned;
    }
    if (plan.kind == ListKind::Php) {
        // For PHP a cached list is served here even when it is empty; the two database lists below
        // ask for a non-empty one.
        if (cache) return cache->versions;
        return std::unexpected(RuntimeError::other(fmt::format("no PHP versions found in the index at {}", plan.index_url)));
    }
    if (cache && !cache->versions.empty()) return cache->versions;
    return std::unexpected(RuntimeError::other("upstream listed no versions"));
}

// Adds only versions not yet listed, then sorts again, since push_back leaves them at the end.
// From 8.4.1, 8.3.9 and a manifest of 8.4.1, 8.3.10 comes 8.4.1, 8.3.10, 8.3.9, because parts
// compare as numbers.
void merge_with(Platform platform, std::vector<std::string>& versions, const std::vector<std::string>& manifest) {
    if (platform != Platform::LinuxX64) return;
    for (const auto& v : manifest) {
        if (std::find(versions.begin(), versions.end(), v) == versions.end()) versions.push_back(v);
    }
    if (versions.size() >= 2) sort_versions_newest_first(versions);
}

}  // namespace

std::optional<CachedIndex> parse_cached_index(std::string_view text) {
    // Counts the two known keys of the top-level object; a second one of either refuses the file.
    int fetched_seen = 0;
    int versions_seen = 0;
    // The parsed object holds each key once, so a repeated key can be noticed only while parsing.
    // Depth 1 is a key of the outermost object; a "versions" nested deeper is not counted.
    auto callback = [&](int depth, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::key && depth == 1) {
            const auto& key = parsed.get_ref<const std::string&>();
            if (key == "fetched_at") ++fetched_seen;
            if (key == "versions") ++versions_seen;
        }
        // True keeps the value; the callback only counts and filters nothing out.
        return true;
    };
    json doc;
    try {
        doc = json::parse(text.begin(), text.end(), callback);
    } catch (const json::exception&) {
        return std::nullopt;
    }
    const json* fetched = nullptr;
    const json* versions = nullptr;
    if (doc.is_object()) {
        // Refuses an absent key as well as a repeated one, so the lookups below find both and
        // never insert a null. Other keys are ignored.
        if (fetched_seen != 1 || versions_seen != 1) return std::nullopt;
        fetched = &doc["fetched_at"];
        versions = &doc["versions"];
    } else if (doc.is_array() && doc.size() == 2) {
        // The array form carries the same two values by position, as in [100, ["8.3.1"]].
        fetched = &doc[0];
        versions = &doc[1];
    } else {
        return std::nullopt;
    }
    // Non-negative integers that fit 64 bits are the reader's unsigned numbers; negatives,
    // fractions, exponent forms and overflowing values are something else.
    if (!fetched->is_number_unsigned() || !versions->is_array()) return std::nullopt;
    CachedIndex index{.fetched_at = fetched->get<std::uint64_t>(), .versions = {}};
    for (const auto& v : *versions) {
        // One entry that is not a string refuses the whole file instead of giving a shortened
        // list.
        if (!v.is_string()) return std::nullopt;
        index.versions.push_back(v.get<std::string>());
    }
    return index;
}

std::string render_cached_index(const CachedIndex& index) {
    // ordered_json writes keys in the order they were added: a list fetched at 100 becomes
    // {"fetched_at":100,"versions":["8.3.1"]}, which parse_cached_index reads back.
    nlohmann::ordered_json doc;
    doc["fetched_at"] = index.fetched_at;
    doc["versions"] = index.versions;
    return doc.dump();
}

std::vector<std::string> scan_php_windows_index(std::string_view page, Platform platform) {
    std::string_view suffix;
    if (platform == Platform::WindowsX64) {
        suffix = "-x64.zip";
    } else if (platform == Platform::WindowsX86) {
        suffix = "-x86.zip";
    } else {
        return {};
    }
    // In "php-8.3.1-nts-Win32-vs16-x64.zip" the position after the marker is at "vs16"; the next
    // dash starts "-x64.zip" and must match the wanted suffix. The compiler tag between them may
    // be any text without a dash.
    return scan_php_like(page, "-nts-Win32-", [&](std::string_view, std::size_t after) {
        const std::size_t dash = page.find('-', after);
        return dash != std::string_view::npos && page.substr(dash, suffix.size()) == suffix;
    });
}

std::vector<std::string> scan_php_static_index(std::string_view page) {
    // The end marker already holds the architecture and the file ending, so accept has nothing
    // left to test.
    return scan_php_like(page, "-cli-linux-x86_64.tar.gz", [](std::string_view, std::size_t) { return true; });
}

std::vector<std::string> scan_mysql_index(std::string_view page) {
    Collector found;
    std::size_t start = 0;
    for (;;) {
        const std::size_t quote = page.find('"', start);
        // The page is cut at each double quote and each piece is tested, whether it stood inside
        // quotes or between them: value="8.0.36" gives the piece 8.0.36. The text after the last
        // quote is tested too, before the loop ends.
        const std::string_view piece = page.substr(start, quote == std::string_view::npos ? std::string_view::npos : quote - start);
        if (plain_version(piece)) found.add(piece);
        if (quote == std::string_view::npos) break;
        start = quote + 1;
    }
    return found.take();
}

std::vector<std::string> scan_mariadb_index(std::string_view page) {
    Collector found;
    constexpr std::string_view kOpen = "mariadb-";
    NextFinder slash(page, "/");
    for (std::size_t pos = page.find(kOpen); pos != std::string_view::npos; pos = page.find(kOpen, pos + kOpen.size())) {
        const std::size_t start = pos + kOpen.size();
        // A version ends at the next slash, as in the folder link "mariadb-11.4.2/", which gives
        // 11.4.2.
        const std::size_t end = slash.from(start);
        if (end == std::string_view::npos) break;
        const std::string_view candidate = page.substr(start, end - start);
        if (plain_version(candidate)) found.add(candidate);
    }
    return found.take();
}

std::vector<std::string> filter_mysql_versions(Platform platform, std::vector<std::string> versions) {
    std::erase_if(versions, [&](const std::string& v) {
        const VersionTriple t = parse_dotted_version(v);
        if (platform == Platform::WindowsX86) {
            // On 32-bit Windows the list keeps 5.5 from patch 5 on, all of 5.6, and 5.7 up to
            // patch 44: 5.5.4 and 5.7.45 are both dropped.
            const bool keep = (t.major == 5 && t.minor == 5 && t.patch >= 5) || (t.major == 5 && t.minor == 6) ||
                              (t.major == 5 && t.minor == 7 && t.patch <= 44);
            return !keep;
        }
        return t.major < 8;
    });
    return versions;
}

std::vector<std::string> filter_mariadb_versions(Platform platform, std::vector<std::string> versions,
                                                 std::optional<GlibcVersion> glibc) {
    std::erase_if(versions, [&](const std::string& v) {
        const VersionTriple t = parse_dotted_version(v);
        if (platform == Platform::WindowsX86) {
            const bool keep = (t.major == 10 && t.minor == 0) || (t.major == 10 && t.minor == 1 && t.patch <= 48);
            return !keep;
        }
        // Platforms other than 32-bit Windows start at 10.4: 10.3.39 goes, 10.4.0 stays.
        if (!(t.major > 10 || (t.major == 10 && t.minor >= 4))) return true;
        if (platform == Platform::LinuxX64 && glibc) {
            // With glibc 2.17, version 11.4.2 stays (needs 2.16) and 11.5.0 goes (needs 2.28).
            // When the glibc version is unknown, this test is skipped and nothing is dropped for
            // it.
            const GlibcVersion needed = t < VersionTriple{11, 5, 0} ? GlibcVersion{2, 16} : GlibcVersion{2, 28};
            return *glibc < needed;
        }
        return false;
    });
    return versions;
}

void merge_manifest_php_versions(Platform platform, std::vector<std::string>& versions) {
    // merge_with makes the same test, but only after its arguments are worked out; returning here
    // avoids asking for the manifest versions on other platforms.
    if (platform != Platform::LinuxX64) return;
    merge_with(platform, versions, php_manifest_versions());
}

std::expected<std::vector<std::string>, RuntimeError> fetch_php_versions(Platform platform, const fs::path& dir,
                                                                         std::chrono::seconds max_age,
                                                                         const VersionListEnv& env) {
    // The platform is part of the file name because the page and its scanner depend on it. The
    // MySQL and MariaDB files need none: their cached lists are unfiltered and fit each platform.
    const ListPlan plan{ListKind::Php, fmt::format("php-versions-{}.json", platform_name(platform)), php_index_url(platform)};
    auto versions = cached_or_fetched(plan, platform, dir, max_age, env);
    if (!versions) return versions;
    if (platform == Platform::LinuxX64) {
        // Merged after the cache was written, so manifest versions never end up in the cache file
        // and a changed manifest shows at once. After a failed fetch the error is returned and the
        // manifest is not asked.
        merge_with(platform, *versions, env.manifest_php_versions ? env.manifest_php_versions() : php_manifest_versions());
    }
    return versions;
}

std::expected<std::vector<std::string>, RuntimeError> fetch_mysql_versions(Platform platform, const fs::path& dir,
                                                                           std::chrono::seconds max_age,
                                                                           const VersionListEnv& env) {
    const ListPlan plan{ListKind::MySql, "mysql-versions.json",
                        endpoint_url(Endpoint::MySqlIndex, "/archives/community/")};
    auto versions = cached_or_fetched(plan, platform, dir, max_age, env);
    if (!versions) return versions;
    return filter_mysql_versions(platform, std::move(*versions));
}

std::expected<std::vector<std::string>, RuntimeError> fetch_mariadb_versions(Platform platform, const fs::path& dir,
                                                                             std::chrono::seconds max_age,
                                                                             const VersionListEnv& env) {
    const ListPlan plan{ListKind::MariaDb, "mariadb-versions.json", endpoint_url(Endpoint::MariaDbArchive, "/")};
    auto versions = cached_or_fetched(plan, platform, dir, max_age, env);
    if (!versions) return versions;
    // A glibc source in env takes the place of the detected version, so a caller can filter for a
    // system other than its own.
    return filter_mariadb_versions(platform, std::move(*versions), env.glibc ? env.glibc() : detected_glibc_version());
}

}  // namespace vornek::runtime
