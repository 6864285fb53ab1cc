// The built helper program: parsing, help and version, elevation, the
// response file and its argument checks, each checked on its JSON answer and
// exit code.

#include "support.hpp"
#include "vornek/testing/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vornek::helper {
namespace {

namespace fs = std::filesystem;
using test::run_helper;
using vornek::testing::read_file;
using vornek::testing::TempDir;
using vornek::testing::write_file;

constexpr const char* kParseFailure =
    R"({"status":"error","action":"*","code":"invalid_argument","message":"failed to parse arguments"})"
    "\n";

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Runs the helper as nobody, the way an ordinary user would start it without pkexec.
test::Run run_unprivileged(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    std::vector<std::string> argv{"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                  test::helper_program()};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::run_program(argv, concat(env, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}));
}

nlohmann::json answer(const test::Run& run) {
    EXPECT_TRUE(run.out.ends_with("\n")) << run.out;
    EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << "one line only: " << run.out;
    EXPECT_EQ(run.err, "");
    return nlohmann::json::parse(run.out);
}

class HelperCli : public ::testing::Test {
protected:
    TempDir dir;
    fs::path hosts = dir / "hosts";
    fs::path data = dir / "data";
    std::vector<std::string> env{"VORNEK_HOSTS_PATH=" + hosts.string(), "VORNEK_DATA_DIR=" + data.string()};

    void SetUp() override { fs::create_directories(data); }
};

TEST_F(HelperCli, AnswersAreExactCompactJson) {
    const auto ok = run_helper({"remove-hosts-entry", "--site-id", "7"}, env);
    EXPECT_EQ(ok.out, R"({"status":"ok","action":"remove-hosts-entry","changed":false,"detail":null})"
                      "\n");
    EXPECT_EQ(ok.exit_code, 0);
    EXPECT_FALSE(fs::exists(hosts)) << "a removal from a missing file creates nothing";

    const auto error = run_helper({}, env);
    EXPECT_EQ(error.out, kParseFailure);
    EXPECT_EQ(error.exit_code, 2);
}

TEST_F(HelperCli, ParseFailuresAnswerOnStdoutOnly) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"bogus"},
        {"add-hosts-entry", "--site-id", "7"},
        {"add-hosts-entry", "--site-id", "7", "--hostname", "a.test", "stray"},
        {"add-hosts-entry", "--site-id", "7", "--hostname"},
        {"add-hosts-entry", "--site-id", "7", "--site-id", "8", "--hostname", "a.test"},
        {"add-hosts-entry", "--site-id", "7", "--hostname", "a.test", "--ip", "::1", "--ip", "::1"},
        {"remove-hosts-entry"},
        {"remove-hosts-entry", "--site-id", "7", "--force"},
        {"install-ca", "--cert-path", "x.pem"},
        {"uninstall-ca", "-t", "AB"},
        {"add-hosts-entry", "--site-id", "7", "--hostname", "a.test", "remove-hosts-entry", "--site-id", "8"},
        {"--site-id", "8", "remove-hosts-entry"},
        {"help", "bogus"},
        {"--out"},
    };
    for (const auto& args : cases) {
        const fs::path out = dir / "response.json";
        const auto run = run_helper(concat({"--out", out.string()}, args), env);
        std::string shown;
        for (const auto& a : args) shown += a + " ";
        EXPECT_EQ(run.out, kParseFailure) << shown;
        EXPECT_EQ(run.exit_code, 2) << shown;
        EXPECT_FALSE(fs::exists(out)) << "a parse failure writes no response file: " << shown;
        EXPECT_FALSE(fs::exists(hosts)) << shown;
    }
}

TEST_F(HelperCli, OutIsAcceptedBeforeAndAfterTheSubcommand) {
    const fs::path before = dir / "before.json";
    const fs::path after = dir / "after.json";
    const auto first = run_helper({"--out", before.string(), "add-hosts-entry", "--site-id", "7", "--hostname",
                                   "a.test", "--hostname", "b.test"},
                                  env);
    const auto second = run_helper(
        {"add-hosts-entry", "--site-id", "7", "--hostname", "a.test", "--hostname", "b.test", "--out", after.string()},
        env);
    EXPECT_EQ(first.exit_code, 0);
    EXPECT_EQ(first.out, R"({"status":"ok","action":"add-hosts-entry","changed":true,"detail":null})"
                         "\n");
    EXPECT_EQ(read_file(before) + "\n", first.out) << "the file holds the answer without the line feed";
    EXPECT_EQ(second.exit_code, 0);
    EXPECT_EQ(read_file(after) + "\n", second.out);
    EXPECT_EQ(read_file(hosts),
              "# BEGIN vornek managed block\n127.0.0.1 a.test # site:7\n127.0.0.1 b.test # site:7\n"
              "# END vornek managed block\n");
}

TEST_F(HelperCli, HelpAndVersionNeedNoElevationAndWriteNoFile) {
    struct Case {
        std::vector<std::string> args;
        std::string shows;
    };
    const std::vector<Case> cases = {
        {{"--help"}, "Vornek privileged helper — enumerated actions only"},
        {{"-h"}, "--out OUT"},
        {{"help"}, "allow-port-bind"},
        {{"help", "install-ca"}, "--friendly-name FRIENDLY_NAME"},
        {{"install-ca", "--help"}, "--cert-path CERT_PATH"},
        {{"add-hosts-entry", "-h"}, "--hostname HOSTNAMES"},
        {{"-V"}, "0.1.0"},
        {{"--version"}, "vornek-helper 0.1.0"},
    };
    fs::permissions(dir.path(), fs::perms::all);
    for (const auto& c : cases) {
        const fs::path out = dir / "response.json";
        const auto run = run_unprivileged(concat(c.args, {"--out", out.string()}), env);
        EXPECT_EQ(run.exit_code, 0) << c.args[0];
        EXPECT_NE(run.out.find(c.shows), std::string::npos) << run.out;
        EXPECT_FALSE(fs::exists(out)) << c.args[0];
    }
}

TEST_F(HelperCli, WithoutRootNothingRunsAndTheAnswerSaysSo) {
    fs::permissions(dir.path(), fs::perms::all);
    const std::string before = "127.0.0.1 localhost\n";
    write_file(hosts, before);
    fs::permissions(hosts, fs::perms::all);  // even a file it could write stays untouched
    const std::vector<std::vector<std::string>> cases = {
        {"add-hosts-entry", "--site-id", "7", "--hostname", "a.test"},
        {"add-hosts-entry", "--site-id", "7", "--hostname", "a.test", "--ip", "10.0.0.1"},
        {"remove-hosts-entry", "--site-id", " "},
        {"uninstall-ca", "--thumbprint", "bad"},
    };
    for (const auto& args : cases) {
        const fs::path out = dir / "response.json";
        fs::remove(out);
        const auto run = run_unprivileged(concat(args, {"--out", out.string()}), env);
        EXPECT_EQ(run.out, R"({"status":"error","action":"*","code":"not_elevated","message":"helper must run elevated"})"
                           "\n");
        EXPECT_EQ(run.exit_code, 3);
        EXPECT_EQ(read_file(out) + "\n", run.out);
        EXPECT_EQ(read_file(hosts), before);
    }
}

TEST_F(HelperCli, ResponseFileIsOnlyEverANewFile) {
    const std::vector<std::string> request{"remove-hosts-entry", "--site-id", "7"};
    const std::string expected = R"({"status":"ok","action":"remove-hosts-entry","changed":false,"detail":null})";

    // An existing file and a link are refused; the answer still reaches stdout.
    const fs::path existing = dir / "existing.json";
    write_file(existing, "keep");
    const fs::path target = dir / "target";
    write_file(target, "keep");
    const fs::path link = dir / "link.json";
    fs::create_symlink(target, link);
    const fs::path dangling = dir / "dangling.json";
    fs::create_symlink(dir / "nowhere", dangling);
    for (const fs::path& out : {existing, link, dangling, dir / "missing" / "response.json"}) {
        const auto run = run_helper(concat({"--out", out.string()}, request), env);
        EXPECT_EQ(run.out, expected + "\n") << out;
        EXPECT_EQ(run.exit_code, 0) << out;
    }
    EXPECT_EQ(read_file(existing), "keep");
    EXPECT_EQ(read_file(target), "keep");
    EXPECT_FALSE(fs::exists(dir / "nowhere"));

    // The user who elevated the helper gets the file, but only in a folder of
    // their own. A uid left over in the environment of a root shell names no
    // one: such a run is root's own and writes root's file where it is told.
    const fs::path theirs = dir / "theirs";
    fs::create_directory(theirs);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    const fs::path roots = dir / "roots";
    fs::create_directory(roots);
    ASSERT_EQ(::chmod(roots.c_str(), 0700), 0);
    struct Case {
        const char* name;
        std::optional<uid_t> parent;  // the uid of the helper's parent; none for a plain root parent
        std::string variable;
        fs::path folder;
        std::optional<uid_t> owner;  // none when no file may be written
    };
    const std::vector<Case> cases = {
        {"elevated by nobody, their folder", 65534, "PKEXEC_UID=65534", theirs, 65534},
        {"elevated by nobody, a root folder", 65534, "PKEXEC_UID=65534", roots, std::nullopt},
        {"elevated through sudo by nobody", 65534, "SUDO_UID=65534", theirs, 65534},
        {"stale SUDO_UID, a root folder", std::nullopt, "SUDO_UID=65534", roots, 0},
        {"stale PKEXEC_UID, their folder", std::nullopt, "PKEXEC_UID=65534", theirs, 0},
        {"a PKEXEC_UID that is not the parent's", 65534, "PKEXEC_UID=1000", roots, 0},
    };
    for (const auto& c : cases) {
        const fs::path out = c.folder / "r.json";
        fs::remove(out);
        const std::vector<std::string> args = concat({"--out", out.string()}, request);
        const auto run = c.parent ? test::run_helper_for(*c.parent, args, concat(env, {c.variable}))
                                  : run_helper(args, concat(env, {c.variable}));
        EXPECT_EQ(run.out, expected + "\n") << c.name;
        EXPECT_EQ(run.exit_code, 0) << c.name;
        struct stat status {};
        if (!c.owner) {
            EXPECT_FALSE(fs::exists(out)) << c.name << ": a root folder never receives a file owned by the caller";
            continue;
        }
        ASSERT_EQ(::stat(out.c_str(), &status), 0) << c.name;
        EXPECT_EQ(status.st_uid, *c.owner) << c.name;
        EXPECT_EQ(status.st_mode & 0777, 0600u) << c.name;
        EXPECT_EQ(read_file(out), expected) << c.name;
    }
}

// A file size limit of zero makes every write to the response file fail; the
// answer still reaches stdout (a pipe) and no empty file is left to be read.
TEST_F(HelperCli, ResponseFileThatCannotBeWrittenWholeIsRemoved) {
    const fs::path theirs = dir / "theirs";
    fs::create_directory(theirs);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    // Root's own run, and a run elevated by nobody whose file would be handed over.
    for (const bool elevated : {false, true}) {
        const fs::path out = (elevated ? theirs : dir.path()) / "r.json";
        const std::string start = elevated ? test::quote(test::launch_program()) + " 65534 " : "";
        const auto run = test::run_program(
            {"sh", "-c", "trap '' XFSZ; ulimit -f 0; exec " + start + "\"$0\" --out \"$1\" remove-hosts-entry --site-id 7",
             test::helper_program(), out.string()},
            concat(concat(env, {"PKEXEC_UID=65534"}), {"PATH=/usr/bin:/bin"}));
        EXPECT_EQ(run.out, R"({"status":"ok","action":"remove-hosts-entry","changed":false,"detail":null})"
                           "\n");
        EXPECT_EQ(run.exit_code, 0);
        EXPECT_FALSE(fs::exists(out)) << out;
    }
}

TEST_F(HelperCli, AddHostsEntryChecksIpThenHostnamesThenSiteId) {
    write_file(hosts, "127.0.0.1 localhost\n");
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"--site-id", " ", "--hostname", "a.test"}, "empty site_id"},
        {{"--site-id", "7", "--hostname", "bad", "--ip", "10.0.0.1"}, "IP must be a loopback address"},
        {{"--site-id", "", "--hostname", "a.test", "--hostname", "a_b.test"}, "invalid character in hostname"},
        {{"--site-id", "7\n127.0.0.1 evil.test # site:8", "--hostname", "a.test"},
         "site_id must consist of decimal digits only"},
        {{"--site-id", "7", "--hostname", "a.test", "--ip", "127.0.0.1 evil.test"}, "invalid IP address"},
    };
    for (const auto& c : cases) {
        const auto run = run_helper(concat({"add-hosts-entry"}, c.args), env);
        const auto json = answer(run);
        EXPECT_EQ(json["action"], "add-hosts-entry");
        EXPECT_EQ(json["code"], "invalid_argument");
        EXPECT_EQ(json["message"], c.message);
        EXPECT_EQ(run.exit_code, 2);
        EXPECT_EQ(read_file(hosts), "127.0.0.1 localhost\n");
    }
    const auto remove = answer(run_helper({"remove-hosts-entry", "--site-id", "\t"}, env));
    EXPECT_EQ(remove["action"], "remove-hosts-entry");
    EXPECT_EQ(remove["message"], "empty site_id");
}

TEST_F(HelperCli, UninstallCaRefusesAMalformedThumbprint) {
    const auto run = run_helper({"uninstall-ca", "--thumbprint", std::string(39, 'A')}, env);
    EXPECT_EQ(answer(run)["message"], "thumbprint must be 40 hex characters");
    EXPECT_EQ(answer(run)["action"], "uninstall-ca");
    EXPECT_EQ(run.exit_code, 2);
}

// File arguments must lie inside the data directory, judged by where links lead.
TEST_F(HelperCli, CertPathMustBeARegularFileInsideTheDataDirectory) {
    const std::string canonical_data = fs::canonical(data).string();
    write_file(data / "ca" / "rootCA.pem", "not a certificate");
    write_file(dir / "outside.pem", "not a certificate");
    write_file(dir / "data2" / "rootCA.pem", "not a certificate");
    fs::create_symlink(dir / "outside.pem", data / "ca" / "escape.pem");
    fs::create_symlink(data / "ca" / "rootCA.pem", dir / "inward.pem");
    const std::string inside_message = "cert path is not inside the Vornek data directory (" + canonical_data + ")";
    const std::string passed = "cert path must hold exactly one certificate";  // the path checks passed
    struct Case {
        fs::path path;
        std::string message;
    };
    const std::vector<Case> cases = {
        {data / "ca" / "rootCA.pem", passed},
        {dir / "inward.pem", passed},
        {data / "ca" / ".." / "ca" / "rootCA.pem", passed},
        {data / "ca" / "missing.pem", "cert path: No such file or directory"},
        {data / "ca", "cert path is not a regular file"},
        {dir / "outside.pem", inside_message},
        {data / "ca" / "escape.pem", inside_message},
        {dir / "data2" / "rootCA.pem", inside_message},
        {data / ".." / "outside.pem", inside_message},
    };
    for (const auto& c : cases) {
        const auto run = run_helper({"install-ca", "--cert-path", c.path.string(), "--friendly-name", ""}, env);
        const auto json = answer(run);
        EXPECT_EQ(json["action"], "install-ca");
        EXPECT_EQ(json["message"], c.message) << c.path;
        EXPECT_EQ(run.exit_code, 2) << c.path;
    }
}

// Opening a device can act on it (a watchdog, a tape), so a file argument that
// is not a regular file is refused from its status alone. inotify sees every
// open for reading or writing and none that only looks.
TEST_F(HelperCli, DevicesAndFifosAreRefusedWithoutBeingOpened) {
    const fs::path runtimes = data / "runtimes";
    fs::create_directories(data / "ca");
    fs::create_directories(runtimes / "nginx" / "7");
    const auto null_device = [](const fs::path& path) {
        EXPECT_EQ(::mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0) << path;
        return path;
    };
    null_device(data / "ca" / "device.pem");
    null_device(runtimes / "nginx" / "7" / "nginx");
    null_device(dir / "device.pem");
    ASSERT_EQ(::mkfifo((data / "ca" / "fifo.pem").c_str(), 0644), 0);
    // The data folder is the user's to choose; it may lead to the root folder.
    fs::create_symlink("/", dir / "root-link");
    struct Case {
        fs::path node;
        std::vector<std::string> args;
        std::string data_dir;
        std::string message;
    };
    const std::vector<Case> cases = {
        {data / "ca" / "device.pem", {"install-ca", "--friendly-name", "x", "--cert-path"}, data.string(),
         "cert path is not a regular file"},
        {data / "ca" / "fifo.pem", {"install-ca", "--friendly-name", "x", "--cert-path"}, data.string(),
         "cert path is not a regular file"},
        {dir / "device.pem", {"install-ca", "--friendly-name", "x", "--cert-path"}, (dir / "root-link").string(),
         "cert path is not a regular file"},
        {runtimes / "nginx" / "7" / "nginx", {"allow-port-bind", "--exe"}, data.string(),
         "server path is not a regular file"},
    };
    for (const auto& c : cases) {
        const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(::inotify_add_watch(watch, c.node.c_str(), IN_OPEN), 0) << c.node;
        const auto run = run_helper(concat(c.args, {c.node.string()}),
                                    {"VORNEK_HOSTS_PATH=" + hosts.string(), "VORNEK_DATA_DIR=" + c.data_dir});
        EXPECT_EQ(answer(run)["message"], c.message) << c.node;
        EXPECT_EQ(run.exit_code, 2) << c.node;
        char event[sizeof(inotify_event) + NAME_MAX + 1];
        EXPECT_LT(::read(watch, event, sizeof event), 0) << c.node << " was opened";
        ::close(watch);
    }
}

TEST_F(HelperCli, DataDirectoryFollowsTheInvokingUser) {
    // The file must be one nobody can reach, or the answer would be that user's "Permission denied".
    fs::permissions(dir.path(), fs::perms(0755));
    write_file(dir / "outside.pem", "x");
    const std::string home = (dir / "home").string();
    struct Case {
        std::optional<uid_t> parent;  // the uid of the helper's parent; none for a plain root parent
        std::vector<std::string> env;
        std::string data_dir;
    };
    const std::vector<Case> cases = {
        {std::nullopt, {"VORNEK_DATA_DIR=" + (dir / "elsewhere").string(), "PKEXEC_UID=65534"},
         (dir / "elsewhere").string()},
        {65534, {"VORNEK_DATA_DIR=", "PKEXEC_UID=65534", "HOME=" + home}, "/nonexistent/.local/share/vornek"},
        {65534, {"SUDO_UID=65534", "HOME=" + home}, "/nonexistent/.local/share/vornek"},
        // Left over in a root shell: the run is root's own, with root's data folder.
        {std::nullopt, {"SUDO_UID=65534", "HOME=" + home}, home + "/.local/share/vornek"},
        {std::nullopt, {"PKEXEC_UID=65534", "HOME=" + home}, home + "/.local/share/vornek"},
        {std::nullopt, {"PKEXEC_UID=not-a-uid", "HOME=" + home}, home + "/.local/share/vornek"},
        {std::nullopt, {"HOME=" + home, "XDG_DATA_HOME=relative"}, home + "/.local/share/vornek"},
        {std::nullopt, {"HOME=" + home, "XDG_DATA_HOME=" + home + "/xdg"}, home + "/xdg/vornek"},
    };
    for (const auto& c : cases) {
        const std::vector<std::string> args{"install-ca", "--cert-path", (dir / "outside.pem").string(),
                                            "--friendly-name", "Vornek Development CA"};
        const auto env_of_case = concat(c.env, {"VORNEK_HOSTS_PATH=" + hosts.string()});
        const auto run = c.parent ? test::run_helper_for(*c.parent, args, env_of_case) : run_helper(args, env_of_case);
        EXPECT_EQ(answer(run)["message"], "cert path is not inside the Vornek data directory (" + c.data_dir + ")")
            << c.env[0];
    }
}

TEST_F(HelperCli, ServerExeMustBeAnUnmodifiableBundledServerUnderRuntimes) {
    const fs::path runtimes = data / "runtimes";
    const auto program = [&](const fs::path& path, fs::perms perms = fs::perms(0755), uid_t owner = 0) {
        write_file(path, "#!/bin/sh\n");
        fs::permissions(path, perms);
        EXPECT_EQ(::chown(path.c_str(), owner, 0), 0);
        return path;
    };
    program(data / "nginx");
    program(runtimes / "php" / "8.2" / "php");
    program(runtimes / "nginx" / "1" / "nginx-1.exe");
    program(runtimes / "nginx" / "2" / "nginx", fs::perms(0775));
    program(runtimes / "nginx" / "3" / "nginx", fs::perms(0755), 65534);
    fs::create_directories(runtimes / "nginx" / "4");
    fs::create_symlink("/usr/sbin/nginx", runtimes / "nginx" / "4" / "nginx");
    fs::create_directories(runtimes / "nginx" / "5" / "nginx");
    ASSERT_EQ(::mkfifo((runtimes / "nginx" / "6-fifo").c_str(), 0644), 0);
    fs::create_symlink(runtimes / "nginx" / "6-fifo", runtimes / "nginx" / "nginx");
    // A second name outside runtimes: the grant would reach whatever program that is.
    fs::create_hard_link(program(runtimes / "nginx" / "8" / "nginx"), dir / "elsewhere");
    const std::string outside = "server path is not inside the Vornek data directory (" + fs::canonical(data).string() + ")";
    struct Case {
        fs::path path;
        std::string message;
    };
    const std::vector<Case> cases = {
        {data / "nginx", "server path is not under the Vornek runtimes cache"},
        {runtimes / "php" / "8.2" / "php", "php is not a bundled web server"},
        {runtimes / "nginx" / "1" / "nginx-1.exe", "nginx-1 is not a bundled web server"},
        {runtimes / "nginx" / "2" / "nginx", "server path is writable by group or others"},
        {runtimes / "nginx" / "3" / "nginx", "server path is not owned by root or the invoking user"},
        {runtimes / "nginx" / "4" / "nginx", outside},
        {runtimes / "nginx" / "5" / "nginx", "server path is not a regular file"},
        {runtimes / "nginx" / "nginx", "server path is not a regular file"},
        {runtimes / "nginx" / "8" / "nginx", "server path has more than one hard link"},
        {runtimes / "missing" / "nginx", "server path: No such file or directory"},
    };
    for (const auto& c : cases) {
        const auto run = run_helper({"allow-port-bind", "--exe", c.path.string()}, env);
        const auto json = answer(run);
        EXPECT_EQ(json["action"], "allow-port-bind");
        // An ok answer has no message; it must fail the row, not the whole run.
        EXPECT_EQ(json.value("message", ""), c.message) << c.path;
        EXPECT_EQ(run.exit_code, 2) << c.path;
    }
}

}  // namespace
}  // namespace vornek::helper
