// install-ca, uninstall-ca and allow-port-bind for real. The trust-store runs
// happen in a private mount namespace with scratch folders over the system's
// CA folders, so this machine's trust store is never touched.

#include "support.hpp"
#include "vornek/testing/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vornek::helper {
namespace {

namespace fs = std::filesystem;
using test::quote;
using vornek::testing::read_file;
using vornek::testing::TempDir;
using vornek::testing::write_file;

class HelperTrust : public ::testing::Test {
protected:
    TempDir dir;
    fs::path data = dir / "data";
    std::string helper = quote(test::helper_program());

    void SetUp() override {
        for (const char* sub : {"local", "certs", "hooks", "data/ca"}) fs::create_directories(dir / sub);
    }

    // Runs the script as root in a fresh mount namespace whose CA folders are
    // the scratch ones; update-ca-certificates' hooks (the Java keystore's
    // would run dpkg) are replaced by an empty folder.
    test::Run in_private_trust_store(const std::string& script, std::vector<std::string> env = {}) {
        const std::string prelude =
            "set -u; mount --make-rprivate / && "
            "mount --bind " + quote(dir / "local") + " /usr/local/share/ca-certificates && "
            "mount --bind " + quote(dir / "certs") + " /etc/ssl/certs && "
            "mount --bind " + quote(dir / "hooks") + " /etc/ca-certificates/update.d || exit 99\n"
            "export VORNEK_DATA_DIR=" + quote(data) + "\n";
        env.emplace_back("PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
        return test::run_program({"unshare", "--mount", "sh", "-c", prelude + script}, env);
    }

    // A script line that puts a failing tool over update-ca-certificates; it
    // prints to stdout what must not reach the answer and a non-UTF-8 error.
    std::string break_tool() {
        const fs::path tool = dir / "failing-tool";
        write_file(tool, "#!/bin/sh\necho 'not this'\nprintf 'trust store is broken \\377\\n' >&2\nexit 3\n");
        fs::permissions(tool, fs::perms(0755));
        return "mount --bind " + quote(tool) + " /usr/sbin/update-ca-certificates || exit 98\n";
    }
};

TEST_F(HelperTrust, InstallAndUninstallRoundTripIsSeenByOpenssl) {
    const auto ca = test::make_certificate(data / "ca", "rootCA", true);
    const auto leaf = test::make_leaf(data / "ca", "rootCA");
    const std::string thumbprint = test::openssl_thumbprint(ca);
    std::string lower = thumbprint;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string installed = "vornek-" + thumbprint + ".crt";
    // The file given holds the key and other text around the certificate;
    // only the certificate may reach the world-readable trust folder.
    const fs::path given = data / "ca" / "with-key.pem";
    write_file(given, "leading text\n" + read_file(data / "ca" / "rootCA-key.pem") + read_file(ca) + "trailing text\n");
    const fs::path alone = dir / "alone.pem";
    test::shell("openssl x509 -in " + quote(ca) + " -out " + quote(alone));

    const auto run = in_private_trust_store(
        "trust() { openssl verify -CApath /etc/ssl/certs " + quote(leaf) +
        " >/dev/null 2>&1 && echo trusted || echo untrusted; }\n"
        "echo before $(trust)\n" +
        helper + " install-ca --cert-path " + quote(given) + " --friendly-name '../../etc/evil name'; echo exit $?\n"
        "echo installed $(trust)\n"
        "ls /usr/local/share/ca-certificates; stat -c %a /usr/local/share/ca-certificates/" + installed + "\n"
        "cmp -s " + quote(alone) + " /usr/local/share/ca-certificates/" + installed +
        " && echo the certificate alone || echo something else\n" +
        helper + " uninstall-ca --thumbprint ' " + lower + " '; echo exit $?\n"
        "echo removed $(trust)\n"
        "ls /usr/local/share/ca-certificates\n" +
        helper + " uninstall-ca --thumbprint " + thumbprint + "; echo exit $?\n");
    EXPECT_EQ(run.out,
              "before untrusted\n"
              R"({"status":"ok","action":"install-ca","changed":true,"detail":null})"
              "\nexit 0\n"
              "installed trusted\n" +
                  installed + "\n644\n" +
                  "the certificate alone\n"
                  R"({"status":"ok","action":"uninstall-ca","changed":true,"detail":null})"
                  "\nexit 0\n"
                  "removed untrusted\n" +
                  R"({"status":"ok","action":"uninstall-ca","changed":false,"detail":null})"
                  "\nexit 0\n")
        << run.err;
    EXPECT_TRUE(fs::is_empty(dir / "local"));
}

TEST_F(HelperTrust, ToolFailureAnswersCertutilFailedWithItsErrorText) {
    const auto ca = test::make_certificate(data / "ca", "rootCA", true);
    const auto run = in_private_trust_store(break_tool() + helper + " install-ca --cert-path " + quote(ca) +
                                            " --friendly-name x; echo exit $?\n");
    EXPECT_EQ(run.out, R"({"status":"error","action":"install-ca","code":"certutil_failed","message":"trust store is broken )"
                       "\xEF\xBF\xBD" R"(\n"})"
                       "\nexit 5\n")
        << run.err;
    // Nothing is left for a later run of the tool to trust unasked.
    EXPECT_TRUE(fs::is_empty(dir / "local"));

    // A certificate installed before keeps its file when a repeat install fails.
    const std::string install = helper + " install-ca --cert-path " + quote(ca) + " --friendly-name x >/dev/null";
    const auto again = in_private_trust_store(install + " || exit 97\n" + break_tool() + install +
                                              "; echo exit $?\nls /usr/local/share/ca-certificates | grep -c vornek-\n");
    EXPECT_EQ(again.out, "exit 5\n1\n") << again.err;
}

// An uninstall whose rebuild failed has already removed the file; asking
// again must still rebuild the store rather than answer that nothing was there.
TEST_F(HelperTrust, UninstallAfterAFailedRebuildRebuildsUntilTheStoreLetsGo) {
    const auto ca = test::make_certificate(data / "ca", "rootCA", true);
    const auto leaf = test::make_leaf(data / "ca", "rootCA");
    const std::string thumbprint = test::openssl_thumbprint(ca);
    const std::string uninstall = helper + " uninstall-ca --thumbprint " + thumbprint + "; echo exit $?\n";
    const auto run = in_private_trust_store(
        // The store's links and its bundle file, each on its own.
        "trust() { L=" + quote(leaf) + "\n"
        "openssl verify -no-CAfile -CApath /etc/ssl/certs \"$L\" >/dev/null 2>&1 && printf ' links'\n"
        "openssl verify -no-CApath -CAfile /etc/ssl/certs/ca-certificates.crt \"$L\" >/dev/null 2>&1 && printf ' bundle'\n"
        "echo; }\n" +
        helper + " install-ca --cert-path " + quote(ca) + " --friendly-name x >/dev/null || exit 97\n"
        "echo installed $(trust)\n" + break_tool() + uninstall + uninstall +
        "echo failed twice $(trust)\n"
        "umount /usr/sbin/update-ca-certificates || exit 96\n" + uninstall +
        "echo removed $(trust)\n"
        "ls /etc/ssl/certs | grep -c vornek-\n" + uninstall);
    const std::string failed =
        R"({"status":"error","action":"uninstall-ca","code":"certutil_failed","message":"trust store is broken )"
        "\xEF\xBF\xBD" R"(\n"})"
        "\nexit 5\n";
    EXPECT_EQ(run.out, "installed links bundle\n" + failed + failed +
                           "failed twice bundle\n"
                           R"({"status":"ok","action":"uninstall-ca","changed":true,"detail":null})"
                           "\nexit 0\n"
                           "removed\n"
                           "0\n"
                           R"({"status":"ok","action":"uninstall-ca","changed":false,"detail":null})"
                           "\nexit 0\n")
        << run.err;
}

TEST_F(HelperTrust, InstallRefusesWhatIsNotOneCaCertificate) {
    const auto leaf = test::make_certificate(data / "ca", "leaf", false);
    const auto run = in_private_trust_store(helper + " install-ca --cert-path " + quote(leaf) +
                                            " --friendly-name x; echo exit $?\n");
    EXPECT_EQ(run.out, R"j({"status":"error","action":"install-ca","code":"invalid_argument","message":"the certificate is not a CA certificate (CA:TRUE)"})j"
                       "\nexit 2\n")
        << run.err;
    EXPECT_TRUE(fs::is_empty(dir / "local"));
}

// The capability goes on a copy that only root may change and only the
// invoking user's group may run; the user's own file never gets it.
TEST_F(HelperTrust, AllowPortBindGrantsTheCapabilityOnARootOwnedCopy) {
    fs::permissions(dir.path(), fs::perms(0755));
    const fs::path grant = dir / "grant";
    struct Case {
        const char* version;
        uid_t owner;
        std::optional<uid_t> parent;  // who elevated the helper; none for root's own run
    };
    const std::vector<Case> cases = {
        {"1.30.4", 0, std::nullopt},
        {"1.30.5", 65534, 65534},  // the invoking user's own download
    };
    for (const auto& c : cases) {
        const fs::path nginx = data / "runtimes" / "nginx" / c.version / "nginx";
        fs::create_directories(nginx.parent_path());
        fs::permissions(data, fs::perms(0755));
        fs::copy_file("/usr/bin/true", nginx);
        fs::permissions(nginx, fs::perms(0755));
        ASSERT_EQ(::chown(nginx.c_str(), c.owner, c.owner), 0);
        const std::string digest = test::shell("sha256sum " + quote(nginx) + " | cut -d' ' -f1").substr(0, 64);
        const std::string uid = std::to_string(c.parent.value_or(0));
        const fs::path copy = grant / uid / ("nginx-" + digest);
        const std::vector<std::string> env{"VORNEK_DATA_DIR=" + data.string(), "VORNEK_GRANT_DIR=" + grant.string(),
                                           "PKEXEC_UID=" + uid};
        const std::vector<std::string> args{"allow-port-bind", "--exe", nginx.string()};
        const auto run_once = [&] { return c.parent ? test::run_helper_for(*c.parent, args, env) : test::run_helper(args, env); };
        const std::string detail = R"("detail":{"granted":"cap_net_bind_service=+ep","path":")" + copy.string() +
                                   R"(","sha256":")" + digest + R"("}})";
        for (const bool again : {false, true}) {
            const auto run = run_once();
            EXPECT_EQ(run.out, std::string(R"({"status":"ok","action":"allow-port-bind","changed":)") +
                                   (again ? "false," : "true,") + detail + "\n")
                << c.version;
            EXPECT_EQ(run.exit_code, 0);
        }
        EXPECT_EQ(test::shell("getcap " + quote(nginx)), "") << "the user's file gets nothing";
        EXPECT_EQ(test::shell("getcap " + quote(copy)), copy.string() + " cap_net_bind_service=ep\n");
        // Root's group, whoever asked: the user's access is an entry of the copy's access list
        // (whose mask the mode's group bits show).
        EXPECT_EQ(test::shell("stat -c '%u %g %a' " + quote(copy)), "0 0 750\n");
        EXPECT_EQ(test::shell("cmp " + quote(nginx) + " " + quote(copy) + " && echo same"), "same\n");
        EXPECT_EQ(test::shell("ls -A " + quote(grant / uid)), "nginx-" + digest + "\n") << "no temporary file stays";
    }
}

TEST_F(HelperTrust, AllowPortBindFailuresHaveTheirOwnCodes) {
    struct Case {
        const char* name;
        const char* prepare;  // run with $G naming the grant folder
        std::string code;
        int exit_code;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"no access lists (nor capabilities) on ramfs", "mount -t ramfs ramfs \"$G\"", "unsupported", 6,
         "does not support access-control lists"},
        {"a read-only grant folder", "mount --bind \"$G\" \"$G\" && mount -o remount,bind,ro \"$G\"",
         "port_bind_failed", 7, "Read-only file system"},
        {"a grant folder others may change", "chmod 0777 \"$G\"", "port_bind_failed", 7,
         "is not a folder that only root may change"},
        {"a user's folder nobody owns", "mkdir \"$G/0\" && chown nobody \"$G/0\"", "port_bind_failed", 7,
         "/0 is not a folder that only root may change"},
    };
    const fs::path folder = data / "runtimes" / "nginx" / "1.30.4";
    fs::create_directories(folder);
    fs::copy_file("/usr/bin/true", folder / "nginx");
    fs::permissions(folder / "nginx", fs::perms(0755));
    for (const auto& c : cases) {
        const fs::path grant = dir / "grant";
        fs::remove_all(grant);
        fs::create_directories(grant);
        const auto run = in_private_trust_store("G=" + quote(grant) + "\n" + c.prepare + " || exit 97\n" + helper +
                                                " allow-port-bind --exe " + quote(folder / "nginx") +
                                                "; echo exit $?\n",
                                                {"VORNEK_GRANT_DIR=" + grant.string()});
        EXPECT_NE(run.out.find("\"code\":\"" + c.code + "\""), std::string::npos) << c.name << run.out << run.err;
        EXPECT_NE(run.out.find(c.message), std::string::npos) << c.name << run.out;
        EXPECT_TRUE(run.out.ends_with("exit " + std::to_string(c.exit_code) + "\n")) << c.name << run.out;
        EXPECT_EQ(test::shell("getcap " + quote(folder / "nginx")), "") << c.name;
    }
}

}  // namespace
}  // namespace vornek::helper
