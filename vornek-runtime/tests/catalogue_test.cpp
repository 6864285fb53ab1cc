/*
 * Pins down the runtime catalogue with fixed expectations: which downloads the built-in list
 * offers, what URL and unpacking details a requested version resolves to, and how names, folders
 * and error texts are spelled. The built-in list is read by position, so its order is under test
 * along with its contents. The resolver is checked row by row from one table. Only the marker
 * checks touch the disk, inside a temporary folder, and nothing is downloaded.
 */
#include "vornek/runtime/catalogue.hpp"
#include "vornek/runtime/error.hpp"
#include "vornek/testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <set>

namespace vr = vornek::runtime;
namespace fs = std::filesystem;
using vr::ArchiveKind;
using vr::Platform;
using vr::RuntimeKind;

namespace {

TEST(Catalogue, BuiltInItemsAndRoot) {
    auto cat = vr::runtime_catalogue("/data/vornek");
    EXPECT_EQ(cat.root, fs::path("/data/vornek/runtimes"));
    // Stops the test when the size is wrong, because the lines below index up to entries[22], the
    // last valid position in a list of 23.
    ASSERT_EQ(cat.entries.size(), 23u);
    // Equal triples collapse in the set, so one repeated item would leave 22 ids and fail the size
    // check.
    std::set<std::tuple<RuntimeKind, std::string, Platform>> ids;
    for (const auto& e : cat.entries) {
        EXPECT_TRUE(e.url.starts_with("https://")) << e.url;
        EXPECT_TRUE(e.sha256.empty());
        ids.emplace(e.kind, e.version, e.platform);
    }
    EXPECT_EQ(ids.size(), 23u) << "items are identified by kind, version and platform";
    const auto& nginx = cat.entries[19];
    EXPECT_EQ(nginx.platform, Platform::LinuxX64);
    EXPECT_EQ(nginx.kind, RuntimeKind::Nginx);
    EXPECT_EQ(nginx.version, "1.30.4");
    EXPECT_EQ(nginx.archive, ArchiveKind::Executable);
    EXPECT_EQ(nginx.url, "https://jirutka.github.io/nginx-binaries/nginx-1.30.4-x86_64-linux");
    const auto& maria = cat.entries[18];
    // The prefix ends in a slash and exe is relative to what is left once it is removed, which is
    // why the installed path checked in NamesPathsAndMarker has no trace of it.
    EXPECT_EQ(maria.strip_prefix, "mariadb-11.8.8-linux-systemd-x86_64/");
    EXPECT_EQ(maria.exe, "bin/mariadbd");
    // Letter case is part of the URL: 7.3 is expected with VC15 and 7.4 with vc15, so the tag
    // cannot be normalised to one case.
    EXPECT_EQ(cat.entries[4].url, "https://downloads.php.net/~windows/releases/archives/php-7.3.33-nts-Win32-VC15-x64.zip");
    EXPECT_EQ(cat.entries[3].url, "https://downloads.php.net/~windows/releases/archives/php-7.4.33-nts-Win32-vc15-x64.zip");
    EXPECT_EQ(cat.entries[12].url, "https://github.com/axllent/mailpit/releases/download/v1.28.0/mailpit-windows-amd64.zip");
    EXPECT_EQ(cat.entries[22].url, "https://github.com/vrana/adminer/releases/download/v5.4.2/adminer-5.4.2.php");
    EXPECT_EQ(cat.entries[20].url, cat.entries[11].url);
}

TEST(ResolveRemoteSpec, TemplatesOverKindsVersionsAndPlatforms) {
    // One request and the item expected for it. When url is nullopt the other expectations are not
    // looked at, so such rows leave them at their defaults.
    struct Case {
        RuntimeKind kind;
        std::string version;
        Platform platform;
        std::optional<std::string> url;  // none: no item
        // Compared as an optional, so nullopt means the item has no prefix at all; an empty string
        // would not match it.
        std::optional<std::string> strip = std::nullopt;
        std::string exe = "";
        ArchiveKind archive = ArchiveKind::Zip;
    };
    const std::string B = "https://downloads.php.net/~windows/releases/archives/";
    const std::string C = "https://archive.mariadb.org";
    const std::string M = "https://cdn.mysql.com/archives/";
    // For Windows PHP the compiler tag follows the version: 5.2 gives VC6, 7.1 VC14, 7.4 vc15, 8.2
    // vs16 and 8.4 vs17. A version that is not numeric, abc, falls to vs17, while +7.+2 is read as
    // 7.2 and gets VC15, yet both go into the URL as typed. MySQL takes its folder from the first
    // two parts, 8.0.36 giving mysql-8.0, so plain 8 yields no item. The 32-bit MariaDB row
    // expects mysqld.exe where the 64-bit one expects mariadbd.exe.
    const std::vector<Case> cases = {
        {RuntimeKind::Php, "8.2.28", Platform::WindowsX64, B + "php-8.2.28-nts-Win32-vs16-x64.zip", {}, "php.exe"},
        {RuntimeKind::Php, "7.4.33", Platform::WindowsX86, B + "php-7.4.33-nts-Win32-vc15-x86.zip", {}, "php.exe"},
        {RuntimeKind::Php, "7.3.1", Platform::WindowsX64, B + "php-7.3.1-nts-Win32-VC15-x64.zip", {}, "php.exe"},
        {RuntimeKind::Php, "7.1.0", Platform::WindowsX64, B + "php-7.1.0-nts-Win32-VC14-x64.zip", {}, "php.exe"},
        {RuntimeKind::Php, "5.3.29", Platform::WindowsX64, B + "php-5.3.29-nts-Win32-VC9-x64.zip", {}, "php.exe"},
        {RuntimeKind::Php, "5.2.17", Platform::WindowsX64, B + "php-5.2.17-nts-Win32-VC6-x64.zip", {}, "php.exe"},
        {RuntimeKind::Php, "5.6.40", Platform::WindowsX86, B + "php-5.6.40-nts-Win32-VC11-x86.zip", {}, "php.exe"},
        {RuntimeKind::Php, "8.4.1", Platform::WindowsX64, B + "php-8.4.1-nts-Win32-vs17-x64.zip", {}, "php.exe"},
        {RuntimeKind::Php, "abc", Platform::WindowsX64, B + "php-abc-nts-Win32-vs17-x64.zip", {}, "php.exe"},
        {RuntimeKind::Php, "+7.+2", Platform::WindowsX64, B + "php-+7.+2-nts-Win32-VC15-x64.zip", {}, "php.exe"},
        {RuntimeKind::Php, "8.3.9", Platform::LinuxX64,
         "https://dl.static-php.dev/static-php-cli/bulk/php-8.3.9-cli-linux-x86_64.tar.gz", {}, "php", ArchiveKind::TarGz},
        {RuntimeKind::Php, "7.4.33", Platform::LinuxX64, std::nullopt},
        {RuntimeKind::Php, "8.3.9", Platform::MacArm64, std::nullopt},
        {RuntimeKind::Php, "8.3.9", Platform::MacX64, std::nullopt},
        {RuntimeKind::MariaDb, "10.11.6", Platform::WindowsX64, C + "/mariadb-10.11.6/winx64-packages/mariadb-10.11.6-winx64.zip",
         "mariadb-10.11.6-winx64/", "bin/mariadbd.exe"},
        {RuntimeKind::MariaDb, "10.11.6", Platform::WindowsX86, C + "/mariadb-10.11.6/win32-packages/mariadb-10.11.6-win32.zip",
         "mariadb-10.11.6-win32/", "bin/mysqld.exe"},
        {RuntimeKind::MariaDb, "10.11.6", Platform::LinuxX64,
         C + "/mariadb-10.11.6/bintar-linux-systemd-x86_64/mariadb-10.11.6-linux-systemd-x86_64.tar.gz",
         "mariadb-10.11.6-linux-systemd-x86_64/", "bin/mariadbd", ArchiveKind::TarGz},
        {RuntimeKind::MariaDb, "10.11.6", Platform::MacArm64, std::nullopt},
        {RuntimeKind::MySql, "8.0.36", Platform::WindowsX64, M + "mysql-8.0/mysql-8.0.36-winx64.zip", "mysql-8.0.36-winx64/",
         "bin/mysqld.exe"},
        {RuntimeKind::MySql, "5.7", Platform::WindowsX86, M + "mysql-5.7/mysql-5.7-win32.zip", "mysql-5.7-win32/", "bin/mysqld.exe"},
        {RuntimeKind::MySql, "8.4.3", Platform::LinuxX64, M + "mysql-8.4/mysql-8.4.3-linux-glibc2.17-x86_64-minimal.tar.xz",
         "mysql-8.4.3-linux-glibc2.17-x86_64-minimal/", "bin/mysqld", ArchiveKind::TarXz},
        {RuntimeKind::MySql, "8", Platform::WindowsX64, std::nullopt},
        {RuntimeKind::MySql, "8", Platform::LinuxX64, std::nullopt},
        {RuntimeKind::MySql, "8.0.36", Platform::MacX64, std::nullopt},
        {RuntimeKind::Nginx, "1.28.0", Platform::WindowsX64, std::nullopt},
        {RuntimeKind::Nginx, "1.28.0", Platform::LinuxX64, std::nullopt},
        {RuntimeKind::Apache, "2.4.58", Platform::LinuxX64, std::nullopt},
        {RuntimeKind::WpCli, "2.11.0", Platform::WindowsX64, std::nullopt},
        {RuntimeKind::Mailpit, "1.27.0", Platform::LinuxX64, std::nullopt},
        {RuntimeKind::Adminer, "5.4.1", Platform::WindowsX86, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(vr::variant_name(c.kind)) + " " + c.version + " " + std::string(vr::platform_name(c.platform)));
        auto spec = vr::resolve_remote_spec(c.kind, c.version, c.platform);
        if (!c.url) {
            EXPECT_FALSE(spec.has_value());
            // No item is the whole expectation here; going on would dereference an empty optional.
            continue;
        }
        // A fatal check: it ends the test at this row, leaving later rows unchecked, since spec is
        // dereferenced next.
        ASSERT_TRUE(spec.has_value());
        EXPECT_EQ(spec->url, *c.url);
        EXPECT_EQ(spec->strip_prefix, c.strip);
        EXPECT_EQ(spec->exe, c.exe);
        EXPECT_EQ(spec->archive, c.archive);
        EXPECT_EQ(spec->version, c.version);
        EXPECT_EQ(spec->kind, c.kind);
        EXPECT_EQ(spec->platform, c.platform);
        EXPECT_TRUE(spec->sha256.empty());
    }
}

TEST(Catalogue, NamesPathsAndMarker) {
    EXPECT_EQ(vr::dir_name(RuntimeKind::WpCli), "wp-cli");
    EXPECT_EQ(vr::display_name(RuntimeKind::MariaDb), "MariaDB");
    EXPECT_EQ(vr::platform_name(Platform::LinuxX64), "linux-x64");
    EXPECT_EQ(vr::parse_platform("mac-arm64"), Platform::MacArm64);
    EXPECT_FALSE(vr::parse_platform("linux"));
    vornek::testing::TempDir tmp;
    auto cat = vr::runtime_catalogue(tmp.path());
    const auto& php = cat.entries[17];
    EXPECT_EQ(vr::runtime_dir(cat.root, RuntimeKind::Php, "8.5.5"), cat.root / "php" / "8.5.5");
    EXPECT_EQ(vr::runtime_exe_path(cat.root, cat.entries[18]), cat.root / "mariadb/11.8.8/bin/mariadbd");
    EXPECT_FALSE(vr::is_installed(cat.root, php));
    fs::create_directories(cat.root / "php/8.5.5/.complete");  // any entry of that name counts
    EXPECT_TRUE(vr::is_installed(cat.root, php));
    // A dangling link is an entry whose metadata can be read.
    fs::create_directories(cat.root / "mariadb/11.8.8");
    fs::create_symlink("nowhere", cat.root / "mariadb/11.8.8/.complete");
    // std::filesystem::exists would follow the link and answer false, so the marker has to be
    // looked up without following links.
    EXPECT_TRUE(vr::is_installed(cat.root, cat.entries[18]));
}

TEST(RuntimeError, Messages) {
    EXPECT_EQ(vr::RuntimeError::not_found(RuntimeKind::Nginx, "1.2.3").message(), "no manifest entry for Nginx 1.2.3");
    // The kind is spelled like its enumerator, MySql, not in the style of display_name, which
    // gives MariaDB for MariaDb.
    EXPECT_EQ(vr::RuntimeError::not_found(RuntimeKind::MySql, "8").message(), "no manifest entry for MySql 8");
    EXPECT_EQ(vr::RuntimeError::other("x").message(), "x");
    EXPECT_EQ(vr::RuntimeError::checksum("MariaDb 11.8.8", "aa", "bb").message(),
              "checksum mismatch for MariaDb 11.8.8: expected aa, got bb");
    auto io = vr::RuntimeError::io(std::make_error_code(std::errc::permission_denied), "create /x");
    // The text is built from the kind, the caller's context and the system's own wording for the
    // code, in that order.
    EXPECT_EQ(io.message(), "io: create /x: Permission denied");
    EXPECT_EQ(io.kind, vr::RuntimeError::Kind::Io);
}

}  // namespace
