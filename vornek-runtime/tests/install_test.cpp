// Designated initialisers leave the other fields at their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "vornek/runtime/install.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "fixtures.hpp"
#include "vornek/runtime/archive.hpp"
#include "vornek/testing/deb_writer.hpp"
#include "vornek/testing/http_server.hpp"
#include "vornek/testing/scoped_env.hpp"
#include "vornek/testing/temp_dir.hpp"
#include "vornek/testing/unprivileged.hpp"

namespace vr = vornek::runtime;
namespace fs = std::filesystem;
using fixtures::TarItem;
using fixtures::TarKind;
using fixtures::ZipItem;
using vornek::testing::MirrorServer;
using vornek::testing::read_file;
using vornek::testing::ScopedEnv;
using vornek::testing::TempDir;
using vornek::testing::write_file;
using vr::Platform;
using vr::RuntimeKind;

namespace {

// The result refers into `cat.entries` and stays valid only while the catalogue is unchanged. Only
// kind and platform are matched, so tests that name a version rely on the catalogue's entry having
// it.
const vr::RuntimeSpec& builtin(const vr::RuntimeCatalogue& cat, RuntimeKind kind, Platform platform) {
    for (const auto& e : cat.entries) {
        if (e.kind == kind && e.platform == platform) return e;
    }
    throw std::runtime_error("no such built-in item");
}

// A catalogue under a fresh data folder and a mirror that VORNEK_MIRROR points at.
class InstallTest : public ::testing::Test {
protected:
    // `cat` is built from `tmp`, so `tmp` has to be declared before it. The variable is set in the
    // body, when the mirror already exists and has an address.
    InstallTest() : cat(vr::runtime_catalogue(tmp / "data")) { env.set("VORNEK_MIRROR", mirror.mirror_url()); }

    std::expected<fs::path, vr::RuntimeError> ensure(RuntimeKind kind, std::string_view version,
                                                      Platform platform = Platform::LinuxX64) {
        return vr::ensure_runtime(cat, kind, version, platform);
    }

    // Members are built in this order and destroyed in reverse: the temporary folder comes first
    // and goes last, after the mirror and the environment helper.
    TempDir tmp;
    MirrorServer mirror;
    ScopedEnv env;
    vr::RuntimeCatalogue cat;
};

// Every linux-x64 built-in kind, from fixture files in the real upstream layouts.
TEST_F(InstallTest, EveryLinuxBuiltInKindInstallsFromTheMirror) {
    // One row per kind. `body` is either an archive or the program file itself, as for nginx,
    // WP-CLI and Adminer, where the installer has to choose the file name.
    struct Case {
        RuntimeKind kind;
        std::string version;
        std::string body;        // what the mirror serves
        std::string main_file;   // expected path below the install folder
        std::string main_content;
        bool executable;
    };
    // The archive's top folder appears in the entry names but not in main_file, so the row also
    // shows that it is stripped.
    const std::string maria_prefix = "mariadb-11.8.8-linux-systemd-x86_64/";
    const std::vector<Case> cases = {
        {RuntimeKind::Php, "8.5.5",
         fixtures::tar_bytes({{.path = "php", .data = "#!/bin/sh\necho php\n", .mode = 0755}}, TarKind::Gzip), "php",
         "#!/bin/sh\necho php\n", true},
        {RuntimeKind::MariaDb, "11.8.8",
         fixtures::tar_bytes({{.path = maria_prefix, .type = TarItem::Type::Dir, .mode = 0755},
                              {.path = maria_prefix + "bin/mariadbd", .data = "mariadbd", .mode = 0755},
                              {.path = maria_prefix + "bin/mariadb-install-db", .data = "install", .mode = 0755},
                              {.path = maria_prefix + "lib/libmariadb.so.3", .data = "lib"},
                              {.path = maria_prefix + "lib/libmariadb.so", .type = TarItem::Type::Symlink, .link = "libmariadb.so.3"}},
                             TarKind::Gzip),
         "bin/mariadbd", "mariadbd", true},
        {RuntimeKind::Nginx, "1.30.4", "#!/bin/sh\necho nginx-ran\n", "nginx", "#!/bin/sh\necho nginx-ran\n", true},
        {RuntimeKind::WpCli, "2.12.0", "<?php // phar", "wp-cli.phar", "<?php // phar", false},
        {RuntimeKind::Mailpit, "1.28.0",
         fixtures::tar_bytes({{.path = "mailpit", .data = "mailpit-bin", .mode = 0755}, {.path = "LICENSE", .data = "MIT"}},
                             TarKind::Gzip),
         "mailpit", "mailpit-bin", true},
        {RuntimeKind::Adminer, "5.4.2", "<?php echo 'adminer';", "adminer.php", "<?php echo 'adminer';", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(vr::display_name(c.kind)));
        const auto& item = builtin(cat, c.kind, Platform::LinuxX64);
        mirror.add(item.url, c.body);
        // The callback below holds a reference to this vector, so it is declared before `progress`
        // and outlives it.
        std::vector<vr::ProgressEvent> events;
        auto progress = vr::DownloadProgress::start(
            fmt::format("{} {}", vr::display_name(c.kind), c.version), [&](const vr::ProgressEvent& e) { events.push_back(e); });
        bool downloaded = false;
        auto path = vr::ensure_runtime(cat, c.kind, c.version, Platform::LinuxX64, vr::InstallProgress{downloaded, progress});
        // Has to be an ASSERT: the lines below read *path, which exists only on success.
        ASSERT_TRUE(path) << path.error().message();
        const fs::path dir = cat.root / vr::dir_name(c.kind) / c.version;
        EXPECT_EQ(*path, dir / c.main_file);
        EXPECT_EQ(read_file(*path), c.main_content);
        // The doubled braces are fmt's escapes, so for PHP the marker reads {"version":"8.5.5"}.
        EXPECT_EQ(read_file(dir / ".complete"), fmt::format("{{\"version\":\"{}\"}}", c.version));
        EXPECT_TRUE(downloaded);
        EXPECT_FALSE(events.empty());
        EXPECT_EQ(mirror.requests_for(item.url), 1u);
        if (c.executable) {
            // The nginx row is served as a bare file without a mode, so the execute permission
            // can't come from an archive and has to be set by the install.
            EXPECT_EQ(::access(path->c_str(), X_OK), 0) << "the main program must be runnable";
        }
        // The download and the staging folder are gone.
        EXPECT_FALSE(fs::exists(cat.root / ".tmp" / fmt::format("{}-{}.download", vr::dir_name(c.kind), c.version)));
        EXPECT_FALSE(fs::exists(cat.root / ".tmp" / fmt::format("{}-{}", vr::dir_name(c.kind), c.version)));

        // The second call makes no request, sends no report and leaves the flag alone.
        events.clear();
        // Starts as false, so the check below fails if the second call reports a download.
        bool again_flag = false;
        auto again = vr::ensure_runtime(cat, c.kind, c.version, Platform::LinuxX64, vr::InstallProgress{again_flag, progress});
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, *path);
        EXPECT_EQ(mirror.requests_for(item.url), 1u);
        EXPECT_TRUE(events.empty());
        EXPECT_FALSE(again_flag);
    }
    // The link keeps its relative target from the archive. An absolute one would have pointed into
    // the staging folder, which is gone by now.
    EXPECT_EQ(fs::read_symlink(cat.root / "mariadb/11.8.8/lib/libmariadb.so"), "libmariadb.so.3");
    // The nginx executable really runs.
    EXPECT_EQ(std::system((cat.root / "nginx/1.30.4/nginx").c_str()), 0);
}

TEST_F(InstallTest, WindowsZipsWithAndWithoutStripPrefix) {
    // MariaDB's zip has a top folder; PHP's has none and gets a php.ini for its extensions.
    const auto& maria = builtin(cat, RuntimeKind::MariaDb, Platform::WindowsX64);
    // The first entry is the top folder itself. With the prefix removed nothing is left of its
    // name, and the install has to cope with that.
    mirror.add(maria.url, fixtures::zip_bytes({{.name = "mariadb-11.8.8-winx64/", .data = "", .method = 0},
                                              {.name = "mariadb-11.8.8-winx64/bin/mariadbd.exe", .data = "MZ"},
                                              {.name = "mariadb-11.8.8-winx64/share/english/errmsg.sys", .data = "e"}}));
    auto path = ensure(RuntimeKind::MariaDb, "11.8.8", Platform::WindowsX64);
    ASSERT_TRUE(path) << path.error().message();
    EXPECT_EQ(*path, cat.root / "mariadb/11.8.8/bin/mariadbd.exe");
    EXPECT_TRUE(fs::exists(cat.root / "mariadb/11.8.8/share/english/errmsg.sys"));
    // The php.ini step belongs to PHP alone, so a MariaDB install on the same platform must not
    // get one.
    EXPECT_FALSE(fs::exists(cat.root / "mariadb/11.8.8/php.ini"));

    const auto& php = builtin(cat, RuntimeKind::Php, Platform::WindowsX64);  // 8.5.5
    // The paths and the ensure call below spell out 8.5.5, so a catalogue that moves on stops the
    // test here with a plain message.
    ASSERT_EQ(php.version, "8.5.5");
    mirror.add(php.url, fixtures::zip_bytes({{.name = "php.exe", .data = "MZ"},
                                            {.name = "ext/php_mysqli.dll", .data = "d"},
                                            {.name = "ext/php_curl.dll", .data = "d"},
                                            {.name = "ext/php_gd.dll", .data = "d"},
                                            {.name = "ext/php_gd2.dll", .data = "d"},
                                            {.name = "ext/php_unlisted.dll", .data = "d"}}));
    auto php_path = ensure(RuntimeKind::Php, "8.5.5", Platform::WindowsX64);
    ASSERT_TRUE(php_path) << php_path.error().message();
    const fs::path dir = cat.root / "php/8.5.5";
    // The order is not that of the archive, which has mysqli, curl, gd, gd2, but curl, mysqli,
    // gd2, gd. php_unlisted.dll is present in ext and still gets no line, so the lines don't come
    // from simply listing the folder.
    EXPECT_EQ(read_file(dir / "php.ini"), fmt::format("extension_dir={}\nextension=php_curl.dll\nextension=php_mysqli.dll\n"
                                                      "extension=php_gd2.dll\nextension=php_gd.dll\n",
                                                      (dir / "ext").string()));
    // An existing php.ini is never rewritten, also on the repeat call.
    write_file(dir / "php.ini", "mine");
    // The version is installed by now, so this call takes the short way; the request count below
    // stays at 1.
    ASSERT_TRUE(ensure(RuntimeKind::Php, "8.5.5", Platform::WindowsX64));
    EXPECT_EQ(read_file(dir / "php.ini"), "mine");
    EXPECT_EQ(mirror.requests_for(php.url), 1u);
}

TEST_F(InstallTest, UnmarkedFolderIsReplacedAndFailedUnpackDoesNotBlockARetry) {
    // Root ignores folder permissions, so the read-only leftover below proves something only
    // for an ordinary user: the test runs once more as one.
    if (vornek::testing::running_as_root()) {
        // The name is passed as text and has to match the suite and test name above, or the rerun
        // would not find this test. The body below still runs as root afterwards.
        auto run = vornek::testing::rerun_as_nobody(
            "InstallTest.UnmarkedFolderIsReplacedAndFailedUnpackDoesNotBlockARetry");
        EXPECT_TRUE(run.ran) << run.output;
    }
    const auto& item = builtin(cat, RuntimeKind::Mailpit, Platform::LinuxX64);
    // The folder has the right name but no .complete file, which is how an install that stopped
    // halfway looks.
    write_file(cat.root / "mailpit/1.28.0/stale-file", "from an interrupted run");
    // A first attempt gets a broken archive: it fails and leaves its staging folder behind.
    std::string good = fixtures::tar_bytes({{.path = "mailpit", .data = "m", .mode = 0755}}, TarKind::Gzip);
    // The first 40 bytes break off inside the gzip stream, so the download succeeds and the
    // unpacking fails.
    mirror.add(item.url, good.substr(0, 40));
    auto broken = ensure(RuntimeKind::Mailpit, "1.28.0");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind, vr::RuntimeError::Kind::Io);
    // The version folder written above exists, but a folder without its marker must not count as
    // installed.
    EXPECT_FALSE(vr::is_installed(cat.root, item));
    // A staging folder left read-only must not block the next attempt either.
    fs::create_directories(cat.root / ".tmp/mailpit-1.28.0/ro/inner");
    // With 0500 the owner can list and enter the folder but not change it, so `inner` can't be
    // deleted until write permission has been given back.
    fs::permissions(cat.root / ".tmp/mailpit-1.28.0/ro", static_cast<fs::perms>(0500));

    // Serves the whole archive at the same address, so the retry differs from the first attempt
    // only in what it receives.
    mirror.add(item.url, good);
    auto fixed = ensure(RuntimeKind::Mailpit, "1.28.0");
    ASSERT_TRUE(fixed) << fixed.error().message();
    EXPECT_EQ(read_file(*fixed), "m");
    EXPECT_FALSE(fs::exists(cat.root / "mailpit/1.28.0/stale-file"));
    // Files left in the staging folder would be carried into the finished install, so a stray `ro`
    // here shows that unpacking began in a folder that was not empty.
    EXPECT_FALSE(fs::exists(cat.root / "mailpit/1.28.0/ro"))
        << "the old staging folder was not emptied";
    // One request for each attempt: the broken download of the first is not used again by the
    // second.
    EXPECT_EQ(mirror.requests_for(item.url), 2u);
}

// Covers versions that would lead out of the folder, have a trailing space or are empty, and also
// well-formed ones that can't be supplied. Both sorts have to end in an error before the mirror is
// asked.
TEST_F(InstallTest, RefusedRequestsTouchNothing) {
    struct Case {
        RuntimeKind kind;
        std::string version;
        Platform platform;
        std::string message;  // exact, or a prefix when it ends with "*"
    };
    const std::vector<Case> cases = {
        {RuntimeKind::Php, "../../../../tmp/x", Platform::LinuxX64, "refusing PHP version \"../../../../tmp/x\"*"},
        {RuntimeKind::MariaDb, "11.8.8/../../..", Platform::LinuxX64, "refusing MariaDB version*"},
        {RuntimeKind::MySql, "8.0.36 ", Platform::WindowsX64, "refusing MySQL version*"},
        {RuntimeKind::Nginx, "", Platform::LinuxX64, "refusing nginx version*"},
        {RuntimeKind::Apache, "2.4.58", Platform::WindowsX64,
         "Apache is only bundled for Linux at the moment; sites on this platform use nginx"},
        {RuntimeKind::Nginx, "1.29.0", Platform::WindowsX64, "no manifest entry for Nginx 1.29.0"},
        {RuntimeKind::Nginx, "1.30.2", Platform::LinuxX64, "no manifest entry for Nginx 1.30.2"},
        {RuntimeKind::MySql, "8", Platform::LinuxX64, "no manifest entry for MySql 8"},
        {RuntimeKind::Php, "7.4.33", Platform::LinuxX64, "*"},  // no usable bundle: fails, downloads nothing
        {RuntimeKind::Apache, "2.4.58", Platform::LinuxX64, "*"},
        {RuntimeKind::Php, "8.3.30", Platform::MacArm64, "no manifest entry for Php 8.3.30"},
    };
    fs::create_directories(tmp / "data/runtimes");
    // Lies beside the data folder, where a version containing ".." could lead.
    write_file(tmp / "victim/keep", "keep");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        auto result = ensure(c.kind, c.version, c.platform);
        ASSERT_FALSE(result);
        std::string msg = result.error().message();
        if (c.message.ends_with('*')) {
            // The star is cut off before comparing. A message of just "*" leaves an empty prefix,
            // which fits whatever text comes back, so those rows check only that the request
            // fails.
            EXPECT_TRUE(msg.starts_with(c.message.substr(0, c.message.size() - 1))) << msg;
        } else {
            EXPECT_EQ(msg, c.message);
        }
    }
    // Counted once after the loop, so a single request from one of the rows is enough to fail the
    // test.
    EXPECT_EQ(mirror.request_count(), 0u);
    EXPECT_EQ(read_file(tmp / "victim/keep"), "keep");
}

TEST_F(InstallTest, MySqlOnLinuxWithoutExtraDigestsFetchesNothing) {
    // The built-in extra libraries carry no digests, so the install could never finish: it is
    // refused before the server archive is fetched, not after it has been unpacked.
    env.unset("VORNEK_BUNDLE_MANIFESTS");
    const auto item = vr::resolve_remote_spec(RuntimeKind::MySql, "8.4.3", Platform::LinuxX64).value();
    // The server archive is made available, so a count of 0 below means that the install never
    // asked for it, and not that there was nothing to fetch.
    mirror.add(item.url, fixtures::tar_bytes({{.path = *item.strip_prefix + "bin/mysqld", .data = "x"}}, TarKind::Xz));
    // The second round shows that a refusal leaves nothing behind that would let a repeat get
    // further.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto r = ensure(RuntimeKind::MySql, "8.4.3");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(),
                  "no SHA-256 digest known for libaio1_0.3.110-2_amd64.deb: packages fetched over plain http are "
                  "never unpacked unchecked");
    }
    EXPECT_EQ(mirror.request_count(), 0u);
    // Either the folder was never created or it is empty, so even a staging folder or lock file
    // would fail here.
    EXPECT_TRUE(!fs::exists(cat.root) || fs::is_empty(cat.root));
}

TEST_F(InstallTest, ChecksumIsCheckedWhenADigestIsKnown) {
    // Built-in items carry no digest; an injected one is checked before anything is unpacked.
    vr::RuntimeSpec item = builtin(cat, RuntimeKind::WpCli, Platform::LinuxX64);
    write_file(tmp / "wp-cli.phar", "phar bytes");
    // Called with only a path, verify_sha256 returns the file's digest. It is used for the
    // expected message and again for the good attempt.
    const std::string digest = vr::verify_sha256(tmp / "wp-cli.phar").value();
    // Has the right length and valid digits, so it is refused because it differs from the file and
    // not because of its form.
    item.sha256 = std::string(64, '0');
    auto bad = vr::install_runtime(cat, item, tmp / "wp-cli.phar");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(),
              fmt::format("checksum mismatch for WpCli 2.12.0: expected {}, got {}", item.sha256, digest));
    // The digest is compared before the version folder is made, so the refusal leaves none behind.
    EXPECT_FALSE(fs::exists(cat.root / "wp-cli/2.12.0"));
    // The loop header first assigns the real digest and then walks over it by reference, turning
    // it into upper case in place. The next install succeeds only if the comparison ignores case.
    for (char& ch : item.sha256 = digest) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    auto good = vr::install_runtime(cat, item, tmp / "wp-cli.phar");
    ASSERT_TRUE(good) << good.error().message();
    EXPECT_EQ(read_file(*good), "phar bytes");
}

TEST_F(InstallTest, TarXzItemWithStripPrefix) {
    // The MySQL layout: an xz tar with a top folder.
    auto item = vr::resolve_remote_spec(RuntimeKind::MySql, "8.4.3", Platform::LinuxX64).value();
    // Taken from the item and not spelled out, so the entry names below keep matching the prefix
    // that the install removes.
    const std::string top = *item.strip_prefix;
    fixtures::write_bytes(tmp / "mysql.tar.xz",
                          fixtures::tar_bytes({{.path = top + "bin/mysqld", .data = "mysqld", .mode = 0755},
                                               {.path = top + "lib/private/libcrypto.so.3", .data = "c"}},
                                              TarKind::Xz));
    // install_runtime gets the archive as a local file, so this test covers unpacking alone and
    // the mirror has no part in it.
    auto path = vr::install_runtime(cat, item, tmp / "mysql.tar.xz");
    ASSERT_TRUE(path) << path.error().message();
    EXPECT_EQ(*path, cat.root / "mysql/8.4.3/bin/mysqld");
    EXPECT_EQ(read_file(*path), "mysqld");
    // Only the top folder is removed; the deeper folders below it keep their structure.
    EXPECT_TRUE(fs::exists(cat.root / "mysql/8.4.3/lib/private/libcrypto.so.3"));
}

TEST_F(InstallTest, ConcurrentInstallsOfOneRuntimeDownloadOnce) {
    const auto& item = builtin(cat, RuntimeKind::MariaDb, Platform::LinuxX64);
    // 4,194,304 bytes of content, whose full size is checked at the end to catch a file that
    // another thread cut short.
    std::string big(4 << 20, 'd');
    mirror.add(item.url, fixtures::tar_bytes({{.path = *item.strip_prefix + "bin/mariadbd", .data = big, .mode = 0755}},
                                             TarKind::Gzip));
    // The vector has its four slots from the start and each thread writes only its own, so no lock
    // is needed. A slot that was never written still holds an error and fails the check.
    std::vector<std::expected<fs::path, vr::RuntimeError>> results(4, std::unexpected(vr::RuntimeError::other("")));
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        // `i` is captured by value because the loop goes on changing it while the thread runs.
        threads.emplace_back([&, i] { results[i] = ensure(RuntimeKind::MariaDb, "11.8.8"); });
    }
    for (auto& t : threads) t.join();
    for (const auto& r : results) {
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(*r, cat.root / "mariadb/11.8.8/bin/mariadbd");
    }
    // Four callers and one request: the other three have to wait for the first install and then
    // find it finished.
    EXPECT_EQ(mirror.requests_for(item.url), 1u);
    EXPECT_EQ(fs::file_size(cat.root / "mariadb/11.8.8/bin/mariadbd"), big.size());
}

// MySQL versions installed at once each fetch the extra libraries (same URL, same file name)
// into a folder of their own; none may truncate or remove another's download.
TEST_F(InstallTest, MySqlOnLinuxAddsTheExtraLibrariesToEachVersion) {
    const std::string lib_url = "http://archive.ubuntu.com/ubuntu/pool/main/liba/libaio/libaio1_0.3.110-2_amd64.deb";
    const std::string lib(2 << 20, 'a');
    // The content is large and uniform, and it is compared in full at the end, so a package cut
    // short by another install can't pass unnoticed.
    vornek::testing::write_deb(tmp / "fixtures/libaio1.deb",
                               {{.path = "./usr/lib/x86_64-linux-gnu/libaio.so.1", .data = lib}});
    // Once every version has asked for the package, the answers start 40 ms apart and each
    // takes about 160 ms, so every download overlaps the next one's start and end.
    const std::string deb = read_file(tmp / "fixtures/libaio1.deb");
    // Number of requests the handler waits for before it answers the first one. It has to equal
    // the number of versions installed below.
    const std::size_t installs = 3;
    std::mutex mutex;
    std::condition_variable arrived_cv;
    std::size_t arrived = 0;
    // Runs once per request, possibly on several server threads at a time, so the shared counter
    // is touched only under the mutex.
    mirror.handle(MirrorServer::mirror_path(lib_url), [&](const httplib::Request&, httplib::Response& res) {
        std::size_t turn = 0;
        {
            // The inner block releases the lock before the delay and the answer; holding it longer
            // would make the downloads run one after another.
            std::unique_lock lock(mutex);
            turn = arrived++;
            arrived_cv.notify_all();
            // Waiting gives up the mutex, so the later requests can get in and be counted. The
            // limit of ten seconds keeps the test from hanging if the installs don't run side by
            // side.
            arrived_cv.wait_for(lock, std::chrono::seconds(10), [&] { return arrived >= installs; });
        }
        // Turns 0, 1 and 2 wait 0, 40 and 80 ms, counted from the moment the last request arrived.
        std::this_thread::sleep_for(std::chrono::milliseconds(40) * turn);
        res.set_content_provider(deb.size(), "application/octet-stream",
                                 [&deb](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                     // The step is a 32nd of the package, rounded up, so there are
                                     // at most 32 pieces with 5 ms before each. For 3200 bytes the
                                     // step is 101: 31 full pieces and a last one of 69. The
                                     // minimum keeps the last read inside the package.
                                     const std::size_t step = std::min(length, deb.size() / 32 + 1);
                                     std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                     return sink.write(deb.data() + offset, step);
                                 });
    });
    // The doubled braces become single ones in the JSON. The digest is keyed by the package's full
    // address, and having it is what lets this install go ahead where the test without digests is
    // refused.
    write_file(tmp / "manifests/mysql-extras.json",
               fmt::format(R"({{"debs": ["{0}"], "sha256": {{"{0}": "{1}"}}}})", lib_url,
                           vornek::testing::sha256_file(tmp / "fixtures/libaio1.deb")));
    env.set("VORNEK_BUNDLE_MANIFESTS", (tmp / "manifests").string());

    const std::vector<std::string> versions = {"8.4.3", "8.0.40", "9.1.0"};
    // With fewer versions than `installs`, the handler would wait out its time limit; with more,
    // it would start answering before the last one had asked.
    ASSERT_EQ(versions.size(), installs);
    for (const auto& v : versions) {
        auto item = vr::resolve_remote_spec(RuntimeKind::MySql, v, Platform::LinuxX64).value();
        // Each version's program contains its own version number, so files that ended up in the
        // wrong install would show.
        mirror.add(item.url, fixtures::tar_bytes({{.path = *item.strip_prefix + "bin/mysqld", .data = v, .mode = 0755}},
                                                 TarKind::Xz));
    }
    // Filled with errors and sized in advance, so threads write to separate slots and an unset
    // slot counts as a failure.
    std::vector<std::expected<fs::path, vr::RuntimeError>> results(versions.size(),
                                                                   std::unexpected(vr::RuntimeError::other("")));
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < versions.size(); ++i) {
        threads.emplace_back([&, i] { results[i] = ensure(RuntimeKind::MySql, versions[i]); });
    }
    for (auto& t : threads) t.join();
    for (std::size_t i = 0; i < versions.size(); ++i) {
        SCOPED_TRACE(versions[i]);
        ASSERT_TRUE(results[i]) << results[i].error().message();
        const fs::path dir = cat.root / "mysql" / versions[i];
        EXPECT_EQ(read_file(*results[i]), versions[i]);
        // Compares the whole library of 2,097,152 bytes, which would differ if another install had
        // truncated the shared file name during the download.
        EXPECT_EQ(read_file(dir / "usr/lib/x86_64-linux-gnu/libaio.so.1"), lib);
        // Records which extra packages this version has received, one address in this case.
        EXPECT_EQ(read_file(dir / ".extras"), lib_url);
    }
    // Only the lock files stay in the staging area.
    for (const auto& entry : fs::directory_iterator(cat.root / ".tmp")) {
        // The per-version download folders must be gone as well, since a folder left here would
        // not have the .lock extension.
        EXPECT_EQ(entry.path().extension(), ".lock") << entry.path();
    }
    const std::size_t requests = mirror.request_count();
    // Three versions with one server archive and one package each make six requests; the package
    // is fetched per version and not shared.
    EXPECT_EQ(requests, 2 * versions.size());
    ASSERT_TRUE(ensure(RuntimeKind::MySql, "8.4.3"));
    // A finished version with its extras in place is returned without asking for either file
    // again.
    EXPECT_EQ(mirror.request_count(), requests);
}

// Space around the request is dropped, including the no-break space written as C2 A0. "8.3" gives
// 8.3.30 and "7" gives 7.0.33, while "5.2" moves up to 5.6.40. Requests with no match, such as
// "9", "LATEST" or an empty one, come back unchanged.
TEST(ResolvePhpVersion, AliasesAndFullVersions) {
    struct Case {
        std::string request;
        Platform platform;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {" 8.4.20 ", Platform::WindowsX64, "8.4.20"}, {"\t8.4.20\xC2\xA0", Platform::WindowsX64, "8.4.20"},
        {"8.4.20.1", Platform::WindowsX64, "8.4.20.1"}, {"8.3", Platform::WindowsX64, "8.3.30"},
        {"7", Platform::WindowsX64, "7.0.33"},         {"9", Platform::WindowsX64, "9"},
        {"latest", Platform::WindowsX86, "8.5.5"},     {"5.2", Platform::WindowsX64, "5.6.40"},
        {"8.2", Platform::WindowsX64, "8.2.28"},       {"8.5", Platform::LinuxX64, "8.5.5"},
        {"LATEST", Platform::WindowsX64, "LATEST"},    {"", Platform::WindowsX64, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(vr::resolve_php_version(c.request, c.platform), c.expected) << c.request;
}

TEST(PhpLayout, ProgramsByPlatformAndVersion) {
    // The layout is expected from folder, version and platform alone; nothing is created at this
    // path.
    const fs::path dir = "/r/php/x";
    // The rows put the boundary between 5.3.29, which has a separate php-cgi.exe, and 5.4.0, which
    // has only the one program.
    EXPECT_EQ(vr::php_layout(dir, "5.3.29", Platform::WindowsX64),
              (vr::PhpLayout{.cli = dir / "php.exe", .cgi = dir / "php-cgi.exe"}));
    EXPECT_EQ(vr::php_layout(dir, "5.4.0", Platform::WindowsX86), (vr::PhpLayout{.cli = dir / "php.exe"}));
    EXPECT_EQ(vr::php_layout(dir, "5.6.40", Platform::WindowsX64), (vr::PhpLayout{.cli = dir / "php.exe"}));
    EXPECT_EQ(vr::php_layout(dir, "8.3.30", Platform::MacArm64), (vr::PhpLayout{.cli = dir / "php"}));
    EXPECT_EQ(vr::php_layout(dir, "8.5.5", Platform::LinuxX64), (vr::PhpLayout{.cli = dir / "php"}));
}

TEST(RemoveTree, ReadOnlyFoldersAndLinksThatLeadOut) {
    if (vornek::testing::running_as_root()) {
        // As root the 0500 folders below would be no obstacle, so the test is also run as an
        // ordinary user. The text has to match this test's own name.
        auto run =
            vornek::testing::rerun_as_nobody("RemoveTree.ReadOnlyFoldersAndLinksThatLeadOut");
        EXPECT_TRUE(run.ran) << run.output;
    }
    TempDir tmp;
    write_file(tmp / "outside/keep", "keep");
    write_file(tmp / "tree/ro/file", "x");
    // Deleting through this link would remove outside/keep, so the link has to be removed as an
    // entry and not followed.
    fs::create_directory_symlink(tmp / "outside", tmp / "tree/link");
    // `file` can be deleted only after the folder has been made writable again, which remove_tree
    // has to do itself.
    fs::permissions(tmp / "tree/ro", static_cast<fs::perms>(0500));
    // Gives the outside folder the same mode, so a permission change made through the link would
    // be seen below.
    fs::permissions(tmp / "outside", static_cast<fs::perms>(0500));
    // A false result means success here: there is no error to report, and the next line finds the
    // tree gone.
    EXPECT_FALSE(vr::remove_tree(tmp / "tree"));
    EXPECT_FALSE(fs::exists(tmp / "tree"));
    EXPECT_EQ(read_file(tmp / "outside/keep"), "keep");
    // The outside folder's own mode was not touched through the link.
    EXPECT_EQ(fs::status(tmp / "outside").permissions() & fs::perms::all, static_cast<fs::perms>(0500));
    // Gives back write permission, without which an ordinary user could not delete `keep` when the
    // temporary folder is removed.
    fs::permissions(tmp / "outside", fs::perms::owner_all);
    // A path that doesn't exist is no error, so callers need not check for it first.
    EXPECT_FALSE(vr::remove_tree(tmp / "missing"));
    // A link given as the tree itself is removed, not its target.
    fs::create_directory_symlink(tmp / "outside", tmp / "alias");
    EXPECT_FALSE(vr::remove_tree(tmp / "alias"));
    EXPECT_TRUE(fs::exists(tmp / "outside/keep"));
}

TEST(VcRuntime, CopiesOnlyMissingDllsAndTheCrtFolders) {
    TempDir tmp;
    const fs::path src = tmp / "vcruntime";
    write_file(src / "vcruntime140.dll", "new");
    // The upper-case extension has to count as a DLL too, and the copy keeps the name as it is
    // written.
    write_file(src / "MSVCP140.DLL", "new");
    write_file(src / "readme.txt", "no");
    // Only an extension with no name before it, so it isn't taken for a DLL; x.dll.bak is left out
    // because its last extension is a different one.
    write_file(src / ".dll", "no");
    write_file(src / "x.dll.bak", "no");
    write_file(src / "Microsoft.VC90.CRT/msvcr90.dll", "crt");
    write_file(src / "Microsoft.VC90.CRT/Microsoft.VC90.CRT.manifest", "m");
    const fs::path dest = tmp / "php";
    // Already present with other content, so it shows that an existing file is kept and also left
    // out of the count.
    write_file(dest / "vcruntime140.dll", "old");
    // With an ext folder present, the CRT folder is copied there as well as next to the program.
    fs::create_directories(dest / "ext");
    auto copied = vr::copy_vc_runtime_dlls(src, dest);
    ASSERT_TRUE(copied);
    // MSVCP140.DLL counts once, and the two files of the CRT folder count in both places: 1 + 2 *
    // 2 = 5.
    EXPECT_EQ(*copied, 5u);  // one DLL, two CRT files twice
    EXPECT_EQ(read_file(dest / "vcruntime140.dll"), "old");
    EXPECT_EQ(read_file(dest / "MSVCP140.DLL"), "new");
    EXPECT_FALSE(fs::exists(dest / "readme.txt"));
    EXPECT_FALSE(fs::exists(dest / ".dll"));
    EXPECT_TRUE(fs::exists(dest / "ext/Microsoft.VC90.CRT/msvcr90.dll"));
    // The first call has put everything in place, so a repeat succeeds and reports 0 copies.
    EXPECT_EQ(vr::copy_vc_runtime_dlls(src, dest).value(), 0u);
    // A missing source folder is an error, which callers can tell apart from a run that found
    // nothing to copy.
    EXPECT_FALSE(vr::copy_vc_runtime_dlls(tmp / "none", dest));
}

}  // namespace
