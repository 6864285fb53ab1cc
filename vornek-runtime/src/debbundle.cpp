#include "vornek/runtime/debbundle.hpp"

#include "vornek/core/files.hpp"
#include "vornek/core/log.hpp"
#include "vornek/runtime/archive.hpp"
#include "vornek/runtime/install.hpp"
#include "vornek/runtime/version.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <charconv>
#include <cstring>
#include <utility>

namespace vornek::runtime {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "vornek::runtime::debbundle";
constexpr std::string_view kArMagic = "!<arch>\n";
constexpr std::size_t kArHeader = 60;

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
        if (len == 0 || i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2) return false;
        }
        i += len;
    }
    return true;
}

// The size field of an ar header: an optional "+" and decimal digits fitting 64 bits.
std::optional<std::uint64_t> parse_ar_size(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Walks the ar headers and hands each member to `visit`, which returns false to stop. Returns
// false when the magic is missing or a header is malformed.
template <typename Visit>
bool walk_ar(std::span<const std::byte> bytes, Visit&& visit) {
    const std::string_view data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!data.starts_with(kArMagic)) return false;
    std::size_t offset = kArMagic.size();
    while (data.size() - offset >= kArHeader) {
        const std::string_view header = data.substr(offset, kArHeader);
        const std::string_view name = header.substr(0, 16);
        const std::string_view size_field = header.substr(48, 10);
        if (!valid_utf8(name) || !valid_utf8(size_field)) return false;
        auto size = parse_ar_size(trim(size_field));
        const std::size_t start = offset + kArHeader;
        if (!size || *size > data.size() - start) return false;
        ArMember member{.name = std::string(trim(name)), .offset = start, .size = static_cast<std::size_t>(*size)};
        if (!visit(member)) return true;
        offset = start + member.size;
        if (offset % 2 != 0) ++offset;
        if (offset > data.size()) break;
    }
    return true;
}

// The relative path of a .deb data entry. It follows `sanitize_archive_path` with no strip
// prefix, except that a colon is an ordinary character: Debian packages carry names such as
// usr/share/man/man3/Algorithm::Diff.3pm.gz, and on Linux a colon names no drive.
std::optional<fs::path> deb_entry_path(std::string_view name) {
    std::string copy(name);
    std::replace(copy.begin(), copy.end(), '\\', '/');
    fs::path out;
    std::string_view rest = copy;
    while (!rest.empty()) {
        const std::size_t slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") return std::nullopt;
        out /= part;
    }
    return out;
}

std::expected<std::string, RuntimeError> read_whole_file(const fs::path& path) {
    // The bound only keeps a runaway file from exhausting memory; a package is far smaller.
    auto bytes = core::read_small_file(path, std::size_t{1} << 30, core::FinalLink::Follow);
    if (!bytes)
        return std::unexpected(
            RuntimeError::io(bytes.error(), fmt::format("read {}", path.string())));
    return std::move(*bytes);
}

// Flushes the file system holding dir (every file unpacked into it); fails with Io.
std::expected<void, RuntimeError> sync_contents(const fs::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(RuntimeError::io_errno(fmt::format("open {}", dir.string())));
    if (::syncfs(fd) != 0) {
        auto err = RuntimeError::io_errno(fmt::format("sync {}", dir.string()));
        ::close(fd);
        return std::unexpected(err);
    }
    ::close(fd);
    return {};
}

std::string url_file_name(std::string_view url) {
    const std::size_t slash = url.rfind('/');
    return std::string(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

// Packages come over plain http, so one without a digest is refused before anything is
// fetched rather than unpacked unchecked.
std::expected<void, RuntimeError> require_digests(const std::vector<DebPackage>& debs) {
    for (const auto& deb : debs) {
        if (deb.sha256.empty()) {
            return std::unexpected(RuntimeError::other(fmt::format(
                "no SHA-256 digest known for {}: packages fetched over plain http are never unpacked unchecked",
                url_file_name(deb.url))));
        }
    }
    return {};
}

// A fresh folder only this process writes to, removed with what it holds when dropped. Packages
// are downloaded here, never into the folder being unpacked: an earlier package could have
// left a link at the next package's name there.
class DownloadFolder {
  public:
    static std::expected<DownloadFolder, RuntimeError> create(const fs::path& parent,
                                                              std::string_view stem) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec)
            return std::unexpected(RuntimeError::io(ec, fmt::format("create {}", parent.string())));
        std::string name = (parent / fmt::format("{}.XXXXXX", stem)).string();
        if (::mkdtemp(name.data()) == nullptr) {
            return std::unexpected(RuntimeError::io_errno(
                fmt::format("create a download folder in {}", parent.string())));
        }
        return DownloadFolder(fs::path(name));
    }
    DownloadFolder(DownloadFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    DownloadFolder& operator=(DownloadFolder&&) = delete;
    ~DownloadFolder() {
        if (!path_.empty()) remove_tree(path_);
    }
    const fs::path& path() const { return path_; }

  private:
    explicit DownloadFolder(fs::path path) : path_(std::move(path)) {}
    fs::path path_;
};

// Downloads one package to `file`, checks its digest and unpacks it into dest.
std::expected<void, RuntimeError> fetch_check_unpack(const DebPackage& deb, const fs::path& file,
                                                     const fs::path& dest) {
    // The file is created new (never opened through whatever might stand at its name).
    if (auto ok = download_to_file(deb.url, file, {}, TransferSettings{.exclusive = true}); !ok)
        return ok;
    auto got = verify_sha256(file);
    if (!got) return std::unexpected(got.error());
    if (!digest_matches(deb.sha256, *got)) {
        return std::unexpected(RuntimeError::checksum(url_file_name(deb.url), deb.sha256, *got));
    }
    if (auto ok = extract_deb(file, dest); !ok) return ok;
    std::error_code ec;
    fs::remove(file, ec);
    return {};
}

// Writes a small file others read: a temporary name beside it, flushed, then renamed.
std::expected<void, RuntimeError> write_file_atomically(const fs::path& path, std::string_view text) {
    if (auto ec = core::replace_file(path, text, 0644))
        return std::unexpected(RuntimeError::io(ec, fmt::format("write {}", path.string())));
    return {};
}

}  // namespace

std::optional<std::vector<ArMember>> read_ar_members(std::span<const std::byte> bytes) {
    std::vector<ArMember> members;
    if (!walk_ar(bytes, [&](const ArMember& m) {
            members.push_back(m);
            return true;
        })) {
        return std::nullopt;
    }
    return members;
}

std::expected<void, RuntimeError> extract_deb(const fs::path& deb, const fs::path& dest) {
    auto bytes = read_whole_file(deb);
    if (!bytes) return std::unexpected(bytes.error());
    const std::span<const std::byte> all(reinterpret_cast<const std::byte*>(bytes->data()), bytes->size());

    std::optional<ArMember> data;
    const bool well_formed = walk_ar(all, [&](const ArMember& m) {
        if (!m.name.starts_with("data.tar")) return true;
        data = m;
        return false;
    });
    if (!well_formed || !data) return std::unexpected(RuntimeError::other(fmt::format("{}: no data.tar member", deb.string())));

    TarCompression compression;
    if (data->name.ends_with(".zst")) {
        compression = TarCompression::Zstd;
    } else if (data->name.ends_with(".gz")) {
        compression = TarCompression::Gzip;
    } else if (data->name.ends_with(".xz")) {
        compression = TarCompression::Xz;
    } else {
        return std::unexpected(RuntimeError::other(
            fmt::format("{}: unsupported data compression '{}'", deb.string(), data->name)));
    }

    const std::string package = deb.filename().string();
    TarOptions options;
    options.sanitize = deb_entry_path;
    options.rejected = [&](std::string_view name) {
        return RuntimeError::other(fmt::format("unsafe path in {}: {}", deb.string(), name));
    };
    // An entry below a link that leaves the bundle (packages link into /etc/alternatives, for
    // one) is passed over so the rest of the package still lands, but never silently: a bundle
    // may then lack a file it needs. Any other failure, a full disk above all, fails the
    // package, so no bundle missing bytes is ever marked complete.
    options.skip_outside_links = true;
    options.on_skipped = [&](std::string_view name, const RuntimeError& error) {
        log::warn(kLogTarget, "package entry skipped",
                  {log::field("package", package), log::field("entry", name), log::field("error", error.message())});
    };
    return extract_tar_data(all.subspan(data->offset, data->size), compression, dest, options);
}

std::expected<fs::path, RuntimeError> install_deb_bundle(const RuntimeCatalogue& catalogue, RuntimeKind kind,
                                                         std::string_view version, std::string_view exe,
                                                         const std::vector<DebPackage>& debs,
                                                         std::optional<InstallProgress> progress) {
    // The version names folders and the main file is joined under the bundle: neither may
    // lead anywhere else.
    if (!is_version_text(version))
        return std::unexpected(RuntimeError::not_found(kind, std::string(version)));
    auto exe_rel = bundle_relative_path(exe);
    if (!exe_rel) {
        return std::unexpected(
            RuntimeError::other(fmt::format("{} {}: main file '{}' is not a path inside the bundle",
                                            variant_name(kind), version, exe)));
    }

    const fs::path& root = catalogue.root;
    const fs::path final_dir = runtime_dir(root, kind, version);
    std::error_code ec;
    if (fs::exists(final_dir / ".complete", ec)) return final_dir / *exe_rel;

    // A bundle whose manifest lists no packages is not offered; say so instead of unpacking
    // nothing and reporting the main file as missing.
    if (debs.empty()) {
        return std::unexpected(RuntimeError::other(
            fmt::format("{} {} is not offered on this system: its bundle lists no packages", variant_name(kind), version)));
    }
    if (auto ok = require_digests(debs); !ok) return std::unexpected(ok.error());

    const fs::path staging = root / ".tmp" / fmt::format("{}-{}-deb", dir_name(kind), version);
    remove_tree(staging);
    fs::create_directories(staging, ec);
    if (ec) return std::unexpected(RuntimeError::io(ec, fmt::format("create {}", staging.string())));

    auto downloads =
        DownloadFolder::create(root / ".tmp", fmt::format("{}-{}-debs", dir_name(kind), version));
    if (!downloads) return std::unexpected(downloads.error());
    const std::uint64_t total = debs.size();
    std::uint64_t finished = 0;
    for (const auto& deb : debs) {
        const fs::path file = downloads->path() / ("." + url_file_name(deb.url));
        if (auto ok = fetch_check_unpack(deb, file, staging); !ok)
            return std::unexpected(ok.error());
        ++finished;
        if (progress) {
            progress->downloaded = true;
            report_download_progress(progress->progress, finished, total);
        }
    }

    if (!fs::exists(staging / *exe_rel, ec)) {
        return std::unexpected(RuntimeError::other(fmt::format("{} {}: {} missing after extracting {} packages",
                                                               variant_name(kind), version, exe, total)));
    }
    if (auto ok = write_complete_marker(staging, version); !ok) return std::unexpected(ok.error());

    if (auto ok = publish_install(staging, final_dir); !ok) return std::unexpected(ok.error());
    log::info(kLogTarget, "bundle installed",
              {log::field("kind", variant_name(kind)), log::field("version", version), log::field("packages", total)});
    return final_dir / *exe_rel;
}

std::expected<void, RuntimeError> check_mysql_extras(const fs::path& install) {
    std::error_code ec;
    if (fs::exists(install / ".extras", ec)) return {};
    auto extras = mysql_extras();
    if (!extras) return std::unexpected(extras.error());
    return require_digests(*extras);
}

std::expected<void, RuntimeError> install_mysql_extras(const fs::path& install, const fs::path& downloads) {
    const fs::path marker = install / ".extras";
    std::error_code ec;
    if (fs::exists(marker, ec)) return {};
    auto extras = mysql_extras();
    if (!extras) return std::unexpected(extras.error());
    return install_mysql_extras(install, downloads, *extras);
}

std::expected<void, RuntimeError> install_mysql_extras(const fs::path& install, const fs::path& downloads,
                                                       const std::vector<DebPackage>& extras) {
    const fs::path marker = install / ".extras";
    std::error_code ec;
    if (fs::exists(marker, ec)) return {};
    if (auto ok = require_digests(extras); !ok) return ok;
    auto folder = DownloadFolder::create(downloads, "extras");
    if (!folder) return std::unexpected(folder.error());
    std::string urls;
    for (const auto& deb : extras) {
        if (auto ok = fetch_check_unpack(deb, folder->path() / url_file_name(deb.url), install);
            !ok)
            return ok;
        if (!urls.empty()) urls += '\n';
        urls += deb.url;
    }
    // The libraries reach the disk before the marker that vouches for them.
    if (auto ok = sync_contents(install); !ok) return ok;
    return write_file_atomically(marker, urls);
}

}  // namespace vornek::runtime
