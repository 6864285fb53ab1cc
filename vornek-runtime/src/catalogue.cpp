/*
 * Describes downloadable runtimes as RuntimeSpec records and works out where each one lives on
 * disk. A spec comes either from the fixed list in builtin_runtime_specs or, for a version chosen
 * at run time, from resolve_remote_spec, which picks a per-kind builder. Both routes end in the
 * helper spec, which joins an endpoint's base address to a path. Nothing is fetched here, so a
 * returned spec means an address could be formed, not that the release exists. The directory
 * functions turn a root, kind and version into the install folder, its completion marker and its
 * main file.
 */
#include "vornek/runtime/catalogue.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <system_error>

namespace vornek::runtime {

namespace fs = std::filesystem;

namespace {

// The one table of upstream addresses. VORNEK_MIRROR rewrites requests to these hosts at the
// moment they are sent (download.cpp), so the catalogue itself always names the real places.
constexpr std::array<std::string_view, 13> kEndpoints{
    "https://dl.static-php.dev",                // StaticPhp
    "https://downloads.php.net",                // PhpWindows
    "https://archive.mariadb.org",              // MariaDbArchive
    "https://nginx.org",                        // Nginx
    "https://raw.githubusercontent.com",        // RawGitHub
    "https://github.com/axllent/mailpit",       // MailpitRepo
    "https://github.com/vrana/adminer",         // AdminerRepo
    "https://jirutka.github.io",                // NginxLinux
    "https://cdn.mysql.com",                    // MySqlArchive
    "https://windows.php.net",                  // PhpWindowsIndex
    "https://downloads.mysql.com",              // MySqlIndex
    "https://api.wordpress.org",                // WordPressApi
    "https://wordpress.org",                    // WordPressDownload
};
// The count is checked here but the order is not: endpoint_base indexes by enum value, so a row
// out of place still compiles and sends that endpoint's paths to another host.
static_assert(kEndpoints.size() == static_cast<std::size_t>(Endpoint::WordPressDownload) + 1,
              "one address per endpoint");

// Reads a PHP major or minor number: an optional "+" and decimal digits fitting 32 bits;
// anything else counts as 0.
std::uint32_t php_number(std::string_view piece) {
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    // The end check refuses a number with trailing text, so "4RC1" gives 0 rather than 4. A value
    // too large for 32 bits sets ec and gives 0 as well.
    if (piece.empty() || ec != std::errc{} || end != piece.data() + piece.size()) return 0;
    return value;
}

// Picks the compiler tag that forms part of a Windows PHP archive name. Letter case matters
// because the tag goes into the URL as it stands: 7.3 gives "VC15" but 7.4 gives "vc15", matching
// the spelling in the built-in entries. A major outside 5, 7 and 8, including the 0 that
// php_number returns for unreadable text, falls to "vs17".
std::string_view php_toolset(std::uint32_t major, std::uint32_t minor) {
    switch (major) {
        case 5:
            return minor <= 2 ? "VC6" : minor <= 4 ? "VC9" : "VC11";
        case 7:
            return minor <= 1 ? "VC14" : minor <= 3 ? "VC15" : "vc15";
        case 8:
            return minor <= 3 ? "vs16" : "vs17";
        default:
            return "vs17";
    }
}

// Common builder for built-in and remote specs. The path may be a view of a temporary string,
// since endpoint_url copies it into a new one before the call ends. The sha256 field is left
// empty, so a spec made here carries no digest.
RuntimeSpec spec(Platform platform, RuntimeKind kind, std::string version, Endpoint endpoint, std::string_view path,
                 std::optional<std::string> strip, std::string exe, ArchiveKind archive) {
    return RuntimeSpec{
        .version = std::move(version),
        .url = endpoint_url(endpoint, path),
        .sha256 = {},
        .exe = std::move(exe),
        .strip_prefix = std::move(strip),
        .platform = platform,
        .archive = archive,
        .kind = kind,
    };
}

bool is_windows(Platform p) { return p == Platform::WindowsX64 || p == Platform::WindowsX86; }

// Builds the PHP download for a version, or nothing where no archive pattern is known. For
// "8.4.20" on 64-bit Windows, major is 8 and minor 4, the toolset is vs17 and the file is
// php-8.4.20-nts-Win32-vs17-x64.zip. A version without a dot, such as "8", keeps minor 0.
std::optional<RuntimeSpec> remote_php(std::string_view version, Platform platform) {
    std::string_view rest = version;
    auto dot = rest.find('.');
    std::uint32_t major = php_number(rest.substr(0, dot));
    std::uint32_t minor = 0;
    if (dot != std::string_view::npos) {
        rest.remove_prefix(dot + 1);
        minor = php_number(rest.substr(0, rest.find('.')));
    }
    if (is_windows(platform)) {
        auto arch = platform == Platform::WindowsX64 ? "x64" : "x86";
        auto path = fmt::format("/~windows/releases/archives/php-{}-nts-Win32-{}-{}.zip", version,
                                php_toolset(major, minor), arch);
        return spec(platform, RuntimeKind::Php, std::string(version), Endpoint::PhpWindows, path, std::nullopt,
                    "php.exe", ArchiveKind::Zip);
    }
    // Linux needs a major of 8 or more; an older or unreadable major, and both Mac platforms, end
    // in nullopt.
    if (platform == Platform::LinuxX64 && major >= 8) {
        auto path = fmt::format("/static-php-cli/bulk/php-{}-cli-linux-x86_64.tar.gz", version);
        return spec(platform, RuntimeKind::Php, std::string(version), Endpoint::StaticPhp, path, std::nullopt, "php",
                    ArchiveKind::TarGz);
    }
    return std::nullopt;
}

// The version appears twice in each URL, as the release folder and inside the file name, and again
// in the strip prefix, which names the archive's top folder. The three must agree for the exe path
// to hold once that folder is stripped.
std::optional<RuntimeSpec> remote_mariadb(std::string_view v, Platform platform) {
    std::string version(v);
    switch (platform) {
        case Platform::WindowsX64:
            return spec(platform, RuntimeKind::MariaDb, version, Endpoint::MariaDbArchive,
                        fmt::format("/mariadb-{0}/winx64-packages/mariadb-{0}-winx64.zip", v),
                        fmt::format("mariadb-{}-winx64/", v), "bin/mariadbd.exe", ArchiveKind::Zip);
        // The 32-bit build names its server mysqld.exe, unlike the mariadbd.exe of the 64-bit one.
        case Platform::WindowsX86:
            return spec(platform, RuntimeKind::MariaDb, version, Endpoint::MariaDbArchive,
                        fmt::format("/mariadb-{0}/win32-packages/mariadb-{0}-win32.zip", v),
                        fmt::format("mariadb-{}-win32/", v), "bin/mysqld.exe", ArchiveKind::Zip);
        case Platform::LinuxX64:
            return spec(platform, RuntimeKind::MariaDb, version, Endpoint::MariaDbArchive,
                        fmt::format("/mariadb-{0}/bintar-linux-systemd-x86_64/mariadb-{0}-linux-systemd-x86_64.tar.gz", v),
                        fmt::format("mariadb-{}-linux-systemd-x86_64/", v), "bin/mariadbd", ArchiveKind::TarGz);
        case Platform::MacArm64:
        case Platform::MacX64:
            break;
    }
    return std::nullopt;
}

// MySQL archives are grouped by series, the first two parts of the version. For "8.4.3" the dots
// are at 1 and 3, so the series is "8.4" and the 64-bit Windows path is
// /archives/mysql-8.4/mysql-8.4.3-winx64.zip. With "8.4" the series is the whole text; without a
// dot no series can be formed and the result is nullopt.
std::optional<RuntimeSpec> remote_mysql(std::string_view v, Platform platform) {
    auto first = v.find('.');
    if (first == std::string_view::npos) return std::nullopt;
    auto second = v.find('.', first + 1);
    std::string series = fmt::format("{}.{}", v.substr(0, first),
                                      v.substr(first + 1, second == std::string_view::npos ? std::string_view::npos
                                                                                             : second - first - 1));
    std::string stem;
    // These defaults suit both Windows cases; the Linux case replaces all three together, because
    // the extension in the URL and the archive kind must describe the same format.
    std::string exe = "bin/mysqld.exe";
    ArchiveKind archive = ArchiveKind::Zip;
    std::string_view ext = ".zip";
    switch (platform) {
        case Platform::WindowsX64:
            stem = fmt::format("mysql-{}-winx64", v);
            break;
        case Platform::WindowsX86:
            stem = fmt::format("mysql-{}-win32", v);
            break;
        case Platform::LinuxX64:
            stem = fmt::format("mysql-{}-linux-glibc2.17-x86_64-minimal", v);
            exe = "bin/mysqld";
            archive = ArchiveKind::TarXz;
            ext = ".tar.xz";
            break;
        case Platform::MacArm64:
        case Platform::MacX64:
            return std::nullopt;
    }
    // The stem serves as both file name and top folder, hence the added slash for the strip
    // prefix.
    return spec(platform, RuntimeKind::MySql, std::string(v), Endpoint::MySqlArchive,
                fmt::format("/archives/mysql-{}/{}{}", series, stem, ext), stem + "/", exe, archive);
}

}  // namespace

// The view refers to a string literal and stays valid for the whole run. A value beyond the table
// makes at() throw std::out_of_range.
std::string_view endpoint_base(Endpoint endpoint) { return kEndpoints.at(static_cast<std::size_t>(endpoint)); }

// No separator is inserted, so the path must begin with "/".
std::string endpoint_url(Endpoint endpoint, std::string_view path) {
    return fmt::format("{}{}", endpoint_base(endpoint), path);
}

RuntimeCatalogue runtime_catalogue(fs::path data_dir) {
    return RuntimeCatalogue{.entries = builtin_runtime_specs(), .root = std::move(data_dir) / "runtimes"};
}

// The fixed offer per platform. A version is written out again in most paths and in the strip
// prefixes, so an upgrade has to change each of them in the same row. MySQL has no row and is
// reached through resolve_remote_spec; the Mac platforms have none either. The WP-CLI and Adminer
// rows share one path across platforms, as they are PHP code rather than native binaries.
std::vector<RuntimeSpec> builtin_runtime_specs() {
    using enum RuntimeKind;
    using enum ArchiveKind;
    constexpr auto W64 = Platform::WindowsX64;
    constexpr auto W86 = Platform::WindowsX86;
    constexpr auto L64 = Platform::LinuxX64;
    const auto none = std::optional<std::string>{};
    constexpr std::string_view wp_cli = "/wp-cli/builds/gh-pages/phar/wp-cli.phar";
    constexpr std::string_view adminer = "/releases/download/v5.4.2/adminer-5.4.2.php";
    return {
        spec(W64, Php, "8.5.5", Endpoint::StaticPhp, "/static-php-cli/windows/spc-max/php-8.5.5-cli-win.zip", none, "php.exe", Zip),
        spec(W64, Php, "8.4.20", Endpoint::StaticPhp, "/static-php-cli/windows/spc-max/php-8.4.20-cli-win.zip", none, "php.exe", Zip),
        spec(W64, Php, "8.3.30", Endpoint::StaticPhp, "/static-php-cli/windows/spc-max/php-8.3.30-cli-win.zip", none, "php.exe", Zip),
        spec(W64, Php, "7.4.33", Endpoint::PhpWindows, "/~windows/releases/archives/php-7.4.33-nts-Win32-vc15-x64.zip", none, "php.exe", Zip),
        spec(W64, Php, "7.3.33", Endpoint::PhpWindows, "/~windows/releases/archives/php-7.3.33-nts-Win32-VC15-x64.zip", none, "php.exe", Zip),
        spec(W64, Php, "7.2.34", Endpoint::PhpWindows, "/~windows/releases/archives/php-7.2.34-nts-Win32-VC15-x64.zip", none, "php.exe", Zip),
        spec(W64, Php, "7.1.33", Endpoint::PhpWindows, "/~windows/releases/archives/php-7.1.33-nts-Win32-VC14-x64.zip", none, "php.exe", Zip),
        spec(W64, Php, "7.0.33", Endpoint::PhpWindows, "/~windows/releases/archives/php-7.0.33-nts-Win32-VC14-x64.zip", none, "php.exe", Zip),
        spec(W64, Php, "5.6.40", Endpoint::PhpWindows, "/~windows/releases/archives/php-5.6.40-nts-Win32-VC11-x64.zip", none, "php.exe", Zip),
        spec(W64, MariaDb, "11.8.8", Endpoint::MariaDbArchive, "/mariadb-11.8.8/winx64-packages/mariadb-11.8.8-winx64.zip", "mariadb-11.8.8-winx64/", "bin/mariadbd.exe", Zip),
        spec(W64, Nginx, "1.30.2", Endpoint::Nginx, "/download/nginx-1.30.2.zip", "nginx-1.30.2/", "nginx.exe", Zip),
        spec(W64, WpCli, "2.12.0", Endpoint::RawGitHub, wp_cli, none, "wp-cli.phar", Phar),
        spec(W64, Mailpit, "1.28.0", Endpoint::MailpitRepo, "/releases/download/v1.28.0/mailpit-windows-amd64.zip", none, "mailpit.exe", Zip),
        spec(W64, Adminer, "5.4.2", Endpoint::AdminerRepo, adminer, none, "adminer.php", PhpScript),
        spec(W86, Nginx, "1.30.2", Endpoint::Nginx, "/download/nginx-1.30.2.zip", "nginx-1.30.2/", "nginx.exe", Zip),
        spec(W86, WpCli, "2.12.0", Endpoint::RawGitHub, wp_cli, none, "wp-cli.phar", Phar),
        spec(W86, Adminer, "5.4.2", Endpoint::AdminerRepo, adminer, none, "adminer.php", PhpScript),
        spec(L64, Php, "8.5.5", Endpoint::StaticPhp, "/static-php-cli/bulk/php-8.5.5-cli-linux-x86_64.tar.gz", none, "php", TarGz),
        spec(L64, MariaDb, "11.8.8", Endpoint::MariaDbArchive, "/mariadb-11.8.8/bintar-linux-systemd-x86_64/mariadb-11.8.8-linux-systemd-x86_64.tar.gz", "mariadb-11.8.8-linux-systemd-x86_64/", "bin/mariadbd", TarGz),
        spec(L64, Nginx, "1.30.4", Endpoint::NginxLinux, "/nginx-binaries/nginx-1.30.4-x86_64-linux", none, "nginx", Executable),
        spec(L64, WpCli, "2.12.0", Endpoint::RawGitHub, wp_cli, none, "wp-cli.phar", Phar),
        spec(L64, Mailpit, "1.28.0", Endpoint::MailpitRepo, "/releases/download/v1.28.0/mailpit-linux-amd64.tar.gz", none, "mailpit", TarGz),
        spec(L64, Adminer, "5.4.2", Endpoint::AdminerRepo, adminer, none, "adminer.php", PhpScript),
    };
}

// Kinds other than these three have no pattern for arbitrary versions and yield nullopt, leaving
// them to the built-in list.
std::optional<RuntimeSpec> resolve_remote_spec(RuntimeKind kind, std::string_view version, Platform platform) {
    switch (kind) {
        case RuntimeKind::Php:
            return remote_php(version, platform);
        case RuntimeKind::MariaDb:
            return remote_mariadb(version, platform);
        case RuntimeKind::MySql:
            return remote_mysql(version, platform);
        default:
            return std::nullopt;
    }
}

// The version becomes a folder name, so it must be a plain relative name: joining an absolute path
// with "/" would discard the root. install_deb_bundle tests the text with is_version_text before
// calling this.
fs::path runtime_dir(const fs::path& root, RuntimeKind kind, std::string_view version) {
    return root / dir_name(kind) / version;
}

// Looks for the marker rather than the folder, so a folder without ".complete" does not count as
// installed. symlink_status examines the marker itself without following a link, and an error,
// such as an unreadable folder, reads as not installed.
bool is_installed(const fs::path& root, const RuntimeSpec& item) {
    std::error_code ec;
    auto st = fs::symlink_status(runtime_dir(root, item.kind, item.version) / ".complete", ec);
    return !ec && fs::exists(st);
}

// Joins the path without touching the disk, so the result may name a file that does not exist yet;
// is_installed answers that question separately.
fs::path runtime_exe_path(const fs::path& root, const RuntimeSpec& item) {
    return runtime_dir(root, item.kind, item.version) / item.exe;
}

}  // namespace vornek::runtime
