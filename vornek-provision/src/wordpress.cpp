#include "vornek/provision/wordpress.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>

#include "vornek/core/files.hpp"
#include "vornek/core/text.hpp"
#include "vornek/core/unique_fd.hpp"
#include "vornek/runtime/archive.hpp"
#include "vornek/runtime/catalogue.hpp"
#include "vornek/runtime/version_lists.hpp"
#include "vornek/supervisor/platform.hpp"

namespace vornek::provision {

namespace fs = std::filesystem;

namespace {

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n\v\f");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n\v\f") - first + 1);
}

std::uint64_t system_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// The sort key of a version: its first four parts as numbers; a part that is missing, empty or
// not a number counts as 0 (a leading "+" is accepted).
std::array<std::uint32_t, 4> version_key(std::string_view version) {
    std::array<std::uint32_t, 4> key{};
    std::size_t start = 0;
    for (std::size_t i = 0; i < key.size() && start <= version.size(); ++i) {
        std::size_t end = version.find('.', start);
        if (end == std::string_view::npos) end = version.size();
        std::string_view part = version.substr(start, end - start);
        if (!part.empty() && part.front() == '+') part.remove_prefix(1);
        std::uint32_t value = 0;
        auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
        key[i] = (!part.empty() && ec == std::errc{} && p == part.data() + part.size()) ? value : 0;
        if (end == version.size()) break;
        start = end + 1;
    }
    return key;
}

std::optional<runtime::CachedIndex> read_cache(const fs::path& file) {
    auto text = core::read_small_file(file, 16 * 1024 * 1024, core::FinalLink::Follow);
    if (!text) return std::nullopt;
    return runtime::parse_cached_index(*text);
}

std::string sha1_of(const fs::path& file, std::error_code& ec) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        ec = std::make_error_code(std::errc::io_error);
        return {};
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1) {
        ec = std::make_error_code(std::errc::not_enough_memory);
        return {};
    }
    std::array<char, 1 << 16> buf{};
    while (in) {
        in.read(buf.data(), buf.size());
        if (in.gcount() > 0)
            EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(in.gcount()));
    }
    if (in.bad()) {
        ec = std::make_error_code(std::errc::io_error);
        return {};
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), md.data(), &len);
    std::string hex;
    for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
    return hex;
}

// The digest of a .sha1 file: its first word, 40 hex digits.
std::optional<std::string> published_sha1(std::string_view body) {
    body = trim(body);
    body = body.substr(0, body.find_first_of(" \t\r\n"));
    if (body.size() != 40) return std::nullopt;
    std::string out;
    for (char c : body) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
        out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

std::error_code sync_file(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {errno, std::generic_category()};
    core::UniqueFd owner(fd);
    if (::fsync(fd) != 0) return {errno, std::generic_category()};
    return {};
}

void sync_dir(const fs::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    core::UniqueFd owner(fd);
    ::fsync(fd);
}

std::string temp_suffix() {
    std::random_device rd;
    return fmt::format(".part-{}-{:08x}", ::getpid(), rd());
}

// One format's download: into a temporary name beside the final one, checked against the SHA-1
// the upstream publishes beside every archive, then renamed into place. Nothing but a checked,
// complete file ever carries the final name, which WP-CLI trusts as well.
std::expected<void, std::string> download_checked(const fs::path& file, std::string_view version,
                                                  std::string_view ext,
                                                  const runtime::ProgressReporter& reporter) {
    const std::string url = wordpress_archive_url(version, ext);
    auto checksum = runtime::fetch_text(url + ".sha1");
    if (!checksum)
        return std::unexpected(fmt::format("checksum unavailable: {}", checksum.error().message()));
    auto expected = published_sha1(*checksum);
    if (!expected)
        return std::unexpected(
            fmt::format("checksum unavailable: {}.sha1 holds no SHA-1 digest", url));

    const fs::path tmp = file.string() + temp_suffix();
    auto progress =
        runtime::DownloadProgress::start(fmt::format("WordPress {}", version), reporter);
    auto fail = [&](std::string why) -> std::expected<void, std::string> {
        std::error_code ignored;
        fs::remove(tmp, ignored);
        return std::unexpected(std::move(why));
    };
    auto downloaded = runtime::download_to_file(url, tmp, progress);
    if (!downloaded) return fail(downloaded.error().message());
    std::error_code ec;
    const std::string got = sha1_of(tmp, ec);
    if (ec) return fail(fmt::format("read {}: {}", tmp.string(), ec.message()));
    if (got != *expected) return fail(ProvisionError::checksum(*expected, got).message());
    if (auto synced = sync_file(tmp))
        return fail(fmt::format("sync {}: {}", tmp.string(), synced.message()));
    if (::rename(tmp.c_str(), file.c_str()) != 0) {
        return fail(fmt::format("rename {}: {}", file.string(),
                                std::error_code(errno, std::generic_category()).message()));
    }
    sync_dir(file.parent_path());
    return {};
}

}  // namespace

bool is_wordpress_version(std::string_view text) {
    std::size_t parts = 0;
    std::size_t start = 0;
    while (true) {
        std::size_t end = text.find('.', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view part = text.substr(start, end - start);
        if (part.empty() || part.size() > 9) return false;
        for (char c : part) {
            if (c < '0' || c > '9') return false;
        }
        ++parts;
        if (end == text.size()) break;
        start = end + 1;
    }
    return parts >= 2 && parts <= 4;
}

fs::path wp_cli_cache_dir() {
    fs::path cache;
    const char* dir = std::getenv("WP_CLI_CACHE_DIR");
    const char* home = std::getenv("HOME");
    if (dir != nullptr && *dir != '\0') {
        cache = dir;
    } else if (home != nullptr && *home != '\0') {
        cache = fs::path(home) / ".wp-cli" / "cache";
    } else {
        cache = fs::path(".") / ".wp-cli" / "cache";
    }
    return cache / "core";
}

std::optional<fs::path> wordpress_archive_path(const fs::path& core_dir, std::string_view version) {
    if (!is_wordpress_version(version)) return std::nullopt;
    for (std::string_view ext : {"tar.gz", "zip"}) {
        fs::path file = core_dir / fmt::format("wordpress-{}-en_US.{}", version, ext);
        std::error_code ec;
        if (fs::exists(file, ec)) return file;
    }
    return std::nullopt;
}

std::string wordpress_archive_url(std::string_view version, std::string_view ext) {
    return runtime::endpoint_url(runtime::Endpoint::WordPressDownload,
                                 fmt::format("/wordpress-{}.{}", version, ext));
}

std::string wordpress_stable_check_url() {
    return runtime::endpoint_url(runtime::Endpoint::WordPressApi, "/core/stable-check/1.0/");
}

std::expected<fs::path, ProvisionError> fetch_wordpress_archive(
    const fs::path& core_dir, std::string_view version, const runtime::ProgressReporter& reporter) {
    // The version becomes part of a file name and a URL: nothing but a release number may.
    if (!is_wordpress_version(version)) {
        return std::unexpected(ProvisionError::other(fmt::format(
            "WordPress version \"{}\" is not a release number such as 6.8.2", version)));
    }
    std::error_code ec;
    fs::create_directories(core_dir, ec);
    if (ec) return std::unexpected(ProvisionError::from_io(ec, core_dir.string()));

    // Either format already cached will do; only then is anything downloaded.
    if (wordpress_archive_path(core_dir, version)) return core_dir;
    std::vector<std::string> reasons;
    for (std::string_view ext : {"tar.gz", "zip"}) {
        const fs::path file = core_dir / fmt::format("wordpress-{}-en_US.{}", version, ext);
        auto done = download_checked(file, version, ext, reporter);
        if (done) {
            if (reporter) {
                reporter(runtime::ProgressEvent{"Downloaded", fmt::format("WordPress {}", version),
                                                std::nullopt, true});
            }
            return core_dir;
        }
        reasons.push_back(fmt::format("{}: {}", ext, done.error()));
    }
    std::string joined;
    for (const auto& reason : reasons) {
        if (!joined.empty()) joined += "; ";
        joined += reason;
    }
    return std::unexpected(ProvisionError::other(
        fmt::format("WordPress {} could not be downloaded ({})", version, joined)));
}

std::expected<void, ProvisionError> unpack_wordpress(const fs::path& archive,
                                                     const fs::path& dest) {
    std::error_code ec;
    fs::create_directories(dest, ec);
    if (ec) return std::unexpected(ProvisionError::from_io(ec, dest.string()));
    const std::string name = archive.string();
    const bool zip = name.size() >= 4 && name.compare(name.size() - 4, 4, ".zip") == 0;
    auto unpacked = zip ? runtime::extract_zip(archive, dest, "wordpress/")
                        : runtime::extract_tar_gz(archive, dest, "wordpress/");
    if (!unpacked) {
        return std::unexpected(
            ProvisionError::other(fmt::format("unpack {}: {}", name, unpacked.error().message())));
    }
    return {};
}

std::expected<std::vector<fs::path>, ProvisionError> unpack_wordpress_over(const fs::path& archive,
                                                                         const fs::path& dest) {
    std::error_code ec;
    fs::create_directories(dest, ec);
    if (ec) return std::unexpected(ProvisionError::from_io(ec, dest.string()));
    std::vector<fs::path> kept;
    runtime::ExtractOptions options;
    options.strip = "wordpress/";
    options.keep_links = true;
    options.on_kept_link = [&kept](const fs::path& link) { kept.push_back(link); };
    const std::string name = archive.string();
    const bool zip = name.size() >= 4 && name.compare(name.size() - 4, 4, ".zip") == 0;
    auto unpacked = zip ? runtime::extract_zip(archive, dest, options)
                        : runtime::extract_tar_gz(archive, dest, options);
    if (!unpacked) {
        return std::unexpected(
            ProvisionError::other(fmt::format("unpack {}: {}", name, unpacked.error().message())));
    }
    return kept;
}

std::vector<std::string> parse_stable_check(std::string_view body) {
    std::vector<std::string> versions;
    std::size_t start = 0;
    while (start <= body.size()) {
        std::size_t end = body.find('"', start);
        if (end == std::string_view::npos) end = body.size();
        const std::string_view piece = body.substr(start, end - start);
        const bool plain = !piece.empty() && piece.size() <= 12 &&
                           piece.find_first_not_of("0123456789.") == std::string_view::npos &&
                           piece.find('.') != std::string_view::npos;
        if (plain && std::find(versions.begin(), versions.end(), piece) == versions.end()) {
            versions.emplace_back(piece);
        }
        if (end == body.size()) break;
        start = end + 1;
    }
    std::stable_sort(
        versions.begin(), versions.end(),
        [](const std::string& a, const std::string& b) { return version_key(a) > version_key(b); });
    return versions;
}

std::expected<std::vector<std::string>, runtime::RuntimeError> fetch_wordpress_versions(
    const fs::path& cache_file, std::chrono::seconds max_age, const WpVersionEnv& env) {
    const std::uint64_t now = env.now ? env.now() : system_now();
    const auto cached = read_cache(cache_file);
    const bool have_cached = cached && !cached->versions.empty();
    if (have_cached) {
        const std::uint64_t age = now > cached->fetched_at ? now - cached->fetched_at : 0;
        if (max_age.count() > 0 && age < static_cast<std::uint64_t>(max_age.count()))
            return cached->versions;
    }

    auto body = env.fetch ? env.fetch() : runtime::fetch_text(wordpress_stable_check_url());
    if (!body) {
        if (have_cached) return cached->versions;
        return std::unexpected(body.error());
    }
    auto versions = parse_stable_check(*body);
    if (versions.empty()) {
        if (have_cached) return cached->versions;
        return std::unexpected(runtime::RuntimeError::other("upstream listed no versions"));
    }
    std::error_code ignored;
    fs::create_directories(cache_file.parent_path(), ignored);
    (void)supervisor::platform::write_file_atomic(
        cache_file, runtime::render_cached_index(runtime::CachedIndex{now, versions}));
    return versions;
}

std::optional<std::string> latest_wordpress_version(const fs::path& cache_dir,
                                                    std::chrono::seconds max_age,
                                                    const WpVersionEnv& env) {
    auto versions = fetch_wordpress_versions(cache_dir / kVersionCacheName, max_age, env);
    if (!versions || versions->empty()) return std::nullopt;
    return versions->front();
}

std::expected<std::vector<std::string>, runtime::RuntimeError> list_wordpress_versions(
    const fs::path& cache_dir, std::chrono::seconds max_age, const WpVersionEnv& env) {
    return fetch_wordpress_versions(cache_dir / kVersionCacheName, max_age, env);
}

std::expected<std::string, ProvisionError> resolve_wp_version(const core::Paths& paths,
                                                              std::string_view requested,
                                                              const WpVersionEnv& env) {
    const std::string_view text = trim(requested);
    if (text.empty() || text == "latest") {
        return latest_wordpress_version(paths.cache_dir, kVersionListMaxAge, env)
            .value_or(std::string(kFallbackWpVersion));
    }
    if (!is_wordpress_version(text)) {
        return std::unexpected(ProvisionError::other(
            fmt::format("WordPress version \"{}\" is not a release number such as 6.8.2", text)));
    }
    return std::string(text);
}

std::expected<void, ProvisionError> copy_dir_recursive(const fs::path& src, const fs::path& dst) {
    std::error_code ec;
    fs::create_directories(dst, ec);
    if (ec) return std::unexpected(ProvisionError::from_io(ec, dst.string()));
    fs::directory_iterator it(src, ec);
    if (ec) return std::unexpected(ProvisionError::from_io(ec, src.string()));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path target = dst / it->path().filename();
        const auto status = it->symlink_status(ec);
        if (ec) return std::unexpected(ProvisionError::from_io(ec, it->path().string()));
        if (fs::is_directory(status)) {
            auto copied = copy_dir_recursive(it->path(), target);
            if (!copied) return copied;
        } else if (fs::is_symlink(status)) {
            // A link is copied as a link: following one could copy a tree from outside the site.
            fs::remove(target, ec);
            fs::copy_symlink(it->path(), target, ec);
        } else {
            fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, ec);
        }
        if (ec) return std::unexpected(ProvisionError::from_io(ec, target.string()));
    }
    if (ec) return std::unexpected(ProvisionError::from_io(ec, src.string()));
    return {};
}

std::expected<std::vector<std::string>, ProvisionError> copy_dir_contents(const fs::path& src,
                                                                          const fs::path& dst) {
    std::error_code ec;
    fs::directory_iterator it(src, ec);
    if (ec) return std::vector<std::string>{};
    fs::create_directories(dst, ec);
    if (ec) return std::unexpected(ProvisionError::from_io(ec, dst.string()));
    std::vector<std::string> copied;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = core::decode_utf8_lossy(it->path().filename().string());
        const fs::path target = dst / it->path().filename();
        std::error_code entry_ec;
        const auto status = it->symlink_status(entry_ec);
        if (entry_ec) continue;
        // A link at the target is the user's own (a theme kept in a folder elsewhere); it is
        // neither replaced nor written through.
        if (fs::is_symlink(fs::symlink_status(target, entry_ec))) {
            copied.push_back(name);
            continue;
        }
        if (fs::is_directory(status)) {
            auto done = copy_dir_recursive(it->path(), target);
            if (!done) return std::unexpected(done.error());
        } else {
            if (fs::is_symlink(status)) {
                fs::remove(target, entry_ec);
                fs::copy_symlink(it->path(), target, entry_ec);
            } else {
                fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, entry_ec);
            }
            if (entry_ec) continue;
        }
        copied.push_back(name);
    }
    return copied;
}

}  // namespace vornek::provision
