// A real WordPress install: Debian's MariaDB, PHP and nginx start under the supervisor, and the
// WP-CLI stand-in installs the fixture archive of Debian's WordPress into the site. The
// administrator must then log in through WordPress itself, and no password may show on any
// command line of the processes this test starts. PHP 5.5.38 (a seeded version name over
// Debian's PHP) takes the installer-script path, 5.6.40 the WP-CLI path. CMake runs these a
// second time as an unprivileged user.

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "vornek/provision/install.hpp"
#include "vornek/provision/wordpress.hpp"
#include "vornek/provision/wp_cli.hpp"
#include "vornek/services/configs.hpp"
#include "vornek/services/site_services.hpp"
#include "vornek/services/specs.hpp"
#include "vornek/supervisor/supervisor.hpp"
#include "vornek/testing/scoped_env.hpp"
#include "vornek/testing/seeded_runtimes.hpp"
#include "vornek/testing/temp_dir.hpp"
#include "vornek/testing/wp_fixtures.hpp"

namespace fs = std::filesystem;
using namespace vornek::provision;
using vornek::testing::read_file;
using vornek::testing::TempDir;
using vornek::testing::write_file;

namespace {

// The password mixes a single quote, a double quote, a backslash and a blank, so losing any one of
// them to quoting changes it and the login below fails. Its tail "s w0rd" holds no character that
// gets escaped, which lets the checks search for it in quoted text too.
const std::string kPassword = R"(p'a"s\s w0rd)";

/// The bytes of a /proc file, empty when the process has gone (reads then fail with ESRCH, which
/// the stream library would throw at).
std::string read_proc_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string out;
    char buf[4096];
    for (;;) {
        // A read error ends the loop like end of file does, and the bytes read so far are
        // returned. The size is not asked for first, because /proc files report a size of zero.
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

/// The command lines of this process's descendants, with NULs as blanks.
std::vector<std::string> descendant_command_lines() {
    // Maps each process to its parent. The whole table is read first and the walk up to this
    // process comes after, since a child may be listed before its parent.
    std::map<pid_t, pid_t> parent;
    std::error_code ec;
    // Processes come and go while /proc is read: every step tolerates an entry that vanished.
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().string();
        // Only names made of digits alone are processes; this also keeps std::stoi below from
        // throwing on entries such as "self" or "meminfo".
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = read_proc_file(it->path() / "stat");
        // The program name in stat stands in parentheses and may hold blanks and parentheses
        // itself, so the last one is searched. From "42 (a) b) S 7 1" the text after ") " is "S 7
        // 1", which gives state S and parent 7.
        const auto close = stat.rfind(')');
        if (close == std::string::npos || close + 2 >= stat.size()) continue;
        std::istringstream fields(stat.substr(close + 2));
        std::string state;
        pid_t ppid = 0;
        fields >> state >> ppid;
        parent[std::stoi(name)] = ppid;
    }
    std::vector<std::string> lines;
    const pid_t self = ::getpid();
    for (const auto& [pid, ppid] : parent) {
        pid_t up = ppid;
        // Walks from parent to parent until it meets this process, reaches pid 1 or below, or has
        // made 64 hops. The entries were read at different moments, so the hop limit guarantees an
        // end even if reused pids made the links circular.
        for (int hops = 0; hops < 64 && up > 1 && up != self; ++hops) {
            // A parent that is not in the table turns into 0, which ends the walk and leaves the
            // process out.
            auto it = parent.find(up);
            up = it == parent.end() ? 0 : it->second;
        }
        // This process is left out as well: its walk starts at its own parent and so leads away
        // from it.
        if (up != self) continue;
        std::string text = read_proc_file(fmt::format("/proc/{}/cmdline", pid));
        for (auto& c : text) {
            // The arguments are separated by NULs; as blanks they can be searched across
            // arguments, so "core install" matches two neighbouring ones.
            if (c == '\0') c = ' ';
        }
        // The text is empty for a process that ended after the table was read, and for a zombie.
        if (!text.empty()) lines.push_back(text);
    }
    return lines;
}

/// Watches the command lines of this process's descendants while it lives.
class CommandLineWatch {
  public:
    CommandLineWatch() : thread_([this] { run(); }) {}
    ~CommandLineWatch() { stop(); }
    // May be called twice: after the first join the thread is no longer joinable, so the
    // destructor does nothing more once a test has stopped the watch itself.
    void stop() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // Returns a copy made under the lock, so the caller can loop over it even while the thread
    // still adds lines.
    std::set<std::string> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

  private:
    void run() {
        // This is sampling: a line is recorded when its process is alive during a scan. That is
        // why the first test also demands that the install run was seen, as an empty set would
        // pass the password checks.
        while (!done_) {
            for (auto& line : descendant_command_lines()) {
                // The lock is taken for each insert, after /proc has been read, so seen() never
                // waits for a whole scan.
                std::lock_guard lock(mutex_);
                seen_.insert(std::move(line));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    std::atomic<bool> done_{false};
    std::mutex mutex_;
    std::set<std::string> seen_;
    // Declared last because members are built in this order: the thread starts running at once and
    // uses the flag, the mutex and the set above it.
    std::thread thread_;
};

// One set of services serves the whole suite, since starting it is slow work to repeat. The tests
// stay apart by using a folder and a table prefix of their own in the one database.
class RealInstall : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        shared = new Shared;
        auto& s = *shared;
        s.paths = vornek::core::Paths{s.root / "data", s.root / "config", s.root / "cache"};
        vornek::testing::open_for_others(s.root.path());
        s.seeded = vornek::testing::seed_debian_runtimes(s.paths.runtimes_dir());
        // Both folders link to the same interpreter, so the two sites differ only in the version
        // text. The install path chosen for them therefore follows from that text and not from
        // what the binary can do.
        for (const char* version : {"5.5.38", "5.6.40"}) {
            fs::create_directories(s.paths.runtimes_dir() / "php" / version);
            fs::create_symlink("/usr/bin/php", s.paths.runtimes_dir() / "php" / version / "php");
        }
        // Must be set before wp_cli_cache_dir() is called below, which takes its folder from this
        // variable; otherwise the archives would be seeded into the cache of the user who runs the
        // test.
        s.env.set("WP_CLI_CACHE_DIR", (s.root / "wp-cli-cache").string());
        s.env.set("WP_CLI_STANDIN_LOG", (s.root / "standin.log").string());
        s.version = vornek::testing::shared_wordpress_archives().version;
        vornek::testing::seed_wp_cli_cache(wp_cli_cache_dir(),
                                           vornek::testing::shared_wordpress_archives());

        s.site.id = 1;
        s.site.name = "shop";
        s.site.domain = "shop.test";
        s.site.php_version = "8.2";
        s.site.web_server = "nginx";
        s.site.db_engine = "mariadb";
        s.site.db_version = "10.11";
        s.site.db_name = "wp_shop";
        s.site.http_port = vornek::testing::free_site_port();

        // The service configuration repeats the site's values. They have to agree, because the
        // services start from this object while the installs are described by the site.
        auto& c = s.config;
        c.name = s.site.name;
        c.domain = s.site.domain;
        c.site_dir = *s.paths.site_dir(s.site.name);
        c.php_version = s.site.php_version;
        c.db_engine = s.site.db_engine;
        c.db_version = s.site.db_version;
        c.db_name = s.site.db_name;
        c.db_user = vornek::services::kDefaultDbUser;
        c.db_password = vornek::services::kDefaultDbPassword;
        c.web_server = "nginx";
        c.has_php_cgi = true;
        // Needs the port chosen above and has to run before the services start. The first test
        // reads db_port back from this object for the --dbhost it expects.
        vornek::services::set_ports_from_http(c, s.site.http_port);
        auto runtimes = vornek::services::locate_db_binaries(s.seeded.php_dir, s.seeded.mariadb_dir,
                                                             "mariadb", s.seeded.nginx_dir);
        runtimes.php_cgi = s.seeded.php_dir / "php-cgi";
        auto started = vornek::services::start_site_services(c, s.supervisor, runtimes);
        // The error is kept instead of asserted here, so SetUp can fail each test with the reason.
        if (!started) s.start_error = started.error().message();
    }

    static void TearDownTestSuite() {
        // The services are stopped first, while the configuration, the supervisor and the data
        // folder they use still exist.
        vornek::services::stop_site_services(shared->config, shared->supervisor);
        delete shared;
        shared = nullptr;
    }

    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against
    // services that did not start.
    void SetUp() override { ASSERT_TRUE(shared->start_error.empty()) << shared->start_error; }

    // Members are destroyed in reverse order: the supervisor goes before the environment and the
    // temporary folder, so the folder outlives it.
    struct Shared {
        TempDir root{"vornek-real-install"};
        vornek::testing::ScopedEnv env;
        vornek::core::Paths paths;
        vornek::testing::SeededRuntimes seeded;
        vornek::store::Site site;
        vornek::services::SiteServiceConfig config;
        vornek::supervisor::Supervisor supervisor;
        std::string version;
        std::string start_error;
    };
    static Shared* shared;

    /// A site on the shared database with its own folder, PHP version and table prefix.
    std::pair<WpCli, WpInstall> site_for(const std::string& name, const std::string& php_version,
                                         const std::string& prefix) {
        // A copy with another name and PHP version; the database fields stay those of the shared
        // site.
        auto site = shared->site;
        site.name = name;
        site.php_version = php_version;
        auto cli = wp_cli_for_site(shared->paths, site, vornek::testing::wp_cli_standin(),
                                   shared->version, wp_cli_cache_dir());
        // Not an ASSERT, because those macros return without a value and this function has to
        // return a pair.
        EXPECT_TRUE(cli) << cli.error().message();
        // Every site here uses the PHP settings the service layer wrote for the shared database.
        cli->php_ini = shared->config.site_dir / "conf" / "php" / "php.ini";
        auto install = wp_install_for_site(shared->paths, shared->site, shared->version,
                                           vornek::services::kDefaultDbUser);
        EXPECT_TRUE(install) << install.error().message();
        install->name = name;
        install->path = *shared->paths.site_app_dir(name);
        // The prefix keeps the installs apart in the one database: "wp_", "old_", "six_" and "tl_"
        // each get tables of their own.
        install->table_prefix = prefix;
        // Both kinds of quotes are in the title; the first test expects it to reach the argument
        // list unchanged.
        install->title = "Bob's \"shop\"";
        install->admin_user = "admin";
        install->admin_password = kPassword;
        install->admin_email = "admin@shop.test";
        return {*cli, *install};
    }

    /// Logs in through WordPress's own wp_authenticate; the password goes in on standard input.
    std::string authenticate(WpCli cli, const WpInstall& install, const std::string& password) {
        // The parameter is a copy, so the caller's version stays as it was. The login check names
        // 8.2 even for a site that was installed under an older version.
        cli.php_version = "8.2";
        // The password lands inside a PHP literal in single quotes, where a quote or a backslash
        // has a meaning of its own, hence php_single_quote. It is also passed as a secret to be
        // cut from the output.
        auto out =
            wp_eval_stdin(cli, install.path,
                          fmt::format("$u = wp_authenticate('admin', '{}');"
                                      " echo is_wp_error($u) ? 'refused' : 'ok:' . $u->user_login;",
                                      php_single_quote(password)),
                          {password});
        // A run that fails gives a text of its own, so a broken PHP call cannot pass for a refused
        // password.
        return out ? *out : "run failed: " + out.error().output;
    }

    /// The stand-in's log records written since the given line count.
    std::vector<nlohmann::json> log_records(std::size_t from = 0) {
        std::vector<nlohmann::json> records;
        const auto log = shared->root / "standin.log";
        std::istringstream in(fs::exists(log) ? read_file(log) : std::string());
        std::string line;
        for (std::size_t i = 0; std::getline(in, line); ++i) {
            if (i >= from) records.push_back(nlohmann::json::parse(line));
        }
        return records;
    }
};

RealInstall::Shared* RealInstall::shared = nullptr;

TEST_F(RealInstall, WpCliInstallsWordPressAndTheAdministratorLogsIn) {
    auto [cli, install] = site_for("shop", "8.2", "wp_");
    // The calls expected below begin with config create and include no core download, so the run
    // depends on the seeded archive having been found.
    ASSERT_TRUE(cli.wp_archive);
    // The log is shared by the suite and only grows, so the test remembers where its own records
    // begin.
    const std::size_t before = log_records().size();

    CommandLineWatch watch;
    auto installed = install_wordpress(cli, install, *shared->paths.site_dir("shop"));
    ASSERT_TRUE(installed) << installed.error().message();
    EXPECT_EQ(*installed, InstallPath::WpCli);
    auto logins = wp_admin_logins(cli, install);
    ASSERT_TRUE(logins) << logins.error().message();
    EXPECT_EQ(*logins, std::vector<std::string>{"admin"});
    ASSERT_TRUE(wp_set_site_urls(cli, install));
    EXPECT_EQ(authenticate(cli, install, kPassword), "ok:admin");
    // The backslash is part of the password: one lost to quoting would show here.
    EXPECT_EQ(authenticate(cli, install, R"(p'a"ss w0rd)"), "refused");
    watch.stop();

    // No command line of anything this test started carried the password, and the watch did see
    // the install run.
    bool saw_install = false;
    for (const auto& line : watch.seen()) {
        EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
        // Finds the password in an escaped form as well, where the full text above would no longer
        // match. The wrong password tried above ends the same way and is covered too.
        EXPECT_EQ(line.find("s w0rd"), std::string::npos) << line;
        if (line.find("core install") != std::string::npos) saw_install = true;
    }
    EXPECT_TRUE(saw_install);

    // What the stand-in was started with, as WP-CLI would see it.
    const auto records = log_records(before);
    // Fatal, because records 0 to 4 are indexed below. The first four come from install_wordpress
    // and the fifth from wp_admin_logins; the later steps may add more.
    ASSERT_GE(records.size(), 5u);
    const std::string allow_root = ::geteuid() == 0 ? "--allow-root" : "";
    std::vector<std::string> frame{"--path=" + install.path.string(), "--skip-themes",
                                   "--skip-plugins"};
    // Builds the full argument list around a step: the path and skip flags come first, then the
    // step, then --no-color, and --allow-root last when the test runs as root. The order is
    // compared too.
    auto expect_call = [&](const nlohmann::json& record, std::vector<std::string> step) {
        std::vector<std::string> expected = frame;
        expected.insert(expected.end(), step.begin(), step.end());
        expected.push_back("--no-color");
        if (!allow_root.empty()) expected.push_back(allow_root);
        EXPECT_EQ(record["argv"].get<std::vector<std::string>>(), expected);
        EXPECT_EQ(record["env"]["XDEBUG_MODE"], "off");
        // The colon makes the whole first PATH entry match, so a folder whose name merely begins
        // the same way does not pass. Standing first, the site's own database clients win over
        // others of the same name.
        EXPECT_TRUE(
            record["env"]["PATH"].get<std::string>().starts_with(cli.db_bin_dir.string() + ":"));
        // WP-CLI runs in its own folder, never in the site's, whose wp-cli.yml it would obey.
        EXPECT_EQ(record["cwd"], wp_cli_work_dir(cli).string());
        EXPECT_EQ(record["ini"]["loaded_file"], cli.php_ini->string());
        EXPECT_EQ(record["ini"]["memory_limit"], "-1");
        EXPECT_EQ(record["ini"]["error_reporting"], "8191");
        std::cout << "stand-in argv: " << record["argv"].dump() << "\n";
    };
    // With --force an existing wp-config.php is replaced. Without it config create fails on such a
    // file, as the last test shows.
    expect_call(records[0],
                {"config", "create", "--dbname=wp_shop", "--dbuser=wordpress", "--dbpass=wordpress",
                 fmt::format("--dbhost=127.0.0.1:{}", shared->config.db_port), "--dbprefix=wp_",
                 "--skip-check", "--skip-salts", "--force"});
    // The administrator's password is absent here by design of the call: --prompt makes WP-CLI ask
    // for that one argument, so it need not be on the command line.
    expect_call(records[1],
                {"core", "install", "--url=http://shop.test", "--title=Bob's \"shop\"",
                 "--admin_user=admin", "--admin_email=admin@shop.test", "--prompt=admin_password"});
    // With --raw the value is written as a PHP literal: the file must contain false and not the
    // string 'false', which PHP would treat as true. The check of wp-config.php below relies on
    // it.
    expect_call(records[2],
                {"config", "set", "WP_AUTO_UPDATE_CORE", "false", "--raw", "--type=constant"});
    expect_call(records[3], {"config", "set", "AUTOMATIC_UPDATER_DISABLED", "true", "--raw",
                             "--type=constant"});
    expect_call(records[4],
                {"user", "list", "--role=administrator", "--field=user_login", "--format=csv"});
    // The dump is JSON, where the quote and the backslash are escaped, so the full password could
    // never match. The tail can.
    for (const auto& record : records)
        EXPECT_EQ(record.dump().find("s w0rd"), std::string::npos) << record.dump();

    const std::string config = read_file(install.path / "wp-config.php");
    EXPECT_NE(config.find("define( 'WP_AUTO_UPDATE_CORE', false );"), std::string::npos) << config;

    // A second run finds WordPress installed and still succeeds.
    auto again = install_wordpress(cli, install, *shared->paths.site_dir("shop"));
    EXPECT_TRUE(again) << again.error().message();
}

TEST_F(RealInstall, OldPhpTakesTheInstallerScriptAndNewerPhpTakesWpCli) {
    // Each row names its own folder and table prefix, so the second install does not find the
    // tables of the first.
    struct Case {
        const char* name;
        const char* php;
        const char* prefix;
        InstallPath path;
    } cases[] = {
        {"legacy", "5.5.38", "old_", InstallPath::LegacyScript},
        {"six", "5.6.40", "six_", InstallPath::WpCli},
    };
    for (const auto& c : cases) {
        auto [cli, install] = site_for(c.name, c.php, c.prefix);
        EXPECT_EQ(cli.php, shared->paths.runtimes_dir() / "php" / c.php / "php");
        const std::size_t before = log_records().size();
        CommandLineWatch watch;
        auto installed = install_wordpress(cli, install, *shared->paths.site_dir(c.name));
        // Stopped before the assertions, so the set is complete and the login further down is not
        // part of it.
        watch.stop();
        ASSERT_TRUE(installed) << c.name << ": " << installed.error().message();
        EXPECT_EQ(*installed, c.path) << c.name;
        // The legacy path starts no WP-CLI; its script is gone and was never in the served folder.
        const auto calls = log_records(before).size();
        if (c.path == InstallPath::LegacyScript) {
            EXPECT_EQ(calls, 0u) << c.name;
            EXPECT_FALSE(
                fs::exists(*shared->paths.site_dir(c.name) / std::string(kInstallScriptName)));
            EXPECT_FALSE(fs::exists(install.path / std::string(kInstallScriptName)));
            // This marker tells that the configuration came from Vornek's own template and not
            // from config create.
            EXPECT_NE(read_file(install.path / "wp-config.php").find("// Generated by Vornek."),
                      std::string::npos);
        } else {
            EXPECT_GE(calls, 2u) << c.name;
        }
        for (const auto& line : watch.seen())
            EXPECT_EQ(line.find("s w0rd"), std::string::npos) << line;
        EXPECT_EQ(authenticate(cli, install, kPassword), "ok:admin") << c.name;
    }
}

TEST_F(RealInstall, TheStandInSpeaksTheCommandsTheSiteOperationsUse) {
    auto [cli, install] = site_for("tools", "8.2", "tl_");
    auto installed = install_wordpress(cli, install, *shared->paths.site_dir("tools"));
    ASSERT_TRUE(installed) << installed.error().message();
    // Debian may ship themes of its own; only the one written here is active.
    write_file(install.path / "wp-content/themes/plain/style.css",
               "/*\nTheme Name: Plain\nVersion: 1.0\n*/\n");
    // A classic theme needs an index.php beside its style.css; without it WordPress regards the
    // theme as broken.
    write_file(install.path / "wp-content/themes/plain/index.php", "<?php\n");
    const std::string v = shared->version;
    enum class Match { Exact, Contains };
    // The rows run in order on one live site and build on each other. The second blogname update
    // is "unchanged" only because the first one ran, the theme lists need the activation above
    // them, and the home_url row reads what search-replace wrote.
    struct Case {
        std::vector<std::string> step;
        std::int32_t code;  // 0: success
        Match match;
        std::string text;  // the output on success (whole or a part), a part of it on failure
    } cases[] = {
        {{"option", "update", "blogname", "Tools"},
         0,
         Match::Exact,
         "Success: Updated 'blogname' option.\n"},
        {{"option", "update", "blogname", "Tools"},
         0,
         Match::Exact,
         "Success: Value passed for 'blogname' option is unchanged.\n"},
        {{"eval", "echo get_option('blogname');"}, 0, Match::Exact, "Tools"},  // no final newline
        {{"theme", "activate", "plain"}, 0, Match::Exact, "Success: Switched to 'Plain' theme.\n"},
        {{"theme", "list", "--status=active", "--field=name"}, 0, Match::Exact, "plain\n"},
        {{"theme", "list", "--status=active"},
         0,
         Match::Exact,
         "name\tstatus\tupdate\tversion\nplain\tactive\tnone\t1.0\n"},
        {{"theme", "list", "--status=active", "--format=csv"},
         0,
         Match::Exact,
         "name,status,update,version\nplain,active,none,1.0\n"},
        {{"theme", "activate", "missing"},
         1,
         Match::Contains,
         "Error: The 'missing' theme could not be found."},
        {{"search-replace", "http://shop.test", "http://moved.test", "--format=count"},
         0,
         Match::Contains,
         "\n"},
        {{"eval", "echo home_url(), ' ', get_option('siteurl');"},
         0,
         Match::Exact,
         "http://moved.test http://moved.test"},
        {{"user", "list", "--fields=user_login,roles"},
         0,
         Match::Exact,
         "user_login\troles\nadmin\tadministrator\n"},
        {{"core", "update-db"},
         0,
         Match::Contains,
         "Success: WordPress database already at latest db version"},
        {{"core", "update", "--version=" + v, "--force"},
         0,
         Match::Contains,
         "Success: WordPress updated successfully."},
        {{"core", "download", "--version=" + v},
         1,
         Match::Contains,
         "Error: WordPress files seem to already be present here."},
        {{"config", "create", "--dbname=x", "--dbuser=y", "--skip-check"},
         1,
         Match::Contains,
         "Error: The 'wp-config.php' file already exists."},
        {{"nope"}, 1, Match::Contains, "Error: 'nope' is not a registered wp command."},
    };
    for (const auto& c : cases) {
        auto ran = wp_cli_run(cli, wp_cli_base_args(cli, install.path, c.step));
        const std::string what = fmt::format("{}", fmt::join(c.step, " "));
        // A failed run carries its exit code and output in the error, a successful one its output
        // as the value, so the two kinds of rows are checked apart.
        if (c.code != 0) {
            ASSERT_FALSE(ran) << what;
            EXPECT_EQ(ran.error().code, c.code) << what;
            EXPECT_NE(ran.error().output.find(c.text), std::string::npos)
                << what << ": " << ran.error().output;
            continue;
        }
        ASSERT_TRUE(ran) << what << ": " << ran.error().output;
        if (c.match == Match::Exact) {
            EXPECT_EQ(*ran, c.text) << what;
        } else {
            EXPECT_NE(ran->find(c.text), std::string::npos) << what << ": " << *ran;
        }
    }

    // Code carrying a secret goes in on standard input and the secret is cut from what it prints.
    auto token = wp_eval_stdin(cli, install.path, "echo 'token=s3cr3t-t0ken';", {"s3cr3t-t0ken"});
    ASSERT_TRUE(token) << token.error().output;
    EXPECT_EQ(*token, fmt::format("token={}", kRedacted));

    // As root, WP-CLI refuses to run without --allow-root; the runner always adds it there.
    if (::geteuid() == 0) {
        // The flag is cleared on a copy, and both the argument builder and the runner get that
        // copy, so --allow-root is left out. An unprivileged run skips this block, since WP-CLI
        // refuses only root.
        WpCli plain = cli;
        plain.allow_root = false;
        auto refused = wp_cli_run(plain, wp_cli_base_args(plain, install.path, {"core", "version"}));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code, 1);
        EXPECT_NE(refused.error().output.find("YIKES! It looks like you're running this as root."),
                  std::string::npos);
    }
}

}  // namespace
