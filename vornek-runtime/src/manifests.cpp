#include "vornek/runtime/manifests.hpp"

#include "vornek/core/files.hpp"
#include "vornek/runtime/version.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <cstdlib>
#include <set>

namespace vornek::runtime {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

constexpr std::string_view kEmbeddedApache =
#include "../data/apache_manifest.inc"
    ;

constexpr std::string_view kEmbeddedPhp =
#include "../data/php_manifest.inc"
    ;

constexpr std::string_view kEmbeddedMysqlExtras =
#include "../data/mysql_extras.inc"
    ;

struct ManifestError {
    std::string text;
};

// The manifest text in effect: the file of that name in $VORNEK_BUNDLE_MANIFESTS when the
// variable names a folder holding it, else the embedded text.
std::expected<std::string, std::string> manifest_text(std::string_view file, std::string_view embedded) {
    const char* folder = std::getenv("VORNEK_BUNDLE_MANIFESTS");
    if (folder != nullptr && *folder != '\0') {
        const fs::path path = fs::path(folder) / file;
        std::error_code ec;
        if (fs::exists(path, ec)) {
            auto text = core::read_small_file(path, 16 * 1024 * 1024, core::FinalLink::Follow);
            if (!text) return std::unexpected(fmt::format("cannot read {}", path.string()));
            return std::move(*text);
        }
    }
    return std::string(embedded);
}

// Parses JSON text refusing a key given twice in one object. Only the objects whose own key is
// named in `dup_ok_under` (the PHP manifest's "versions") keep the later of two equal keys.
ojson parse_strict(std::string_view text, std::string_view dup_ok_under = {}) {
    struct Level {
        std::set<std::string> keys;
        bool dup_ok = false;
        std::string last_key;
    };
    std::vector<Level> stack;
    std::string pending_key;
    auto callback = [&](int, ojson::parse_event_t event, ojson& parsed) -> bool {
        switch (event) {
            case ojson::parse_event_t::object_start: {
                Level level;
                level.dup_ok = !dup_ok_under.empty() && stack.size() == 1 && pending_key == dup_ok_under;
                stack.push_back(std::move(level));
                break;
            }
            case ojson::parse_event_t::object_end:
                if (!stack.empty()) stack.pop_back();
                break;
            case ojson::parse_event_t::key: {
                const std::string key = parsed.get<std::string>();
                pending_key = key;
                if (!stack.empty() && !stack.back().keys.insert(key).second && !stack.back().dup_ok) {
                    throw ManifestError{fmt::format("duplicate key \"{}\"", key)};
                }
                break;
            }
            default:
                break;
        }
        return true;
    };
    return ojson::parse(text.begin(), text.end(), callback);
}

const ojson& required(const ojson& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) throw ManifestError{fmt::format("missing key \"{}\"", key)};
    return *it;
}

std::string required_text(const ojson& object, const char* key) {
    const ojson& value = required(object, key);
    if (!value.is_string()) throw ManifestError{fmt::format("\"{}\" must be a string", key)};
    return value.get<std::string>();
}

std::optional<std::string> optional_text(const ojson& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw ManifestError{fmt::format("\"{}\" must be a string", key)};
    return it->get<std::string>();
}

bool is_digest(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

// Reads "debs" (a list of URLs) with the digests of the optional "sha256" object beside it,
// which maps a URL to its package file's digest.
std::vector<DebPackage> read_packages(const ojson& object) {
    const ojson& debs = required(object, "debs");
    if (!debs.is_array()) throw ManifestError{"\"debs\" must be a list of strings"};
    const ojson* digests = nullptr;
    if (auto it = object.find("sha256"); it != object.end() && !it->is_null()) {
        if (!it->is_object()) throw ManifestError{"\"sha256\" must map package URLs to digests"};
        digests = &*it;
    }
    std::vector<DebPackage> packages;
    for (const ojson& url : debs) {
        if (!url.is_string()) throw ManifestError{"\"debs\" must be a list of strings"};
        DebPackage package{.url = url.get<std::string>(), .sha256 = {}};
        if (digests != nullptr) {
            if (auto d = digests->find(package.url); d != digests->end()) {
                if (!d->is_string() || !is_digest(d->get<std::string>())) {
                    throw ManifestError{fmt::format("digest of {} must be 64 hexadecimal digits", package.url)};
                }
                package.sha256 = d->get<std::string>();
            }
        }
        packages.push_back(std::move(package));
    }
    return packages;
}

template <typename F>
auto guarded(std::string_view json, std::string_view dup_ok_under, F&& read)
    -> std::expected<decltype(read(std::declval<const ojson&>())), RuntimeError> {
    try {
        const ojson doc = parse_strict(json, dup_ok_under);
        if (!doc.is_object()) throw ManifestError{"the manifest must be one JSON object"};
        return read(doc);
    } catch (const ManifestError& e) {
        return std::unexpected(RuntimeError::other(e.text));
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(RuntimeError::other(e.what()));
    }
}

std::string join_paths(const std::vector<fs::path>& dirs) {
    std::string out;
    for (const auto& d : dirs) {
        if (!out.empty()) out += ':';
        out += d.string();
    }
    return out;
}

// An extension folder is named by PHP's module API date (20220829). Debian's PHP 5 packages
// built with large-file support name it with a "+lfs" suffix (20060613+lfs).
bool is_extension_dir_name(std::string_view name) {
    if (name.ends_with("+lfs")) name.remove_suffix(4);
    if (name.size() < 8) return false;
    for (char c : name) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// A path of the manifest that names a place inside the bundle folder; the manifest is refused
// otherwise, so no layout or install ever joins an absolute or climbing path.
std::string inside_text(const ojson& object, const char* key, std::string_view owner) {
    std::string text = required_text(object, key);
    if (!bundle_relative_path(text)) {
        throw ManifestError{
            fmt::format("\"{}\"{} is not a path inside the bundle: {}", key, owner, text)};
    }
    return text;
}

}  // namespace

std::optional<fs::path> bundle_relative_path(std::string_view text) {
    if (text.empty() || text.front() == '/' || text.front() == '\\') return std::nullopt;
    fs::path out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = text.find_first_of("/\\", start);
        const std::string_view part =
            text.substr(start, slash == std::string_view::npos ? slash : slash - start);
        if (part == "..") return std::nullopt;
        if (!part.empty() && part != ".") out /= part;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

std::expected<ApacheBundle, RuntimeError> parse_apache_bundle(std::string_view json) {
    return guarded(json, {}, [](const ojson& doc) {
        return ApacheBundle{
            .version = required_text(doc, "version"),
            .exe = inside_text(doc, "exe", ""),
            .modules = inside_text(doc, "modules", ""),
            .mime_types = inside_text(doc, "mime_types", ""),
            .debs = read_packages(doc),
        };
    });
}

std::expected<PhpManifest, RuntimeError> parse_php_manifest(std::string_view json) {
    return guarded(json, "versions", [](const ojson& doc) {
        const ojson& versions = required(doc, "versions");
        if (!versions.is_object()) throw ManifestError{"\"versions\" must be an object"};
        PhpManifest manifest;
        for (const auto& [version, entry] : versions.items()) {
            if (!entry.is_object())
                throw ManifestError{fmt::format("version {} must be an object", version)};
            const std::string owner = fmt::format(" of PHP {}", version);
            std::optional<std::string> cgi = optional_text(entry, "cgi");
            if (cgi && !bundle_relative_path(*cgi)) {
                throw ManifestError{
                    fmt::format("\"cgi\"{} is not a path inside the bundle: {}", owner, *cgi)};
            }
            manifest.versions.emplace_back(version,
                                           DebBundle{
                                               .exe = inside_text(entry, "exe", owner),
                                               .debs = read_packages(entry),
                                               .min_glibc = optional_text(entry, "min_glibc"),
                                               .cgi = std::move(cgi),
                                           });
        }
        return manifest;
    });
}

std::expected<std::vector<DebPackage>, RuntimeError> parse_mysql_extras(std::string_view json) {
    return guarded(json, {}, [](const ojson& doc) { return read_packages(doc); });
}

std::expected<ApacheBundle, RuntimeError> apache_bundle() {
    auto text = manifest_text("apache.json", kEmbeddedApache);
    if (!text) return std::unexpected(RuntimeError::other(fmt::format("apache deb manifest: {}", text.error())));
    auto bundle = parse_apache_bundle(*text);
    if (!bundle) return std::unexpected(RuntimeError::other(fmt::format("apache deb manifest: {}", bundle.error().text)));
    return bundle;
}

std::optional<std::string> apache_bundle_version(Platform platform) {
    if (platform != Platform::LinuxX64) return std::nullopt;
    auto bundle = apache_bundle();
    if (!bundle || bundle->debs.empty()) return std::nullopt;
    return bundle->version;
}

std::expected<ApacheLayout, RuntimeError> apache_layout(const fs::path& dir) {
    auto bundle = apache_bundle();
    if (!bundle) return std::unexpected(bundle.error());
    // The reader has checked these paths already; joining only checked ones keeps a layout
    // built from any other source inside the bundle too.
    auto exe = bundle_relative_path(bundle->exe);
    auto modules = bundle_relative_path(bundle->modules);
    auto mime_types = bundle_relative_path(bundle->mime_types);
    if (!exe || !modules || !mime_types) {
        return std::unexpected(
            RuntimeError::other("apache deb manifest: a path is not inside the bundle"));
    }
    return ApacheLayout{
        .exe = dir / *exe,
        .modules_dir = dir / *modules,
        .mime_types = dir / *mime_types,
        .root = dir,
        .lib_path = bundle_lib_path(dir),
    };
}

std::expected<PhpManifest, RuntimeError> php_manifest() {
    auto text = manifest_text("php.json", kEmbeddedPhp);
    if (!text) return std::unexpected(RuntimeError::other(text.error()));
    return parse_php_manifest(*text);
}

std::optional<DebBundle> php_linux_manifest(std::string_view version) {
    auto manifest = php_manifest();
    if (!manifest) return std::nullopt;
    // The later of two equal version keys wins, as JSON readers usually keep it.
    std::optional<DebBundle> found;
    for (const auto& [v, bundle] : manifest->versions) {
        if (v == version) found = bundle;
    }
    if (found && found->debs.empty()) return std::nullopt;
    return found;
}

std::vector<std::string> php_manifest_versions() {
    auto manifest = php_manifest();
    if (!manifest) return {};
    return php_manifest_versions(*manifest, detected_glibc_version());
}

std::vector<std::string> php_manifest_versions(const PhpManifest& manifest, std::optional<GlibcVersion> glibc) {
    std::vector<std::string> versions;
    for (const auto& [version, bundle] : manifest.versions) {
        if (bundle.debs.empty() || !glibc_satisfies(bundle.min_glibc, glibc)) continue;
        if (std::find(versions.begin(), versions.end(), version) == versions.end()) versions.push_back(version);
    }
    sort_versions_newest_first(versions);
    return versions;
}

bool glibc_satisfies(const std::optional<std::string>& min_glibc, std::optional<GlibcVersion> glibc) {
    if (!min_glibc || !glibc) return true;
    std::vector<std::uint32_t> runs;
    const std::string& text = *min_glibc;
    for (std::size_t i = 0; i < text.size() && runs.size() < 2;) {
        if (text[i] < '0' || text[i] > '9') {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
        std::uint32_t value = 0;
        auto [ptr, ec] = std::from_chars(text.data() + i, text.data() + end, value);
        runs.push_back(ec == std::errc{} && ptr == text.data() + end ? value : 0);
        i = end;
    }
    const GlibcVersion required{runs.size() > 0 ? runs[0] : 0, runs.size() > 1 ? runs[1] : 0};
    return *glibc >= required;
}

std::expected<std::vector<DebPackage>, RuntimeError> mysql_extras() {
    auto text = manifest_text("mysql-extras.json", kEmbeddedMysqlExtras);
    if (!text) return std::unexpected(RuntimeError::other(fmt::format("mysql extras manifest: {}", text.error())));
    auto extras = parse_mysql_extras(*text);
    if (!extras) return std::unexpected(RuntimeError::other(fmt::format("mysql extras manifest: {}", extras.error().text)));
    return extras;
}

std::vector<fs::path> bundle_lib_dirs(const fs::path& dir) {
    return {dir / "usr/lib/x86_64-linux-gnu", dir / "lib/x86_64-linux-gnu", dir / "usr/lib", dir / "lib"};
}

std::optional<fs::path> find_php_extension_dir(const fs::path& dir) {
    for (const char* base : {"usr/lib/php", "usr/lib/php5"}) {
        std::error_code ec;
        fs::directory_iterator it(dir / base, ec);
        if (ec) continue;
        std::optional<fs::path> last;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            std::error_code type_ec;
            if (!it->is_directory(type_ec) || type_ec) continue;
            if (is_extension_dir_name(it->path().filename().string())) last = it->path();
        }
        if (last) return last;
    }
    return std::nullopt;
}

std::string bundle_lib_path(const fs::path& dir) { return join_paths(bundle_lib_dirs(dir)); }

std::string mysql_lib_path(const fs::path& dir) {
    std::vector<fs::path> dirs{dir / "lib", dir / "lib/private"};
    for (auto& d : bundle_lib_dirs(dir)) dirs.push_back(std::move(d));
    return join_paths(dirs);
}

}  // namespace vornek::runtime
