// Trusting the CA: the system store through a stand-in helper (this machine's store is never
// touched) and the browsers' NSS databases of a scratch home, read back with certutil.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "vornek/app/access/trust.hpp"
#include "vornek/supervisor/platform.hpp"
#include "vornek/testing/scoped_env.hpp"
#include "vornek/testing/temp_dir.hpp"
#include "vornek/tls/ca.hpp"

namespace vornek::app::access {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// Runs trust_ssl against a shell script that takes the place of the privileged helper and against
// NSS databases in a scratch home. The fixture first makes a root CA and a script that answers
// with success; a test then prepares databases or a failing script and calls trust_ssl. Results
// are judged by the returned list of problems, by the arguments the script logged in the calls
// file, and by what certutil reads back. The certutil function joins both output streams, so an
// error text shows up in the failed expectation.
std::string certutil(const std::vector<std::string>& args) {
    supervisor::platform::SpawnOptions options;
    options.program = "certutil";
    options.args = args;
    auto run = supervisor::platform::run(options, std::chrono::seconds(30));
    if (!run) throw std::runtime_error("certutil could not run");
    std::string text = run->stdout_bytes + run->stderr_bytes;
    std::erase(text, '\r');  // PEM output comes with CRLF line ends
    return text;
}

class AccessTrust : public ::testing::Test {
  protected:
    void SetUp() override {
        home_env_.emplace(dir_ / "home");
        fs::create_directories(dir_ / "home");
        env_.set("VORNEK_HELPER", helper_.string());
        answer_ok();
        ASSERT_TRUE(tls::ensure_root_ca(ca_dir_).has_value());
    }

    void answer_ok() {
        helper(
            "echo "
            "'{\"status\":\"ok\",\"action\":\"install-ca\",\"changed\":true,\"detail\":null}'\n");
    }
    // Replaces the script, so a test can change the answer after SetUp. Each run first appends its
    // arguments to the calls file and then executes the body, which prints the reply and may set
    // the exit status.
    void helper(const std::string& body) {
        // "$*" joins the arguments with spaces, so the log shows the friendly name without quotes
        // although it arrives as one argument.
        write_file(helper_, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + (dir_ / "calls").string() +
                                "'\n" + body);
        fs::permissions(helper_, fs::perms::owner_all);
    }
    fs::path profile(const std::string& name) {
        return dir_ / "home" / ".mozilla" / "firefox" / name;
    }

    // Must stay the first member: helper_ and ca_dir_ are built from it, and it is destroyed after
    // the scoped home and environment.
    TempDir dir_{"vornek-trust"};
    std::optional<testing::ScopedHome> home_env_;
    ScopedEnv env_;
    fs::path helper_ = dir_ / "bin" / "vornek-helper";
    fs::path ca_dir_ = dir_ / "data" / "ca";
    elevate::HelperRunner runner_{elevate::ElevationMethod::Direct};
};

TEST_F(AccessTrust, BrowserDatabasesHoldTheCurrentRoot) {
    const fs::path firefox = profile("abcd.default-release");
    fs::create_directories(firefox);
    // The sql: prefix selects the cert9.db format, and the empty password keeps certutil from
    // waiting for input.
    certutil({"-N", "-d", "sql:" + firefox.string(), "--empty-password"});
    fs::create_directories(profile("no-database.default"));  // not a profile with certificates

    EXPECT_EQ(trust_ssl(ca_dir_, runner_), std::vector<std::string>{});
    EXPECT_EQ(testing::read_file(dir_ / "calls"), "install-ca --cert-path " +
                                                      tls::root_ca_cert_path(ca_dir_).string() +
                                                      " --friendly-name Vornek Development CA\n");
    const fs::path chromium = dir_ / "home" / ".pki" / "nssdb";
    // The test made only the Firefox database, so the one under .pki must come from trust_ssl. The
    // profile without a database stays out of the list.
    EXPECT_EQ(nss_databases(dir_ / "home"), (std::vector<fs::path>{chromium, firefox}));
    for (const fs::path& db : {chromium, firefox}) {
        const std::string listed = certutil({"-L", "-d", "sql:" + db.string()});
        EXPECT_NE(listed.find("Vornek Development CA"), std::string::npos) << db << "\n" << listed;
        // Trusted to issue server certificates, with no trust for mail or code signing.
        EXPECT_NE(listed.find("C,,"), std::string::npos) << listed;
    }

    // A new root replaces the old one under the same name.
    const std::string first =
        certutil({"-L", "-d", "sql:" + chromium.string(), "-n", kCaNickname, "-a"});
    // Without the folder, ensure_root_ca has to generate a new root; otherwise both exports would
    // be equal.
    fs::remove_all(ca_dir_);
    ASSERT_TRUE(tls::ensure_root_ca(ca_dir_).has_value());
    EXPECT_EQ(trust_ssl(ca_dir_, runner_), std::vector<std::string>{});
    const std::string second =
        certutil({"-L", "-d", "sql:" + chromium.string(), "-n", kCaNickname, "-a"});
    EXPECT_NE(first, second);
    // Compares the whole export, so a second certificate printed under the same nickname would
    // fail too.
    EXPECT_EQ(second, testing::read_file(tls::root_ca_cert_path(ca_dir_)));
}

TEST_F(AccessTrust, EachFailureIsOneProblem) {
    helper(
        "echo "
        "'{\"status\":\"error\",\"action\":\"install-ca\",\"code\":\"certutil_failed\",\"message\":"
        "\"update-ca-certificates failed\"}'; exit 5\n");
    const fs::path broken = profile("broken.default");
    write_file(broken / "cert9.db", "not a database");

    const std::vector<std::string> problems = trust_ssl(ca_dir_, runner_);
    // Fatal on a mismatch, because both elements are indexed below.
    ASSERT_EQ(problems.size(), 2u);
    EXPECT_EQ(problems[0],
              "system trust store: CertutilFailed: update-ca-certificates failed \u2014 run this "
              "once: sudo " +
                  helper_.string() + " install-ca --cert-path " +
                  tls::root_ca_cert_path(ca_dir_).string() +
                  " --friendly-name 'Vornek Development CA'");
    // Only the prefix is fixed; the rest is the reason the database could not be used.
    EXPECT_TRUE(problems[1].starts_with("browser certificates " + broken.string() + ": "))
        << problems[1];
    // The databases that work still get the root.
    EXPECT_NE(certutil({"-L", "-d", "sql:" + (dir_ / "home" / ".pki" / "nssdb").string()})
                  .find("Vornek Development CA"),
              std::string::npos);
}

}  // namespace
}  // namespace vornek::app::access
