/*
 * Installs runtimes such as PHP, MySQL and Apache below a root folder and works out where their
 * programs lie. ensure_runtime picks a source (a package bundle, a catalogue entry or a remote
 * spec) and holds an InstallLock while files are fetched and unpacked. A catalogue item is
 * downloaded to .tmp, checked against its digest if it has one, unpacked into a staging folder,
 * marked complete and then renamed to its final place. That order matters: the marker is written
 * after the content, and the rename comes last, so the final folder appears in one step. Callers
 * of install_runtime outside ensure_runtime need the same lock.
 */
#include "vornek/runtime/install.hpp"

#include "vornek/core/unique_fd.hpp"

#include "vornek/core/log.hpp"
#include "vornek/runtime/archive.hpp"
#include "vornek/runtime/debbundle.hpp"
#include "vornek/runtime/manifests.hpp"
#include "vornek/runtime/version.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <vector>

namespace vornek::runtime {

using core::UniqueFd;

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "vornek::runtime::install";

// enable_php_extensions writes the extensions it finds to php.ini in this order.
constexpr std::array<std::string_view, 14> kPhpExtensions{
    "php_openssl.dll", "php_curl.dll",     "php_mysql.dll",    "php_mysqli.dll", "php_pdo.dll",
    "php_pdo_mysql.dll", "php_mbstring.dll", "php_zip.dll",     "php_gd2.dll",    "php_gd.dll",
    "php_fileinfo.dll", "php_exif.dll",     "php_intl.dll",     "php_sodium.dll"};

// Looks at the entry itself and not at a link's target, so a dangling link counts as existing and
// is not overwritten by callers that test with this.
bool exists_entry(const fs::path& p) {
    std::error_code ec;
    auto st = fs::symlink_status(p, ec);
    return !ec && fs::exists(st);
}

// Length of a Unicode white-space character at the start of s (UTF-8), or 0.
std::size_t leading_space(std::string_view s) {
    if (s.empty()) return 0;
    unsigned char c = static_cast<unsigned char>(s[0]);
    // The range from tab to carriage return covers the ASCII codes 9 to 13.
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    static constexpr std::array<std::string_view, 18> kSpaces{
        "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
        "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
        "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE3\x80\x80"};
    for (auto sp : kSpaces) {
        if (s.starts_with(sp)) return sp.size();
    }
    if (s.starts_with("\xE2\x81\x9F")) return 3;
    return 0;
}

// Tries the last one, two and three bytes. The match has to span the whole tail, so a stray last
// byte of a longer character is not taken for a space: for a two-byte space, length 1 finds
// nothing and length 2 matches.
std::size_t trailing_space(std::string_view s) {
    for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
        std::string_view tail = s.substr(s.size() - len);
        if (leading_space(tail) == len) return len;
    }
    return 0;
}

// Only whole space characters are cut, so the remaining text stays valid UTF-8 if it was valid
// before. Text made only of spaces becomes empty.
std::string_view trim_unicode(std::string_view s) {
    while (std::size_t n = leading_space(s)) s.remove_prefix(n);
    while (std::size_t n = trailing_space(s)) s.remove_suffix(n);
    return s;
}

// 5.3.29 and 4.4.9 are older; 5.4.0 and 8.0.30 are not.
bool older_than_5_4(std::string_view version) {
    auto v = parse_dotted_version(version);
    return v.major < 5 || (v.major == 5 && v.minor < 4);
}

RuntimeError bad_version(RuntimeKind kind, std::string_view version) {
    return RuntimeError::other(
        fmt::format("refusing {} version \"{}\": a version is made of digits and dots", display_name(kind), version));
}

// Flushes a folder's entry list, so a rename into it survives a power loss. Best effort.
void sync_folder(const fs::path& dir) {
    // A folder is opened read-only, which is enough for fsync; a failure is ignored here.
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) ::fsync(fd.get());
}

// Creates the file rel below the folder dir for writing. The folder is opened once and every
// step is taken relative to it without following a link, so a link an archive left in the
// folder (at the name itself or on the way to it) can never carry the write elsewhere. With
// `replace` whatever stands at the name is removed first; without it an existing entry fails
// the creation.
std::expected<UniqueFd, RuntimeError> create_in_folder(const fs::path& dir, const fs::path& rel,
                                                       mode_t mode, bool replace) {
    const std::string shown = (dir / rel).string();
    UniqueFd parent(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent)
        return std::unexpected(RuntimeError::io_errno(fmt::format("open {}", dir.string())));
    const fs::path folders = rel.parent_path();
    for (const auto& part : folders) {
        // A folder that already exists is fine. If the name is taken by a link or a file instead,
        // the openat that follows fails.
        if (::mkdirat(parent.get(), part.c_str(), 0755) != 0 && errno != EEXIST) {
            return std::unexpected(
                RuntimeError::io_errno(fmt::format("create folder for {}", shown)));
        }
        // Each opened folder becomes the base of the next step, so for a/b/c the folder b is
        // looked up inside the a that was opened, not by its full path again.
        UniqueFd next(
            ::openat(parent.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next)
            return std::unexpected(
                RuntimeError::io_errno(fmt::format("open folder for {}", shown)));
        parent = std::move(next);
    }
    const std::string leaf = rel.filename().string();
    // unlinkat without flags removes files and links themselves, but Linux answers EISDIR for a
    // folder, which then has to go as a tree. ENOENT means that the name is already free.
    if (replace && ::unlinkat(parent.get(), leaf.c_str(), 0) != 0 && errno != ENOENT) {
        if (errno != EISDIR)
            return std::unexpected(RuntimeError::io_errno(fmt::format("replace {}", shown)));
        if (auto ec = remove_tree(dir / rel))
            return std::unexpected(RuntimeError::io(ec, fmt::format("replace {}", shown)));
    }
    // O_EXCL makes the call fail if anything stands at the name, including an entry that appeared
    // after the removal above.
    UniqueFd fd(::openat(parent.get(), leaf.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) return std::unexpected(RuntimeError::io_errno(fmt::format("create {}", shown)));
    return fd;
}

// Goes on after a short write with the unwritten rest and repeats a call interrupted by a signal.
// The name in shown is used only for error messages.
std::expected<void, RuntimeError> write_all(int fd, std::string_view text,
                                            const std::string& shown) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(RuntimeError::io_errno(fmt::format("write {}", shown)));
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Writes text to the new file dir/name (see create_in_folder); with sync the bytes reach the
// disk first.
std::expected<void, RuntimeError> write_text_file(const fs::path& dir, std::string_view name,
                                                  std::string_view text, bool sync, bool replace) {
    const std::string shown = (dir / name).string();
    auto fd = create_in_folder(dir, name, 0644, replace);
    if (!fd) return std::unexpected(fd.error());
    if (auto ok = write_all(fd->get(), text, shown); !ok) return ok;
    // The flush has to come before the close, while the descriptor is still there to flush.
    if (sync && ::fsync(fd->get()) != 0)
        return std::unexpected(RuntimeError::io_errno(fmt::format("sync {}", shown)));
    if (auto closed = fd->close())
        return std::unexpected(RuntimeError::io(closed, fmt::format("close {}", shown)));
    return {};
}

// Copies a downloaded single-file item into the staging folder as rel.
std::expected<void, RuntimeError> copy_into_staging(const fs::path& file, const fs::path& staging,
                                                    const fs::path& rel, mode_t mode) {
    const std::string shown = (staging / rel).string();
    UniqueFd in(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return std::unexpected(RuntimeError::io_errno(fmt::format("open {}", file.string())));
    auto out = create_in_folder(staging, rel, mode, true);
    if (!out) return std::unexpected(out.error());
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
            return std::unexpected(RuntimeError::io_errno(fmt::format("read {}", file.string())));
        if (n == 0) break;
        if (auto ok = write_all(
                out->get(), std::string_view(buffer.data(), static_cast<std::size_t>(n)), shown);
            !ok) {
            return ok;
        }
    }
    // The mode is set explicitly: the creation mode is narrowed by the umask, and a program
    // that cannot be started would make the install "succeed" unusable.
    if (::fchmod(out->get(), mode) != 0)
        return std::unexpected(RuntimeError::io_errno(fmt::format("set mode of {}", shown)));
    if (auto closed = out->close())
        return std::unexpected(RuntimeError::io(closed, fmt::format("close {}", shown)));
    return {};
}

// Steps 3 to 8 for an item of the catalogue or of the templates.
std::expected<fs::path, RuntimeError> install_item(const RuntimeCatalogue& catalogue, const RuntimeSpec& item,
                                                   std::optional<InstallProgress> progress) {
    const fs::path& root = catalogue.root;
    // Asked again under the lock: an install that had to wait finds the finished result of the one
    // before it and downloads nothing.
    if (is_installed(root, item)) return runtime_exe_path(root, item);
    fs::path file = root / ".tmp" / fmt::format("{}-{}.download", dir_name(item.kind), item.version);
    log::info(kLogTarget, "downloading runtime",
              {log::field("kind", dir_name(item.kind)), log::field("version", item.version), log::field("url", item.url)});
    auto downloaded = progress ? download_to_file(item.url, file, *progress) : download_to_file(item.url, file);
    if (!downloaded) return std::unexpected(downloaded.error());
    auto installed = install_runtime(catalogue, item, file);
    if (!installed) return installed;
    std::error_code ec;
    // The download is no longer needed once the install is published; failing to delete it does
    // not undo the install.
    fs::remove(file, ec);
    return installed;
}

}  // namespace

// Matches whole requests only: "8.4" becomes "8.4.20", while "8.4.1" or an unknown text comes back
// unchanged.
std::string php_version_alias(std::string_view request) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kAliases{{
        {"latest", "8.5.5"}, {"8", "8.5.5"},    {"8.5", "8.5.5"},  {"8.4", "8.4.20"}, {"8.3", "8.3.30"},
        {"8.2", "8.2.28"},   {"8.1", "8.1.32"}, {"8.0", "8.0.30"}, {"7", "7.0.33"},   {"7.4", "7.4.33"},
        {"7.3", "7.3.33"},   {"7.2", "7.2.34"}, {"7.1", "7.1.33"}, {"7.0", "7.0.33"}, {"5", "5.6.40"},
        {"5.0", "5.6.40"},   {"5.1", "5.6.40"}, {"5.2", "5.6.40"}, {"5.3", "5.6.40"}, {"5.4", "5.6.40"},
        {"5.5", "5.6.40"},   {"5.6", "5.6.40"},
    }};
    for (const auto& [from, to] : kAliases) {
        if (from == request) return std::string(to);
    }
    return std::string(request);
}

// Returns the first manifest version in the line, so the answer is the newest only as long as
// php_manifest_versions lists newer versions first.
std::optional<std::string> newest_manifest_php_version(std::string_view line) {
    while (line.ends_with('.')) line.remove_suffix(1);
    // The dot at the end keeps lines apart: "8.1." matches 8.1.32 but not 8.10.0.
    std::string prefix = fmt::format("{}.", line);
    for (auto& version : php_manifest_versions()) {
        if (version.starts_with(prefix)) return version;
    }
    return std::nullopt;
}

// Two dots mark a full version, which is returned trimmed and without a lookup. On Linux the
// manifest decides before the alias table; "latest" matches no manifest prefix and so reaches the
// table. The result is not validated here; ensure_runtime does that.
std::string resolve_php_version(std::string_view request, Platform platform) {
    std::string_view trimmed = trim_unicode(request);
    if (std::count(trimmed.begin(), trimmed.end(), '.') == 2) return std::string(trimmed);
    if (platform == Platform::LinuxX64) {
        if (auto newest = newest_manifest_php_version(trimmed)) return *newest;
    }
    return php_version_alias(trimmed);
}

// Returns the path of the runtime's program and installs the runtime first if needed. Linux PHP
// versions in the manifest and Apache come from package bundles; everything else goes through the
// catalogue and then the remote lookup.
std::expected<fs::path, RuntimeError> ensure_runtime(const RuntimeCatalogue& catalogue, RuntimeKind kind,
                                                     std::string_view version, Platform platform,
                                                     std::optional<InstallProgress> progress) {
    // The version names a download location and an install folder that a later attempt
    // removes recursively: anything but a plain version text is refused before either is
    // touched.
    if (!is_version_text(version)) return std::unexpected(bad_version(kind, version));
    const fs::path& root = catalogue.root;
    if (platform == Platform::LinuxX64 && kind == RuntimeKind::Php) {
        // A PHP version that the manifest does not list falls through to the catalogue search
        // below.
        if (auto bundle = php_linux_manifest(version)) {
            // The lock is a local of this block, so it is held until install_deb_bundle has
            // returned.
            auto lock = InstallLock::acquire(root, kind, version);
            if (!lock) return std::unexpected(lock.error());
            return install_deb_bundle(catalogue, kind, version, bundle->exe, bundle->debs, progress);
        }
    }
    if (kind == RuntimeKind::Apache) {
        if (platform != Platform::LinuxX64) {
            return std::unexpected(
                RuntimeError::other("Apache is only bundled for Linux at the moment; sites on this platform use nginx"));
        }
        auto bundle = apache_bundle();
        if (!bundle) return std::unexpected(bundle.error());
        // Apache is installed in the bundle's own version, not the requested one, so that text
        // needs its own check before it becomes part of a path.
        if (!is_version_text(bundle->version)) return std::unexpected(bad_version(kind, bundle->version));
        auto lock = InstallLock::acquire(root, kind, bundle->version);
        if (!lock) return std::unexpected(lock.error());
        return install_deb_bundle(catalogue, kind, bundle->version, bundle->exe, bundle->debs, progress);
    }

    const RuntimeSpec* found = nullptr;
    for (const auto& entry : catalogue.entries) {
        // Kind, platform and version all have to match; the first such entry wins.
        if (entry.kind == kind && entry.platform == platform && entry.version == version) {
            found = &entry;
            break;
        }
    }
    // Declared outside the if because found points into it until the install is done.
    std::optional<RuntimeSpec> remote;
    if (found == nullptr) {
        remote = resolve_remote_spec(kind, version, platform);
        if (!remote) return std::unexpected(RuntimeError::not_found(kind, std::string(version)));
        found = &*remote;
    }
    if (kind == RuntimeKind::MySql && platform == Platform::LinuxX64) {
        // The extra libraries are checked first: without their digests the install cannot
        // finish, so the server archive is not fetched only to be left unusable.
        if (auto ok = check_mysql_extras(runtime_dir(root, kind, version)); !ok) return std::unexpected(ok.error());
    }

    fs::path path;
    {
        // Two installs of one runtime would share the download name, the staging folder and the
        // final rename; the second waits and then finds the first one's result.
        auto lock = InstallLock::acquire(root, kind, version);
        if (!lock) return std::unexpected(lock.error());
        auto installed = install_item(catalogue, *found, progress);
        if (!installed) return installed;
        path = std::move(*installed);

        if (kind == RuntimeKind::Php) {
            // Also runs for a runtime that was already installed, so a php.ini that could not be
            // written last time is tried again.
            if (auto ok = enable_php_extensions(path); !ok) return std::unexpected(ok.error());
        }
        if (kind == RuntimeKind::MySql && platform == Platform::LinuxX64) {
            // The packages are fetched into a folder of this version, which the lock above
            // covers; another version installing at the same time uses its own.
            const fs::path downloads = root / ".tmp" / fmt::format("{}-{}-extras", dir_name(kind), version);
            auto extras = install_mysql_extras(runtime_dir(root, kind, version), downloads);
            if (!extras) return std::unexpected(extras.error());
            std::error_code ec;
            // Not recursive: the folder goes only if it is empty, and leftover packages stay where
            // they are.
            fs::remove(downloads, ec);
            return path;
        }
    }
    if ((kind == RuntimeKind::Php || kind == RuntimeKind::MySql) &&
        (platform == Platform::WindowsX64 || platform == Platform::WindowsX86)) {
        // Runs after the lock is released, and for runtimes that were already installed as well;
        // files already in place are skipped.
        auto placed = place_vc_runtime(path);
        if (!placed) {
            return std::unexpected(RuntimeError::other(fmt::format(
                "could not place the Visual C++ runtime beside {}: {}", path.string(), placed.error().message())));
        }
    }
    return path;
}

// Unpacks a downloaded item and publishes it, replacing what is at its final folder. The staging
// folder is keyed by kind and version, so two calls for the same item must not overlap.
std::expected<fs::path, RuntimeError> install_runtime(const RuntimeCatalogue& catalogue, const RuntimeSpec& item,
                                                      const fs::path& file) {
    if (!is_version_text(item.version)) return std::unexpected(bad_version(item.kind, item.version));
    if (!item.sha256.empty()) {
        // The digest is compared before staging is touched, so a mismatch leaves both the staging
        // folder and an existing install as they were.
        auto digest = verify_sha256(file);
        if (!digest) return std::unexpected(digest.error());
        if (!digest_matches(item.sha256, *digest)) {
            return std::unexpected(RuntimeError::checksum(
                fmt::format("{} {}", variant_name(item.kind), item.version), item.sha256, *digest));
        }
    }
    const fs::path& root = catalogue.root;
    // Staging lies below the same root as the final folder, because a rename works only within one
    // file system.
    const fs::path staging = root / ".tmp" / fmt::format("{}-{}", dir_name(item.kind), item.version);
    // Leftovers of an interrupted attempt would otherwise be mixed with the new files and
    // published with them.
    remove_tree(staging);
    std::error_code ec;
    fs::create_directories(staging, ec);
    if (ec) return std::unexpected(RuntimeError::io(ec, fmt::format("create {}", staging.string())));

    std::optional<std::string_view> strip;
    if (item.strip_prefix) strip = *item.strip_prefix;
    switch (item.archive) {
        case ArchiveKind::Zip:
            if (auto ok = extract_zip(file, staging, strip); !ok) return std::unexpected(ok.error());
            break;
        case ArchiveKind::TarGz:
            if (auto ok = extract_tar_gz(file, staging, strip); !ok) return std::unexpected(ok.error());
            break;
        case ArchiveKind::TarXz:
            if (auto ok = extract_tar_xz(file, staging, strip); !ok) return std::unexpected(ok.error());
            break;
        case ArchiveKind::Executable:
        case ArchiveKind::Phar:
        case ArchiveKind::PhpScript: {
            // Programs need the execute bits; a phar or a script is only read by PHP and gets
            // 0644.
            const mode_t mode = item.archive == ArchiveKind::Executable ? 0755 : 0644;
            if (auto ok = copy_into_staging(file, staging, item.exe, mode); !ok)
                return std::unexpected(ok.error());
            break;
        }
    }

    // Written after the content is in place and before the rename, so the final folder already
    // carries the marker when it appears.
    if (auto ok = write_complete_marker(staging, item.version); !ok) return std::unexpected(ok.error());

    // Only a leftover without a marker can be at the final folder (is_installed was false).
    if (auto ok = publish_install(staging, runtime_dir(root, item.kind, item.version)); !ok) {
        return std::unexpected(ok.error());
    }
    log::info(kLogTarget, "runtime installed",
              {log::field("kind", dir_name(item.kind)), log::field("version", item.version)});
    return runtime_exe_path(root, item);
}

// Writes a php.ini for a PHP folder that has a MySQL extension DLL in ext. Without one of the two
// tested DLLs, or with a php.ini already present, nothing is changed and the call succeeds.
std::expected<void, RuntimeError> enable_php_extensions(const fs::path& php) {
    fs::path dir = php.parent_path();
    if (dir.empty()) return {};
    fs::path ext = dir / "ext";
    if (!exists_entry(ext / "php_mysqli.dll") && !exists_entry(ext / "php_mysql.dll")) return {};
    fs::path ini = dir / "php.ini";
    if (exists_entry(ini)) return {};
    // The extension folder is written as the path stands at install time, so moving the install
    // later makes this entry point to the old place.
    std::string text = fmt::format("extension_dir={}\n", ext.string());
    for (auto name : kPhpExtensions) {
        // Only extensions this build ships are listed, since PHP versions differ in what they
        // include, such as php_gd2.dll or php_gd.dll.
        if (exists_entry(ext / name)) text += fmt::format("extension={}\n", name);
    }
    // An existing php.ini is the user's: it is never replaced, not even one that appears now.
    return write_text_file(dir, "php.ini", text, false, false);
}

// Finds the vcruntime folder beside the running program by reading its link in /proc. Nothing is
// returned if the link cannot be read or the folder is absent.
std::optional<fs::path> vc_runtime_source_dir() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || !exe.has_parent_path()) return std::nullopt;
    fs::path dir = exe.parent_path() / "vcruntime";
    if (!fs::is_directory(dir, ec)) return std::nullopt;
    return dir;
}

std::expected<std::size_t, std::error_code> place_vc_runtime(const fs::path& exe) {
    auto source = vc_runtime_source_dir();
    fs::path dest = exe.parent_path();
    // A missing source folder is not an error: zero files are copied and the install goes on
    // without them.
    if (!source || dest.empty()) return 0;
    return copy_vc_runtime_dlls(*source, dest);
}

namespace {

// Copies the plain files of source that want accepts and dest lacks; returns how many.
template <typename Want>
std::expected<std::size_t, std::error_code> copy_missing(const fs::path& source, const fs::path& dest, Want want) {
    std::error_code ec;
    fs::create_directories(dest, ec);
    if (ec) return std::unexpected(ec);
    std::size_t copied = 0;
    fs::directory_iterator it(source, ec);
    if (ec) return std::unexpected(ec);
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::unexpected(ec);
        std::error_code st_ec;
        // status follows links, so a link to a file is copied as a file with its content. Folders
        // and entries that cannot be examined are skipped.
        auto st = fs::status(it->path(), st_ec);
        if (st_ec || fs::is_directory(st)) continue;
        std::string name = it->path().filename().string();
        if (!want(name)) continue;
        fs::path target = dest / name;
        // What is already there stays, even a dangling link, so a second run over the same folders
        // copies nothing and returns 0.
        if (exists_entry(target)) continue;
        fs::copy_file(it->path(), target, ec);
        if (ec) return std::unexpected(ec);
        ++copied;
    }
    return copied;
}

}  // namespace

std::expected<std::size_t, std::error_code> copy_vc_runtime_dlls(const fs::path& source, const fs::path& dest) {
    auto is_dll = [](const std::string& name) {
        auto dot = name.rfind('.');
        // A name with its only dot at the start, such as ".dll", has no extension. "A.DLL" is
        // accepted in any letter case, "a.dll.bak" is not.
        if (dot == std::string::npos || dot == 0) return false;
        std::string ext = name.substr(dot + 1);
        // The cast to unsigned char is needed because tolower is undefined for negative values,
        // which bytes above 127 can be.
        for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return ext == "dll";
    };
    auto copied = copy_missing(source, dest, is_dll);
    if (!copied) return copied;
    std::error_code ec;
    // These files keep their own subfolder, placed beside the program and also in ext if that
    // exists. With 3 loose DLLs and 4 files in the subfolder, the count is 3 + 4 + 4 = 11.
    if (fs::is_directory(source / "Microsoft.VC90.CRT", ec)) {
        auto n = copy_missing_files(source / "Microsoft.VC90.CRT", dest / "Microsoft.VC90.CRT");
        if (!n) return n;
        *copied += *n;
        if (fs::is_directory(dest / "ext", ec)) {
            auto m = copy_missing_files(source / "Microsoft.VC90.CRT", dest / "ext" / "Microsoft.VC90.CRT");
            if (!m) return m;
            *copied += *m;
        }
    }
    return copied;
}

// Accepts every name but stays at one level: subfolders of source are not copied.
std::expected<std::size_t, std::error_code> copy_missing_files(const fs::path& source, const fs::path& dest) {
    return copy_missing(source, dest, [](const std::string&) { return true; });
}

// Names the paths inside an installed PHP folder without checking that the programs exist. The cgi
// path is filled only for versions before 5.4, such as 5.3.29; library and extension paths only
// for Linux bundles.
PhpLayout php_layout(const fs::path& dir, std::string_view version, Platform platform) {
    if (platform == Platform::WindowsX64 || platform == Platform::WindowsX86) {
        PhpLayout layout{.cli = dir / "php.exe", .cgi = {}, .lib_path = {}, .ext_dir = {}};
        if (older_than_5_4(version)) layout.cgi = dir / "php-cgi.exe";
        return layout;
    }
    if (platform == Platform::LinuxX64) {
        auto bundle = php_linux_manifest(version);
        // The manifest reader refuses paths outside the bundle; they are joined only once
        // checked, whatever their source.
        auto cli = bundle ? bundle_relative_path(bundle->exe) : std::nullopt;
        if (bundle && cli) {
            PhpLayout layout{.cli = dir / *cli, .cgi = {}, .lib_path = {}, .ext_dir = {}};
            // A cgi path that the check refuses leaves cgi empty; unlike a refused exe path, it
            // does not discard the bundle layout.
            auto cgi = bundle->cgi ? bundle_relative_path(*bundle->cgi) : std::nullopt;
            if (older_than_5_4(version) && cgi) layout.cgi = dir / *cgi;
            layout.lib_path = bundle_lib_path(dir);
            layout.ext_dir = find_php_extension_dir(dir);
            return layout;
        }
    }
    // Used when the manifest has no entry for the version or its program path was refused, and for
    // the platforms not handled above.
    return PhpLayout{.cli = dir / "php", .cgi = {}, .lib_path = {}, .ext_dir = {}};
}

// Deletes a path with everything below it. A path that is not there counts as success, and a link
// is removed itself while its target stays.
std::error_code remove_tree(const fs::path& path) {
    std::error_code ec;
    auto st = fs::symlink_status(path, ec);
    if (ec || !fs::exists(st)) return {};
    if (fs::is_directory(st)) {
        // Archives may leave folders without owner write or search permission; give them back
        // before descending so the removal can empty them. Links are never followed.
        fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
        for (auto it = fs::recursive_directory_iterator(path, fs::directory_options::skip_permission_denied, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            std::error_code entry_ec;
            // Permissions are added when a folder is visited, before increment descends into it;
            // afterwards it would be too late to read its entries.
            if (it->is_directory(entry_ec) && !it->is_symlink(entry_ec)) {
                fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, entry_ec);
            }
        }
    }
    // Errors from the permission walk are dropped, because only the result of the removal itself
    // matters to the caller.
    ec.clear();
    fs::remove_all(path, ec);
    return ec;
}

// The marker holds a small JSON text, for version 8.4.1 {"version":"8.4.1"}. The version is
// inserted without escaping, so it has to be a plain version text.
std::expected<void, RuntimeError> write_complete_marker(const fs::path& dir, std::string_view version) {
    // The marker vouches for the files beside it: they reach the disk first, so a power loss
    // cannot leave a marked install holding empty files.
    {
        UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!dir_fd) return std::unexpected(RuntimeError::io_errno(fmt::format("open {}", dir.string())));
        // syncfs flushes the whole file system that holds dir, which covers each unpacked file
        // with one call.
        if (::syncfs(dir_fd.get()) != 0) {
            return std::unexpected(RuntimeError::io_errno(fmt::format("sync {}", dir.string())));
        }
    }
    // Whatever the archive put at the marker's name (a link to a host file, say) is removed, and
    // the marker is created new inside dir.
    return write_text_file(dir, ".complete", fmt::format("{{\"version\":\"{}\"}}", version), true,
                           true);
}

std::expected<void, RuntimeError> publish_install(const fs::path& staging, const fs::path& final_dir) {
    std::error_code ec;
    if (final_dir.has_parent_path()) {
        fs::create_directories(final_dir.parent_path(), ec);
        if (ec) return std::unexpected(RuntimeError::io(ec, fmt::format("create {}", final_dir.parent_path().string())));
    }
    // A rename cannot replace a folder that has content, so the old one goes first. Its result is
    // not checked here, because a folder left in the way makes the rename fail with an error of
    // its own.
    remove_tree(final_dir);
    fs::rename(staging, final_dir, ec);
    if (ec) return std::unexpected(RuntimeError::io(ec, fmt::format("rename {} to {}", staging.string(), final_dir.string())));
    // Comes after the rename, since it is the new entry in the parent folder that has to reach the
    // disk.
    sync_folder(final_dir.parent_path());
    return {};
}

// Waits without a time limit until no other holder is left. The lock is per root, kind and
// version, so installs of different versions do not block each other.
std::expected<InstallLock, RuntimeError> InstallLock::acquire(const fs::path& root, RuntimeKind kind,
                                                              std::string_view version) {
    fs::path dir = root / ".tmp";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(RuntimeError::io(ec, fmt::format("create {}", dir.string())));
    fs::path file = dir / fmt::format("{}-{}.lock", dir_name(kind), version);
    UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return std::unexpected(RuntimeError::io_errno(fmt::format("open {}", file.string())));
    // flock locks belong to the open file description, so two threads of this process that
    // each open the file exclude each other as two processes do.
    while (::flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR) return std::unexpected(RuntimeError::io_errno(fmt::format("lock {}", file.string())));
    }
    // Hands the descriptor over to the lock object; if UniqueFd kept it, its destructor would
    // close it and drop the lock on return.
    return InstallLock(fd.release());
}

// The source is left with -1, so one object alone closes the descriptor and the lock is not
// dropped early.
InstallLock::InstallLock(InstallLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InstallLock& InstallLock::operator=(InstallLock&& other) noexcept {
    if (this != &other) {
        // A lock already held is released before the new one is taken over. The self-move test
        // keeps an object from closing its own descriptor.
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

InstallLock::~InstallLock() {
    // Closing the descriptor releases the flock; the lock file itself stays on disk for the next
    // install.
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace vornek::runtime
