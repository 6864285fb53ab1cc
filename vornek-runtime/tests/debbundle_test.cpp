/*
 * Checks the path a Debian package takes into a runtime folder: the ar container is read, its data
 * member unpacked, and several packages are combined in a staging folder that becomes the install
 * once everything has succeeded. Small packages are written by the tests, and real Debian ones are
 * fetched once and shared. A loopback server hands them out and counts requests, and that count is
 * how the tests prove that a finished install is reused and that an unacceptable list is refused
 * before any download. The last test drives the same path through ensure_runtime and starts the
 * installed PHP.
 */
#include "vornek/runtime/debbundle.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>

#include "vornek/core/logging.hpp"
#include "vornek/runtime/install.hpp"
#include "vornek/testing/deb_writer.hpp"
#include "vornek/testing/http_server.hpp"
#include "vornek/testing/scoped_env.hpp"
#include "vornek/testing/small_tmpfs.hpp"
#include "vornek/testing/temp_dir.hpp"

namespace vornek::runtime {
namespace {

namespace fs = std::filesystem;
using testing::TarEntry;
using testing::TarFilter;
using testing::TempDir;
using testing::read_file;
using testing::with_small_tmpfs;
using testing::write_file;
using ::testing::HasSubstr;

TarEntry file(std::string path, std::string data, unsigned mode = 0644) {
    TarEntry e;
    e.path = std::move(path);
    e.data = std::move(data);
    e.mode = mode;
    return e;
}

TarEntry dir_entry(std::string path) {
    TarEntry e;
    e.path = std::move(path);
    e.type = TarEntry::Type::Dir;
    e.mode = 0755;
    return e;
}

// The target is stored as given, absolute or not, so tests can build links that point out of the
// destination.
TarEntry symlink(std::string path, std::string target) {
    TarEntry e;
    e.path = std::move(path);
    e.type = TarEntry::Type::Symlink;
    e.link = std::move(target);
    return e;
}

// The span borrows the string's storage, so the string has to outlive it.
std::span<const std::byte> as_bytes(const std::string& s) {
    return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

// ---------------------------------------------------------------------------------------------
// The ar reader

TEST(ArReaderTest, ReadsMembersAndRefusesMalformedArchives) {
    // With the 8-byte magic and 60-byte headers, debian-binary's data is at 68, odd's at 132 and
    // data.tar.gz's at 196: odd ends at 135, one pad byte follows, and the next header starts at
    // 136.
    const std::string two = testing::ar_archive({{"debian-binary", "2.0\n"}, {"odd", "abc"}, {"data.tar.gz", "xy"}});
    auto members = read_ar_members(as_bytes(two));
    ASSERT_TRUE(members);
    ASSERT_EQ(members->size(), 3u);
    // The three-byte member is padded to an even offset; the next header starts after it.
    EXPECT_EQ((*members)[1].name, "odd");
    EXPECT_EQ(two.substr((*members)[1].offset, (*members)[1].size), "abc");
    EXPECT_EQ((*members)[2].name, "data.tar.gz");
    EXPECT_EQ(two.substr((*members)[2].offset, (*members)[2].size), "xy");

    // These five fields take 48 bytes; with_size adds ten for the size and two for the terminator,
    // making the 60-byte header.
    std::string header = fmt::format("{:<16}{:<12}{:<6}{:<6}{:<8}", "m", 0, 0, 0, 100644);
    // The size text is given apart from the data, so a case can claim a length that the data does
    // not have.
    auto with_size = [&](std::string size, std::string data) {
        return "!<arch>\n" + header + fmt::format("{:<10}`\n", size) + data;
    };
    struct Case {
        const char* name;
        std::string bytes;
        bool ok;
    };
    // A sign is accepted, so +2 reads as 2. A size of 10 with three bytes behind it is refused,
    // but five stray bytes where a header should begin, too few for 60, merely end the list. An
    // empty input fails for want of the magic.
    const std::vector<Case> cases{
        {"not an ar file", "PK\x03\x04 zip bytes and more bytes to fill a header .................", false},
        {"empty", "", false},
        {"plus sign", with_size("+2", "ab"), true},
        {"letters in size", with_size("2x", "ab"), false},
        {"blank size", with_size("", ""), false},
        {"data past the end", with_size("10", "abc"), false},
        {"short tail ignored", "!<arch>\nshort", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_ar_members(as_bytes(c.bytes)).has_value(), c.ok) << c.name;
    }
}

// ---------------------------------------------------------------------------------------------
// Unpacking one package

class ExtractDebTest : public ::testing::Test {
protected:
    // Each call takes the next number for its file name, so one test can build several packages
    // without overwriting any.
    fs::path deb(const std::vector<TarEntry>& entries, TarFilter filter = TarFilter::Xz) {
        const fs::path p = tmp / fmt::format("pkg-{}.deb", counter++);
        testing::write_deb(p, entries, filter);
        return p;
    }
    TempDir tmp;
    // Must stay below tmp: members are initialised in declaration order and this one reads it. The
    // folder itself is not created here, which lets tests check that a refusal left none.
    fs::path dest = tmp / "dest";
    int counter = 0;
};

TEST_F(ExtractDebTest, UnpacksEachSupportedCompression) {
    for (TarFilter filter : {TarFilter::Gzip, TarFilter::Xz, TarFilter::Zstd}) {
        // One folder per compression, so files left by an earlier round cannot satisfy the checks
        // of a later one.
        const fs::path out = tmp / testing::data_member_name(filter);
        auto ok = extract_deb(deb({dir_entry("./"), dir_entry("./usr/"), file("./usr/bin/tool", "#!/bin/sh\n", 0755),
                                   file("./usr/share/doc/a", "doc")},
                                  filter),
                              out);
        ASSERT_TRUE(ok) << testing::data_member_name(filter) << ": " << ok.error().message();
        EXPECT_EQ(read_file(out / "usr/bin/tool"), "#!/bin/sh\n");
        // Masks out all but the owner's execute bit, since a umask commonly changes the group and
        // other bits.
        EXPECT_EQ(fs::status(out / "usr/bin/tool").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
        EXPECT_EQ(read_file(out / "usr/share/doc/a"), "doc");
    }
}

TEST_F(ExtractDebTest, RefusesOtherCompressionsAndNonPackages) {
    for (TarFilter filter : {TarFilter::Bzip2, TarFilter::None}) {
        const fs::path p = deb({file("./a", "x")}, filter);
        auto r = extract_deb(p, dest);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(),
                  fmt::format("{}: unsupported data compression '{}'", p.string(), testing::data_member_name(filter)));
    }
    const fs::path not_ar = tmp / "not.deb";
    write_file(not_ar, "this is not an ar archive at all, just some text that is long enough to matter");
    const fs::path no_data = tmp / "nodata.deb";
    write_file(no_data, testing::ar_archive({{"debian-binary", "2.0\n"}, {"control.tar.gz", "x"}}));
    // Both end in the same message: text without the ar magic counts as having no data member,
    // just like a sound archive that holds only the version and control members.
    for (const auto& p : {not_ar, no_data}) {
        auto r = extract_deb(p, dest);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), fmt::format("{}: no data.tar member", p.string()));
    }
    auto missing = extract_deb(tmp / "absent.deb", dest);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, RuntimeError::Kind::Io);
    // None of the refusals above got as far as creating the destination.
    EXPECT_FALSE(fs::exists(dest));
}

TEST_F(ExtractDebTest, RefusesParentReferences) {
    // Seen from dest, usr/../../evil climbs to tmp/evil, the path checked below. The harmless
    // entry comes first, so the check has to cover more than the first entry.
    const fs::path p = deb({file("./ok", "1"), file("./usr/../../evil", "x")});
    auto r = extract_deb(p, dest);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), fmt::format("unsafe path in {}: ./usr/../../evil", p.string()));
    EXPECT_FALSE(fs::exists(tmp / "evil"));
}

TEST_F(ExtractDebTest, AcceptsColonsInDebianFileNames) {
    // The path check must reject .. without rejecting colons, which are common in the names of
    // Perl manual pages.
    ASSERT_TRUE(extract_deb(deb({file("./usr/share/man/man3/File::Spec.3perl.gz", "man")}), dest));
    EXPECT_EQ(read_file(dest / "usr/share/man/man3/File::Spec.3perl.gz"), "man");
}

TEST_F(ExtractDebTest, AbsoluteLinkIsCreatedButNeverWrittenThrough) {
    // The log shows each skipped entry with its package, so a bundle missing a file is traceable.
    TempDir logs;
    auto guard = log::init_logging(logs.path(), log::SinkOptions{});
    ASSERT_TRUE(guard);

    const fs::path outside = tmp / "host-etc";
    // The target has to exist: writing through the link would then succeed and show up here,
    // whereas a missing folder could hide it.
    fs::create_directories(outside);
    // Order matters: the link is unpacked first, so the next entry has a link as its parent
    // folder. That entry is skipped instead of failing the package, and the last file proves that
    // unpacking went on.
    const fs::path p = deb({symlink("./etc/alternatives", outside.string()), file("./etc/alternatives/php", "owned"),
                            file("./usr/bin/after", "still here")});
    auto r = extract_deb(p, dest);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(fs::is_symlink(dest / "etc/alternatives"));
    EXPECT_EQ(fs::read_symlink(dest / "etc/alternatives"), outside);
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_EQ(read_file(dest / "usr/bin/after"), "still here");

    *guard = log::LogGuard{};  // flush
    std::string text;
    for (const auto& entry : fs::directory_iterator(logs.path())) text += read_file(entry.path());
    EXPECT_THAT(text, HasSubstr("WARN"));
    EXPECT_THAT(text, HasSubstr("package entry skipped"));
    EXPECT_THAT(text, HasSubstr(fmt::format("package={}", p.filename().string())));
    EXPECT_THAT(text, HasSubstr("entry=./etc/alternatives/php"));
}

// ---------------------------------------------------------------------------------------------
// Bundles of real packages served from a loopback server

struct RealPackages {
    TempDir dir{"vornek-real-debs"};
    std::vector<fs::path> files;
};

// The real bookworm packages of a small PHP bundle: the command-line program with two of the
// libraries it loads. Fetched once per test program.
const RealPackages& php_packages() {
    // A function-local static is initialised once, and the object is never deleted, so the
    // reference stays valid for the rest of the program.
    static RealPackages* packages = [] {
        auto* p = new RealPackages;
        // Callers go by position: files[0] has to be php8.2-cli, since its name supplies the
        // version.
        p->files = testing::apt_download({"php8.2-cli", "libargon2-1", "libedit2", "php8.2-common"}, p->dir.path());
        return p;
    }();
    return *packages;
}

// The php8.2-cli package's version ("8.2.37" from php8.2-cli_8.2.37-1~deb12u1_amd64.deb).
std::string php_version_of(const fs::path& cli_deb) {
    const std::string name = cli_deb.filename().string();
    // In php8.2-cli_8.2.37-1~deb12u1_amd64.deb the underscore is at 10, so start is 11. Searching
    // for the hyphen from there skips the one in php8.2-cli and finds 17, leaving six characters,
    // 8.2.37.
    const std::size_t start = name.find('_') + 1;
    return name.substr(start, name.find('-', start) - start);
}

class BundleTest : public ::testing::Test {
protected:
    // Serves each file under /pool/<name> and returns the packages with their real digests.
    std::vector<DebPackage> serve(const std::vector<fs::path>& files) {
        std::vector<DebPackage> debs;
        for (const auto& f : files) {
            const std::string path = "/pool/" + f.filename().string();
            server.serve_file(path, f);
            // The digest is computed from the served file, so a test that wants a mismatch changes
            // the returned entry.
            debs.push_back({server.url(path), testing::sha256_file(f)});
        }
        return debs;
    }

    TempDir data;
    RuntimeCatalogue catalogue = runtime_catalogue(data.path());
    testing::HttpServer server;
};

TEST_F(BundleTest, ThreePackageBundleInstallsWithRisingProgressAndIsReusedWithoutRequests) {
    const auto& real = php_packages();
    const auto debs = serve({real.files[0], real.files[1], real.files[2]});
    const std::string version = php_version_of(real.files[0]);

    std::vector<ProgressEvent> events;
    // Each reading of the clock is a second later, so no report is held back by the throttle.
    auto t = std::chrono::steady_clock::now();
    // Both lambdas hold references, to events and to t, which therefore have to outlive progress.
    auto progress = DownloadProgress::start(
        "PHP " + version, [&](const ProgressEvent& e) { events.push_back(e); },
        [&] { return t += std::chrono::seconds(1); });
    bool downloaded = false;
    auto exe = install_deb_bundle(catalogue, RuntimeKind::Php, version, "usr/bin/php8.2", debs,
                                  InstallProgress{downloaded, progress});
    ASSERT_TRUE(exe) << exe.error().message();

    const fs::path final_dir = catalogue.root / "php" / version;
    EXPECT_EQ(*exe, final_dir / "usr/bin/php8.2");
    EXPECT_TRUE(fs::exists(*exe));
    EXPECT_TRUE(fs::exists(final_dir / "usr/lib/x86_64-linux-gnu/libargon2.so.1"));
    EXPECT_EQ(read_file(final_dir / ".complete"), fmt::format(R"({{"version":"{}"}})", version));
    EXPECT_FALSE(fs::exists(catalogue.root / ".tmp" / fmt::format("php-{}-deb", version)));
    for (const auto& entry : fs::directory_iterator(final_dir)) {
        EXPECT_FALSE(entry.path().extension() == ".deb") << "downloaded package left behind: " << entry.path();
    }
    EXPECT_TRUE(downloaded);
    std::vector<std::optional<std::uint8_t>> percents;
    for (const auto& e : events) {
        EXPECT_EQ(e.action, "Downloading");
        EXPECT_EQ(e.label, "PHP " + version);
        EXPECT_FALSE(e.done);
        percents.push_back(e.percent);
    }
    // One report per finished package, in whole percent rounded down: 100/3 is 33, 200/3 is 66,
    // 300/3 is 100. None has done set, not even the one at 100.
    EXPECT_EQ(percents, (std::vector<std::optional<std::uint8_t>>{33, 66, 100}));
    const std::size_t requests = server.request_count();
    EXPECT_EQ(requests, 3u);

    // A second install finds the marker: same path, no request, no report, flag untouched.
    bool again = false;
    auto repeat = install_deb_bundle(catalogue, RuntimeKind::Php, version, "usr/bin/php8.2", debs,
                                     InstallProgress{again, progress});
    ASSERT_TRUE(repeat);
    EXPECT_EQ(*repeat, *exe);
    EXPECT_EQ(server.request_count(), requests);
    EXPECT_EQ(events.size(), 3u);
    EXPECT_FALSE(again);
}

TEST_F(BundleTest, DigestMismatchUnpacksNothing) {
    const auto& real = php_packages();
    // The package with the wrong digest goes first, so a single request shows that the second was
    // not fetched.
    auto debs = serve({real.files[1], real.files[0]});
    const std::string good = debs[0].sha256;
    debs[0].sha256 = std::string(64, '0');
    auto r = install_deb_bundle(catalogue, RuntimeKind::Php, "8.2.1", "usr/bin/php8.2", debs);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, RuntimeError::Kind::Checksum);
    EXPECT_EQ(r.error().message(),
              fmt::format("checksum mismatch for {}: expected {}, got {}",
                          real.files[1].filename().string(), std::string(64, '0'), good));
    // Nothing was unpacked from it, the download went into a private folder that is gone again,
    // and the next package was never asked for.
    const fs::path staging = catalogue.root / ".tmp" / "php-8.2.1-deb";
    // fs::is_empty throws on a missing path, so this also requires that the staging folder was
    // created.
    EXPECT_TRUE(fs::is_empty(staging));
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(catalogue.root / ".tmp"))
        left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"php-8.2.1-deb"});
    EXPECT_EQ(server.request_count(), 1u);
    EXPECT_FALSE(fs::exists(catalogue.root / "php" / "8.2.1"));
}

TEST_F(BundleTest, MissingMainFileIsNamedAndNothingIsMarked) {
    TempDir fixtures;
    const fs::path a = fixtures / "liba_1_amd64.deb";
    const fs::path b = fixtures / "libb_1_amd64.deb";
    testing::write_deb(a, {file("./usr/lib/liba.so.1", "a")}, TarFilter::Gzip);
    testing::write_deb(b, {file("./usr/lib/libb.so.1", "b")}, TarFilter::Zstd);
    auto r = install_deb_bundle(catalogue, RuntimeKind::Apache, "2.4.18", "usr/sbin/apache2", serve({a, b}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Apache 2.4.18: usr/sbin/apache2 missing after extracting 2 packages");
    EXPECT_TRUE(fs::exists(catalogue.root / ".tmp/apache-2.4.18-deb/usr/lib/libb.so.1"));  // S stays behind
    EXPECT_FALSE(fs::exists(catalogue.root / "apache"));
}

TEST_F(BundleTest, RefusesEmptyBundlesPackagesWithoutDigestAndMainFilesOutsideTheBundle) {
    TempDir fixtures;
    const fs::path a = fixtures / "liba_1_amd64.deb";
    testing::write_deb(a, {file("./usr/bin/php", "x")});
    auto debs = serve({a});
    // The package without a digest comes second; no request at all shows that the whole list is
    // checked before the first download.
    debs.push_back({server.url("/pool/unsigned_1_amd64.deb"), ""});
    auto unsigned_pkg = install_deb_bundle(catalogue, RuntimeKind::Php, "7.4.33", "usr/bin/php", debs);
    ASSERT_FALSE(unsigned_pkg);
    EXPECT_THAT(unsigned_pkg.error().message(), HasSubstr("no SHA-256 digest known for unsigned_1_amd64.deb"));
    EXPECT_EQ(server.request_count(), 0u);

    auto empty = install_deb_bundle(catalogue, RuntimeKind::Apache, "2.4.18", "usr/sbin/apache2", {});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(), "Apache 2.4.18 is not offered on this system: its bundle lists no packages");
    EXPECT_FALSE(fs::exists(catalogue.root / ".tmp"));

    // Back to a list that is acceptable, so the exe path is the only ground left for refusal.
    debs.pop_back();
    // The first climbs out directly, the second goes down one level and up two, the third names
    // nothing and the last is absolute.
    for (const char* exe : {"../../outside", "usr/../..", "", "/usr/bin/php"}) {
        auto r = install_deb_bundle(catalogue, RuntimeKind::Php, "7.4.33", exe, debs);
        ASSERT_FALSE(r) << exe;
        EXPECT_THAT(r.error().message(), HasSubstr("is not a path inside the bundle")) << exe;
    }
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(BundleTest, MysqlExtrasLandInTheInstallFolderOnce) {
    TempDir fixtures;
    std::vector<fs::path> files;
    for (const char* lib : {"libaio.so.1", "libnuma.so.1"}) {
        files.push_back(fixtures / fmt::format("{}_1_amd64.deb", lib));
        testing::write_deb(files.back(), {file(fmt::format("./usr/lib/x86_64-linux-gnu/{}", lib), lib)});
    }
    const auto extras = serve(files);
    const fs::path install = catalogue.root / "mysql/8.4.3";
    fs::create_directories(install / "bin");
    const fs::path downloads = catalogue.root / ".tmp";
    ASSERT_TRUE(install_mysql_extras(install, downloads, extras));
    EXPECT_EQ(read_file(install / "usr/lib/x86_64-linux-gnu/libnuma.so.1"), "libnuma.so.1");
    // The marker lists the package URLs, one per line with no newline at the end.
    EXPECT_EQ(read_file(install / ".extras"), extras[0].url + "\n" + extras[1].url);
    EXPECT_TRUE(fs::is_empty(downloads));
    ASSERT_TRUE(install_mysql_extras(install, downloads, extras));
    // Two requests in total: the second call found the marker and fetched nothing.
    EXPECT_EQ(server.request_count(), 2u);
}

TEST_F(BundleTest, MysqlExtrasWithoutDigestsFailClosed) {
    // The built-in list carries no digests, so nothing is fetched and the install is not marked.
    testing::ScopedEnv env;
    env.unset("VORNEK_BUNDLE_MANIFESTS");
    // Any attempt to fetch would reach this server and be counted, so the zero below is
    // meaningful.
    env.set("VORNEK_MIRROR", server.base_url());
    const fs::path install = catalogue.root / "mysql/8.4.3";
    fs::create_directories(install);
    auto r = install_mysql_extras(install, catalogue.root / ".tmp");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr("no SHA-256 digest known for libaio1_0.3.110-2_amd64.deb"));
    EXPECT_FALSE(fs::exists(install / ".extras"));
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(BundleTest, FullDiskFailsBundlesAndExtrasWithoutAMarker) {
    // Two packages of 1.5 MiB each (compressible, so the downloads themselves are small) cannot
    // both land on a 2 MiB file system.
    TempDir fixtures;
    const std::string big(1572864, 'v');
    const fs::path p1 = fixtures / "p1_1_amd64.deb";
    const fs::path p2 = fixtures / "p2_1_amd64.deb";
    testing::write_deb(p1, {file("./usr/bin/php", "php"), file("./usr/lib/libone.so.1", big)},
                       TarFilter::Gzip);
    testing::write_deb(p2, {file("./usr/lib/libtwo.so.1", big)}, TarFilter::Xz);
    const auto debs = serve({p1, p2});

    TempDir mount_parent;
    const fs::path small = mount_parent / "small";
    fs::create_directories(small);
    // The work runs on another thread whose mount is gone afterwards, so results and file checks
    // are carried out in variables. The starting values would fail the checks: a default expected
    // holds a value, and the flags are true. If the body never ran, the test could not pass by
    // accident.
    std::expected<fs::path, RuntimeError> bundle;
    std::expected<void, RuntimeError> extras;
    bool bundle_marked = true;
    bool bundle_published = true;
    bool extras_marked = true;
    const std::string problem = with_small_tmpfs(small, "2m", [&] {
        const auto on_tmpfs = runtime_catalogue(small);
        bundle = install_deb_bundle(on_tmpfs, RuntimeKind::Php, "7.4.33", "usr/bin/php", debs);
        bundle_marked = fs::exists(on_tmpfs.root / ".tmp/php-7.4.33-deb/.complete");
        bundle_published = fs::exists(on_tmpfs.root / "php/7.4.33");
        // The failed bundle's files are cleared away so the extras start with the space free.
        remove_tree(on_tmpfs.root / ".tmp");
        const fs::path install = on_tmpfs.root / "mysql/8.4.3";
        fs::create_directories(install / "bin");
        extras = install_mysql_extras(install, on_tmpfs.root / ".tmp", debs);
        extras_marked = fs::exists(install / ".extras");
    });
    ASSERT_EQ(problem, "");
    ASSERT_FALSE(bundle);
    EXPECT_EQ(bundle.error().kind, RuntimeError::Kind::Io);
    // The system's error code has to survive up to the caller, who can then tell a full disk from
    // other failures.
    EXPECT_EQ(bundle.error().code, std::errc::no_space_on_device) << bundle.error().message();
    EXPECT_FALSE(bundle_marked);
    EXPECT_FALSE(bundle_published);
    ASSERT_FALSE(extras);
    EXPECT_EQ(extras.error().code, std::errc::no_space_on_device) << extras.error().message();
    EXPECT_FALSE(extras_marked);
    // The mount went with its thread.
    EXPECT_TRUE(fs::is_empty(small));
}

TEST_F(BundleTest, RealPackageWithColonNamesUnpacks) {
    TempDir dir;
    const auto files = testing::apt_download({"libalgorithm-diff-perl"}, dir.path());
    ASSERT_TRUE(extract_deb(files[0], dir / "out"));
    EXPECT_TRUE(fs::exists(dir / "out/usr/share/man/man3/Algorithm::Diff.3pm.gz"));
}

// ---------------------------------------------------------------------------------------------
// Through ensure_runtime: a PHP bundle of real packages, supplied by a manifest folder and
// fetched through the mirror, runs with the bundle's library path.

TEST(BundleEnsureRuntimeTest, PhpBundleOfRealPackagesInstallsAndRuns) {
    const auto& real = php_packages();
    const std::string version = php_version_of(real.files[0]);
    testing::MirrorServer mirror;
    std::string debs;
    std::string digests;
    // The JSON is assembled by hand. The same upstream string serves as mirror key, list entry and
    // digest key, so the three have to match exactly.
    for (const auto& f : real.files) {
        const std::string upstream = "http://deb.debian.org/debian/pool/main/p/php8.2/" + f.filename().string();
        mirror.add_file(upstream, f);
        debs += fmt::format("{}\"{}\"", debs.empty() ? "" : ",", upstream);
        digests += fmt::format("{}\"{}\":\"{}\"", digests.empty() ? "" : ",", upstream, testing::sha256_file(f));
    }
    TempDir manifests;
    // In a format string {{ and }} stand for single braces, so the run after the last placeholder
    // closes the digests object and the three objects around it.
    write_file(manifests / "php.json",
               fmt::format(R"({{"versions":{{"{}":{{"exe":"usr/bin/php8.2","cgi":"usr/bin/php-cgi8.2","min_glibc":"2.36",
                   "debs":[{}],"sha256":{{{}}}}}}}}})",
                           version, debs, digests));
    testing::ScopedEnv env;
    env.set("VORNEK_BUNDLE_MANIFESTS", manifests.path().string());
    env.set("VORNEK_MIRROR", mirror.mirror_url());

    TempDir data;
    const auto catalogue = runtime_catalogue(data.path());
    std::vector<ProgressEvent> events;
    auto progress = DownloadProgress::start("PHP " + version, [&](const ProgressEvent& e) { events.push_back(e); });
    bool downloaded = false;
    auto exe = ensure_runtime(catalogue, RuntimeKind::Php, version, Platform::LinuxX64,
                              InstallProgress{downloaded, progress});
    ASSERT_TRUE(exe) << exe.error().message();
    const fs::path dir = catalogue.root / "php" / version;
    EXPECT_EQ(*exe, dir / "usr/bin/php8.2");
    EXPECT_TRUE(downloaded);
    ASSERT_FALSE(events.empty());
    // No clock was supplied to this progress object, so the throttle may hold back later reports;
    // only the first is checked, 25 for one of four packages.
    EXPECT_EQ(events.front().percent, 25);

    const PhpLayout layout = php_layout(dir, version, Platform::LinuxX64);
    EXPECT_EQ(layout.cli, *exe);
    EXPECT_EQ(layout.ext_dir, dir / "usr/lib/php/20220829");
    ASSERT_TRUE(layout.lib_path);
    // The library path is set for this one command only. Sending stderr to the pipe puts loader
    // errors into output, which is printed if the exit status is not zero; -n keeps any php.ini
    // out of it.
    const std::string command = fmt::format("LD_LIBRARY_PATH='{}' '{}' -n -v 2>&1", *layout.lib_path, exe->string());
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buf[512];
    while (std::fgets(buf, sizeof buf, pipe) != nullptr) output += buf;
    // The output is read to its end first; closing earlier could kill the program while it writes.
    // Zero means it exited normally with status 0.
    EXPECT_EQ(::pclose(pipe), 0) << output;
    // Ties the version cut from the package's file name to what the program reports.
    EXPECT_THAT(output, ::testing::StartsWith("PHP " + version + " (cli)"));

    // Installed once: the second call asks the mirror for nothing.
    const std::size_t requests = mirror.request_count();
    ASSERT_TRUE(ensure_runtime(catalogue, RuntimeKind::Php, version, Platform::LinuxX64));
    EXPECT_EQ(mirror.request_count(), requests);
}

}  // namespace
}  // namespace vornek::runtime
