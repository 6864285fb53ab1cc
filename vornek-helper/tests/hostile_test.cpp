// The helper against a user who wants root to do more than the enumerated
// actions. Each case is prepared as nobody where the user could prepare it,
// then run as root in a private mount namespace whose /etc/hosts and
// trust-store folders are decoys, so this machine's own are never at stake.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support.hpp"
#include "vornek/testing/temp_dir.hpp"

namespace vornek::helper {
namespace {

namespace fs = std::filesystem;
using test::quote;
using vornek::testing::read_file;
using vornek::testing::TempDir;
using vornek::testing::write_file;

// One row of the table. Both scripts are shell text; prepare is empty when the user has nothing to
// set up beforehand.
struct Case {
    const char* name;
    std::string prepare;  // run as nobody in $T, the case's folder (owned by nobody)
    std::string run;      // run as root in the private namespace
    // The whole standard output of run, matched exactly. Standard error is not matched, only
    // printed when the row fails.
    std::string expected;
};

// What this machine's own hosts file and trust store look like; a test here
// must leave them as they were.
std::string machine_state() {
    // The last command may find no such folder. Its complaint is kept as text, so an absent folder
    // compares equal too, and || true is needed because test::shell throws on a non-zero exit.
    return test::shell(
        "cat /etc/hosts; ls -A /usr/local/share/ca-certificates; ls -A /etc/ssl/certs | wc -l; "
        "ls -d /usr/local/libexec/vornek 2>&1 || true");
}

// The scripts echo "exit $?" after the helper, so a caller adds only the code: answer(denied) +
// "2\n" is the JSON line followed by the line "exit 2".
std::string answer(const std::string& json) {
    return json + "\nexit ";
}

TEST(HelperHostile, EverySetUpIsRefusedOrHarmless) {
    const std::string before = machine_state();
    TempDir dir;
    // The prepare scripts run as uid 65534 and begin with cd "$T", so that user must be able to
    // pass through this folder, though not to add anything to it.
    fs::permissions(dir.path(), fs::perms(0755));
    // Root's own files: a CA certificate the user may not read, in a folder
    // they can list and in one they cannot enter.
    for (const char* folder : {"open", "secret"}) {
        fs::create_directories(dir / folder);
        test::make_certificate(dir / folder, "ca", true);
        // Only root can read these files, in both folders alike; the folder modes set after the
        // loop are what tells open and secret apart.
        fs::permissions(dir / folder / "ca.pem", fs::perms(0600));
        fs::permissions(dir / folder / "ca-key.pem", fs::perms(0600));
    }
    fs::permissions(dir / "open", fs::perms(0755));
    fs::permissions(dir / "secret", fs::perms(0700));
    // sha256sum prints 64 hex digits, and substr drops the line feed that cut leaves. The cases
    // copy cat unchanged, so their copies have this digest, which the expected answers carry both
    // as a field and in the file name.
    const std::string cat_digest =
        test::shell("sha256sum /usr/bin/cat | cut -d' ' -f1").substr(0, 64);

    const std::string denied =
        R"({"status":"error","action":"install-ca","code":"invalid_argument","message":"cert path: Permission denied"})";
    const std::string kernel_file =
        R"({"status":"error","action":"install-ca","code":"invalid_argument","message":"cert path is a file of the kernel's proc or sys file system"})";
    // Takes its paths from the positional parameters, which a case fills with set --. Starting the
    // helper through $L gives it a parent that runs as 65534, and the closing ls shows whether
    // anything reached the two trust folders.
    const std::string install =
        "for f in \"$@\"; do \"$L\" 65534 \"$H\" install-ca --friendly-name x --cert-path \"$f\"; "
        "echo exit $?; done\nls -A /usr/local/share/ca-certificates /etc/ssl/certs\n";
    // Two empty folders as ls prints them: a heading each, sorted by name, so /etc/ssl/certs comes
    // first although it is given second.
    const std::string trust_listing = "/etc/ssl/certs:\n\n/usr/local/share/ca-certificates:\n";
    // Left open inside the path string. A case adds the path, the digest and the closing braces,
    // since the folder differs from case to case.
    const std::string grant_answer =
        R"({"status":"ok","action":"allow-port-bind","changed":true,"detail":{"granted":"cap_net_bind_service=+ep","path":")";

    // Exits 96 and 97 mean that a case's own set-up failed. A tmpfs on /etc covers the decoy
    // mount, so the helper can rename a new hosts file into place there, and it vanishes with the
    // namespace. CapEff 0x400 is bit 10, cap_net_bind_service alone. On the full file system, 8k
    // is two 4 KiB pages: the hosts file has 4049 + 1 = 4050 bytes and takes one, the filler the
    // other. The new block needs 29 + 26 + 27 = 82 bytes more, 4132 in all, and no page is left.
    const std::vector<Case> cases = {
        {"a data folder that is a link to /",
         "mkdir -p home/.local/share && ln -s / home/.local/share/vornek",
         "export VORNEK_DATA_DIR=\"$T/home/.local/share/vornek\" PKEXEC_UID=65534\n"
         "set -- \"$S/open/ca.pem\" \"$S/secret/ca.pem\" \"$S/secret/missing.pem\" /proc/kmsg "
         "/sys/kernel/notes "
         "/proc/self/environ\n" +
             install,
         // A root-only file and a missing one read the same; the kernel's files are never read.
         answer(denied) + "2\n" + answer(denied) + "2\n" + answer(denied) + "2\n" +
             answer(kernel_file) + "2\n" + answer(kernel_file) + "2\n" + answer(kernel_file) +
             "2\n" + trust_listing},
        {"a program named nginx that is not the bundled one",
         "mkdir -p data/runtimes/nginx/1.30.4 && cp /usr/bin/cat data/runtimes/nginx/1.30.4/nginx",
         "export VORNEK_DATA_DIR=\"$T/data\" VORNEK_GRANT_DIR=\"$T/grant\" PKEXEC_UID=65534\n"
         "P=\"$T/data/runtimes/nginx/1.30.4/nginx\"\n"
         "\"$L\" 65534 \"$H\" allow-port-bind --exe \"$P\"; echo exit $?\n"
         "echo user file: $(getcap \"$P\")\n"
         "C=\"$T/grant/65534/nginx-" +
             cat_digest +
             "\"\n"
             "stat -c '%U %G %a' \"$C\"\n"
             // Through sh, so the program is started by a process with no root left in it.
             "as() { setpriv --reuid=$1 --regid=$1 --clear-groups sh -c \"$2\" sh \"$C\"; }\n"
             "as 65534 '\"$1\" /proc/self/status' | grep CapEff\n"
             "as 12345 '\"$1\" /dev/null' 2>/dev/null || echo others cannot run it\n"
             // Users often share one primary group; the copy does not go by the group.
             "setpriv --reuid=12345 --regid=65534 --clear-groups sh -c '\"$1\" /dev/null' sh \"$C\" "
             "2>/dev/null || echo nor can another user of the same group\n"
             "setpriv --reuid=65534 --regid=65534 --clear-groups sh -c 'echo x >> \"$1\"' sh "
             "\"$C\" 2>/dev/null || "
             "echo the user cannot change it\n",
         answer(grant_answer + "$T/grant/65534/nginx-" + cat_digest + R"(","sha256":")" +
                cat_digest + "\"}}") +
             "0\nuser file:\nroot root 750\nCapEff:\t0000000000000400\nothers cannot run it\n"
             "nor can another user of the same group\n"
             "the user cannot change it\n"},
        {"a hosts file that is a mount point on a full file system", "",
         "mkdir \"$T/tiny\" && mount -t tmpfs -o size=8k tmpfs \"$T/tiny\" || exit 97\n"
         "{ head -c 4049 /dev/zero | tr '\\0' '#'; echo; } > \"$T/tiny/hosts\"\n"
         "head -c 4096 /dev/zero > \"$T/tiny/filler\" || exit 96\n"
         "cp \"$T/tiny/hosts\" \"$T/before\" && touch \"$T/hosts\" && mount --bind "
         "\"$T/tiny/hosts\" \"$T/hosts\"\n"
         "VORNEK_HOSTS_PATH=\"$T/hosts\" \"$H\" add-hosts-entry --site-id 7 --hostname a.test; "
         "echo exit $?\n"
         "cmp \"$T/before\" \"$T/tiny/hosts\" && echo byte for byte as before\n",
         answer(
             R"({"status":"error","action":"add-hosts-entry","code":"hosts_io","message":"$T/hosts is a mount point and 4132 bytes could not be reserved to rewrite it in place (No space left on device); nothing was changed"})") +
             "4\nbyte for byte as before\n"},
        {"VORNEK_HOSTS_PATH in a build without test hooks", "",
         "mount -t tmpfs tmpfs /etc && echo decoy > /etc/hosts && echo fixture > \"$T/hosts\" || "
         "exit 97\n"
         "VORNEK_HOSTS_PATH=\"$T/hosts\" \"$N\" add-hosts-entry --site-id 7 --hostname a.test; "
         "echo exit $?\n"
         "cat \"$T/hosts\" /etc/hosts\n",
         answer(R"({"status":"ok","action":"add-hosts-entry","changed":true,"detail":null})") +
             "0\nfixture\ndecoy\n# BEGIN vornek managed block\n127.0.0.1 a.test # site:7\n# END "
             "vornek managed block\n"},
        {"VORNEK_DATA_DIR in a build without test hooks", "",
         "mkdir -p \"$T/data/ca\" && cp \"$S/open/ca.pem\" \"$T/data/ca/\" || exit 97\n"
         "HOME=\"$T/home\" VORNEK_DATA_DIR=\"$T/data\" \"$N\" install-ca --cert-path "
         "\"$T/data/ca/ca.pem\" "
         "--friendly-name x; echo exit $?\n",
         answer(
             R"j({"status":"error","action":"install-ca","code":"invalid_argument","message":"cert path is not inside the Vornek data directory ($T/home/.local/share/vornek)"})j") +
             "2\n"},
        {"VORNEK_GRANT_DIR in a build without test hooks", "",
         "mount -t tmpfs tmpfs /usr/local || exit 97\n"
         "P=\"$T/home/.local/share/vornek/runtimes/nginx/1.30.4/nginx\"\n"
         "mkdir -p \"${P%/*}\" && cp /usr/bin/cat \"$P\" || exit 96\n"
         "HOME=\"$T/home\" VORNEK_GRANT_DIR=\"$T/grant\" \"$N\" allow-port-bind --exe \"$P\"; echo "
         "exit $?\n"
         "ls -A \"$T\"\n",
         answer(grant_answer + "/usr/local/libexec/vornek/0/nginx-" + cat_digest +
                R"(","sha256":")" + cat_digest + "\"}}") +
             "0\nhome\n"},
        {"test variables when the real user is not root and the effective one is", "",
         "mount -t tmpfs tmpfs /etc && echo decoy > /etc/hosts && echo fixture > \"$T/hosts\" || "
         "exit 97\n"
         "cp \"$H\" \"$T/set-uid-helper\" && chmod 4755 \"$T/set-uid-helper\" || exit 96\n"
         "VORNEK_HOSTS_PATH=\"$T/hosts\" setpriv --reuid=65534 --regid=65534 --clear-groups "
         "\"$T/set-uid-helper\" "
         "add-hosts-entry --site-id 7 --hostname a.test; echo exit $?\n"
         "cat \"$T/hosts\" /etc/hosts\n",
         answer(R"({"status":"ok","action":"add-hosts-entry","changed":true,"detail":null})") +
             "0\nfixture\ndecoy\n# BEGIN vornek managed block\n127.0.0.1 a.test # site:7\n# END "
             "vornek managed block\n"},
        {"a SUDO_UID left over in a root shell", "",
         "mkdir -m 0700 \"$T/answers\" || exit 97\n"
         "mkdir -p \"$T/root-home/.local/share/vornek/ca\" || exit 96\n"
         "echo not a certificate > \"$T/root-home/.local/share/vornek/ca/rootCA.pem\"\n"
         "SUDO_UID=65534 HOME=\"$T/root-home\" \"$H\" --out \"$T/answers/r.json\" install-ca "
         "--friendly-name x "
         "--cert-path \"$T/root-home/.local/share/vornek/ca/rootCA.pem\"; echo exit $?\n"
         "stat -c %U \"$T/answers/r.json\"\n",
         // Root's own data folder is consulted, not the old sudo user's, and root's folder gets the
         // answer.
         answer(
             R"({"status":"error","action":"install-ca","code":"invalid_argument","message":"cert path must hold exactly one certificate"})") +
             "2\nroot\n"},
        {"a site id with leading zeros", "",
         "echo '127.0.0.1 localhost' > \"$T/hosts\"\n"
         "for a in add-hosts-entry remove-hosts-entry; do VORNEK_HOSTS_PATH=\"$T/hosts\" \"$H\" $a "
         "--site-id 0007 "
         "$([ $a = add-hosts-entry ] && echo --hostname a.test); echo exit $?; done\ncat "
         "\"$T/hosts\"\n",
         answer(
             R"({"status":"error","action":"add-hosts-entry","code":"invalid_argument","message":"site_id must not have leading zeros"})") +
             "2\n" +
             answer(
                 R"({"status":"error","action":"remove-hosts-entry","code":"invalid_argument","message":"site_id must not have leading zeros"})") +
             "2\n127.0.0.1 localhost\n"},
    };

    // run_program passes on nothing but the variables it is given, so the scripts get their PATH
    // from here, and HOME is unset unless a case sets it.
    const std::string env_path =
        "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const fs::path folder = dir / ("case-" + std::to_string(i));
        // The decoys lie beside the case folder and not in it: that folder is handed to nobody,
        // while these stay root's and out of the prepare script's reach.
        const fs::path decoys = dir / ("decoys-" + std::to_string(i));
        fs::create_directories(folder);
        ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
        for (const char* sub : {"local", "certs", "hooks"}) fs::create_directories(decoys / sub);
        write_file(decoys / "hosts", "decoy\n");
        if (!c.prepare.empty()) {
            // With the user's ids and no extra groups, the script can make only what that user
            // could make, and the links and files it leaves are theirs.
            const auto prepared =
                test::run_program({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                   "sh", "-c", "cd \"$T\" && " + c.prepare},
                                  {env_path, "T=" + folder.string()});
            // A half-prepared folder would make the case pass or fail for the wrong reason, so the
            // whole test stops here.
            ASSERT_EQ(prepared.exit_code, 0) << c.name << ": " << prepared.err;
        }
        // Propagation is switched off before the first bind, so that no decoy spreads to the
        // mounts outside. The trailing || exit 99 belongs to the whole && chain: c.run starts only
        // when all four decoys are in place. The empty hooks folder keeps this machine's update
        // hooks from running, and set -u ends the script at an unset variable.
        const std::string prelude =
            "set -u; mount --make-rprivate / && "
            "mount --bind \"$D/hosts\" /etc/hosts && "
            "mount --bind \"$D/local\" /usr/local/share/ca-certificates && "
            "mount --bind \"$D/certs\" /etc/ssl/certs && "
            "mount --bind \"$D/hooks\" /etc/ca-certificates/update.d || exit 99\n";
        // T is the case's folder, D its decoys and S the shared folder with open and secret. H is
        // the helper with test hooks, N the one without them, and L the launcher that gives the
        // helper a parent with another uid.
        const auto run = test::run_program(
            {"unshare", "--mount", "sh", "-c", prelude + c.run},
            {env_path, "T=" + folder.string(), "D=" + decoys.string(), "S=" + dir.path().string(),
             "H=" + test::helper_program(), "N=" + test::helper_without_test_hooks(),
             "L=" + test::launch_program()});
        // The shell expands $T in run, while the table holds it as two plain characters, so the
        // folder is filled in here before the texts are compared.
        std::string expected = c.expected;
        for (std::size_t at = expected.find("$T"); at != std::string::npos;
             at = expected.find("$T", at)) {
            expected.replace(at, 2, folder.string());
        }
        EXPECT_EQ(run.out, expected) << c.name << "\n" << run.err;
        // The bind mount shares the decoy's file, so a write through it would still show after the
        // namespace is gone. Cases that do change /etc/hosts keep this true, as their tmpfs lies
        // over the decoy.
        EXPECT_EQ(read_file(decoys / "hosts"), "decoy\n") << c.name;
        // No case may end with a certificate installed.
        for (const char* sub : {"local", "certs"})
            EXPECT_TRUE(fs::is_empty(decoys / sub)) << c.name << ": " << sub;
    }
    EXPECT_EQ(machine_state(), before);
}

}  // namespace
}  // namespace vornek::helper
