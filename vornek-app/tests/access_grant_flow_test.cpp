// The privileged-port grant end to end, as an ordinary user meets it: the front proxy (Debian's
// nginx, copied into a scratch runtimes folder) cannot bind port 80; fix_site_access has the
// real helper, started as root through a launcher standing in for pkexec, add the hosts entry
// and grant a root-owned copy of nginx the port; the second apply serves port 80 and two sites
// answer through it.
//
// The ordinary user is nobody, inside a private network namespace, so ports 80 and 443 are this
// test's alone and no other test on the machine sees them. The root side of the launcher is this
// test program itself, answering requests on a Unix socket.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "vornek/app/access/hosts.hpp"
#include "vornek/app/access/site_access.hpp"
#include "vornek/core/unique_fd.hpp"
#include "vornek/store/store.hpp"
#include "vornek/supervisor/platform.hpp"
#include "vornek/testing/http_server.hpp"
#include "vornek/testing/temp_dir.hpp"

namespace vornek::app::access {
namespace {

namespace fs = std::filesystem;
namespace platform = supervisor::platform;
using core::UniqueFd;
using testing::write_file;

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

std::string env_or_empty(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

sockaddr_un socket_address(const fs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    return address;
}

// The unprivileged side of the launcher: hands the command line to the root side and waits for
// the exit code, as pkexec would run it and answer.
class SocketLauncher final : public elevate::ElevatedLauncher {
  public:
    explicit SocketLauncher(fs::path socket) : socket_(std::move(socket)) {}

    elevate::LaunchOutcome launch(const fs::path& program, const std::vector<std::string>& args,
                                  std::chrono::milliseconds) override {
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const sockaddr_un address = socket_address(socket_);
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            return {elevate::LaunchOutcome::Kind::NotStarted, 0, "launcher socket refused"};
        }
        std::string request = program.string();
        for (const auto& arg : args) request += '\0' + arg;
        (void)::write(fd.get(), request.data(), request.size());
        ::shutdown(fd.get(), SHUT_WR);
        char reply[16] = {};
        const ssize_t n = ::read(fd.get(), reply, sizeof reply - 1);
        if (n <= 0) return {elevate::LaunchOutcome::Kind::NotStarted, 0, "launcher gave no answer"};
        return {elevate::LaunchOutcome::Kind::Exited, std::atoi(reply), {}};
    }

  private:
    fs::path socket_;
};

// Runs inside the namespace as nobody; started by the test below.
TEST(AccessGrantFlow, DISABLED_AsAnOrdinaryUser) {
    ASSERT_EQ(::getuid(), kNobody);
    const fs::path data = env_or_empty("VORNEK_E2E_DATA");
    ASSERT_FALSE(data.empty());

    auto opened = store::open_store(data / "vornek.sqlite3");
    ASSERT_TRUE(opened.has_value());
    store::Store& store = *opened;
    auto ca = tls::ensure_root_ca(data / "ca");
    ASSERT_TRUE(ca.has_value()) << ca.error().message();

    testing::HttpServer first_backend;
    first_backend.serve_bytes("/", "first site", "text/plain");
    testing::HttpServer second_backend;
    second_backend.serve_bytes("/", "second site", "text/plain");
    std::vector<store::Site> sites;
    for (auto [name, port] :
         {std::pair{"first", first_backend.port()}, std::pair{"second", second_backend.port()}}) {
        store::NewSite n;
        n.name = name;
        n.domain = std::string(name) + ".test";
        n.path = (data / name).string();
        n.php_version = "8.2.0";
        n.web_server = "nginx";
        n.db_engine = "mariadb";
        n.db_version = "11.8.8";
        n.db_name = name;
        n.http_port = port;
        n.https_port = static_cast<std::uint16_t>(port + 1);
        auto site = store.insert_site(n);
        ASSERT_TRUE(site.has_value());
        ASSERT_TRUE(store.set_site_status(site->id, store::SiteStatus::Running).has_value());
        site->status = store::SiteStatus::Running;
        sites.push_back(*site);
    }

    const fs::path bundled = data / "runtimes" / "nginx" / "1.30.4" / "nginx";
    router::Router router(bundled, data / "run" / "router");
    const elevate::HelperRunner runner{
        elevate::ElevationMethod::Pkexec,
        std::make_shared<SocketLauncher>(env_or_empty("VORNEK_E2E_SOCKET")),
        std::chrono::seconds(60)};
    const AccessContext ctx{store, *ca, data / "ca", router, bundled, runner};

    // Without the grant the front proxy cannot bind port 80, and the report says how to fix it.
    EXPECT_EQ(refresh_front_proxy(ctx, false),
              Warnings{"binding ports 80/443 needs permission the bundled nginx does not have "
                       "\u2014 use \u201cFix site "
                       "access\u201d to grant it (asks for your password once)"});
    SiteAccess before = diagnose_site_access(sites[0]);
    EXPECT_FALSE(before.router_up);
    EXPECT_TRUE(before.needs_port_grant);

    // The repair: the hosts entry, the grant, the second apply.
    auto fixed = fix_site_access(ctx, sites[0].id);
    ASSERT_TRUE(fixed.has_value());
    EXPECT_TRUE(fixed->hosts_entry);
    EXPECT_TRUE(fixed->router_up) << fmt::format("{}", fmt::join(fixed->messages, " | "));
    EXPECT_TRUE(fixed->backend_up);
    EXPECT_TRUE(managed_block_has("first.test"));
    EXPECT_EQ(router.bin(), granted_program_path(bundled));
    EXPECT_NE(router.bin(), bundled);

    for (const auto& [host, body] :
         {std::pair{"first.test", "first site"}, std::pair{"second.test", "second site"}}) {
        platform::SpawnOptions curl;
        curl.program = "curl";
        curl.args = {"-s",
                     "--max-time",
                     "5",
                     "--resolve",
                     fmt::format("{}:80:127.0.0.1", host),
                     fmt::format("http://{}/", host)};
        auto got = platform::run(curl, std::chrono::seconds(10));
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->stdout_bytes, body) << host;
    }
    router::stop_front_proxy_at_close(router);
}

// The root side: prepares the scratch folders, answers the launcher and starts the flow above.
TEST(AccessGrantFlow, UnprivilegedUserGetsPort80ThroughTheRealHelper) {
    ASSERT_EQ(::geteuid(), 0u) << "the grant flow needs root to play the administrator";
    const fs::path own = fs::read_symlink("/proc/self/exe");
    const fs::path built_helper = own.parent_path() / ".." / "vornek-helper" / "vornek-helper";
    const fs::path launch =
        own.parent_path() / ".." / "vornek-helper" / "tests" / "vornek-helper-test-launch";
    ASSERT_TRUE(fs::is_regular_file(built_helper)) << built_helper;
    ASSERT_TRUE(fs::is_regular_file(launch)) << launch;

    testing::TempDir root_dir("vornek-grant-flow");
    fs::permissions(root_dir.path(), fs::perms::owner_all | fs::perms::group_read |
                                         fs::perms::group_exec | fs::perms::others_read |
                                         fs::perms::others_exec);
    const fs::path data = root_dir / "data";
    const fs::path granted = root_dir / "granted";
    const fs::path bin = root_dir / "bin";
    const fs::path hosts = root_dir / "etc" / "hosts";
    write_file(hosts, "127.0.0.1 localhost\n");
    for (const fs::path& dir : {granted, bin, root_dir / "etc"}) {
        fs::create_directories(dir);
        fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    }
    // What nobody runs or reads lies in folders nobody can reach: the test program and helper
    // copies (a checkout may sit under a private home), and the user's own data folder.
    fs::copy_file(own, bin / "access-test");
    fs::copy_file(built_helper, bin / "vornek-helper");
    const fs::path nginx = data / "runtimes" / "nginx" / "1.30.4" / "nginx";
    fs::create_directories(nginx.parent_path());
    fs::create_directories(data / "tmp");
    fs::create_directories(data / "home");
    fs::copy_file("/usr/sbin/nginx", nginx);
    fs::permissions(nginx, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    for (const auto& entry : fs::recursive_directory_iterator(data)) {
        ASSERT_EQ(::lchown(entry.path().c_str(), kNobody, kNogroup), 0);
    }
    ASSERT_EQ(::chown(data.c_str(), kNobody, kNogroup), 0);

    // The root side of the launcher, which runs the helper the way pkexec leaves it: as root,
    // its parent the invoking user's process, PKEXEC_UID naming that user.
    const fs::path socket_path = root_dir / "launch.sock";
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_un address = socket_address(socket_path);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address),
              0);
    ASSERT_EQ(::chmod(socket_path.c_str(), 0666), 0);
    ASSERT_EQ(::listen(listener.get(), 4), 0);
    std::atomic<int> launches{0};
    std::atomic<bool> stop{false};
    std::thread server([&] {
        while (!stop) {
            UniqueFd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!client || stop) continue;
            std::string request;
            char buffer[4096];
            for (ssize_t n; (n = ::read(client.get(), buffer, sizeof buffer)) > 0;)
                request.append(buffer, n);
            std::vector<std::string> argv;
            for (std::size_t at = 0;;) {
                const std::size_t end = request.find('\0', at);
                argv.push_back(request.substr(at, end - at));
                if (end == std::string::npos) break;
                at = end + 1;
            }
            int code = 127;
            if (!argv.empty() && argv[0] == (bin / "vornek-helper").string()) {
                platform::SpawnOptions options;
                options.program = launch;
                options.args = {std::to_string(kNobody)};
                options.args.insert(options.args.end(), argv.begin(), argv.end());
                options.env = {{"PKEXEC_UID", std::to_string(kNobody)},
                               {"VORNEK_DATA_DIR", data.string()},
                               {"VORNEK_HOSTS_PATH", hosts.string()},
                               {"VORNEK_GRANT_DIR", granted.string()}};
                if (auto run = platform::run(options, std::chrono::seconds(60)))
                    code = run->status.as_code();
                ++launches;
            }
            const std::string reply = std::to_string(code);
            (void)::write(client.get(), reply.data(), reply.size());
        }
    });

    platform::SpawnOptions options;
    options.program = "unshare";
    options.args = {
        "--net", "/bin/sh", "-c",
        "ip link set lo up && exec setpriv --reuid=65534 --regid=65534 --clear-groups \"$0\" "
        "--gtest_also_run_disabled_tests --gtest_filter=AccessGrantFlow.DISABLED_AsAnOrdinaryUser",
        (bin / "access-test").string()};
    options.working_dir = data;
    options.env = {{"VORNEK_E2E_DATA", data.string()},
                   {"VORNEK_E2E_SOCKET", socket_path.string()},
                   {"VORNEK_HELPER", (bin / "vornek-helper").string()},
                   {"VORNEK_HOSTS_PATH", hosts.string()},
                   {"VORNEK_GRANT_DIR", granted.string()},
                   {"HOME", (data / "home").string()},
                   {"TMPDIR", (data / "tmp").string()}};
    auto run = platform::run(options, std::chrono::seconds(120));

    stop = true;
    {
        UniqueFd wake(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        (void)::connect(wake.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }
    server.join();

    ASSERT_TRUE(run.has_value()) << run.error().message();
    EXPECT_EQ(run->status.code, 0) << run->stdout_bytes << run->stderr_bytes;
    EXPECT_NE(run->stdout_bytes.find("[  PASSED  ] 1 test."), std::string::npos)
        << run->stdout_bytes;
    // One run for the hosts entry, one for the grant; the user's own nginx never got the
    // capability, the root-owned copy did.
    EXPECT_EQ(launches.load(), 2);
    EXPECT_NE(testing::read_file(hosts).find("first.test # site:"), std::string::npos);
    struct stat copy {};
    const fs::path user_folder = granted / std::to_string(kNobody);
    ASSERT_TRUE(fs::is_directory(user_folder));
    const auto entry = fs::directory_iterator(user_folder)->path();
    ASSERT_EQ(::stat(entry.c_str(), &copy), 0);
    EXPECT_EQ(copy.st_uid, 0u);
    EXPECT_EQ(copy.st_mode & 07777, 0750u);
    platform::SpawnOptions getcap;
    getcap.program = "getcap";
    getcap.args = {entry.string(), nginx.string()};
    auto caps = platform::run(getcap, std::chrono::seconds(10));
    ASSERT_TRUE(caps.has_value());
    EXPECT_NE(caps->stdout_bytes.find(entry.string() + " cap_net_bind_service=ep"),
              std::string::npos)
        << caps->stdout_bytes;
    EXPECT_EQ(caps->stdout_bytes.find(nginx.string()), std::string::npos) << caps->stdout_bytes;
}

}  // namespace
}  // namespace vornek::app::access
