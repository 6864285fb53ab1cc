// The network checks of reachability: port probes over real loopback sockets, the loopback test
// of addresses, and the resolver check, bounded even when the system resolver hangs.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "vornek/app/access/probe.hpp"
#include "vornek/app/access/site_access.hpp"
#include "vornek/core/unique_fd.hpp"
#include "vornek/supervisor/platform.hpp"
#include "vornek/testing/scoped_env.hpp"
#include "vornek/testing/temp_dir.hpp"

namespace vornek::app::access {
namespace {

namespace fs = std::filesystem;
using core::UniqueFd;
using Clock = std::chrono::steady_clock;

// A TCP socket bound to a free 127.0.0.1 port, listening with the given backlog when asked.
struct Socket {
    // Owns the binding: the port stays reserved as long as this object lives, so a test has to
    // keep the Socket until its last probe.
    UniqueFd fd;
    // In host byte order, so a caller building a sockaddr must convert it back with htons.
    std::uint16_t port = 0;
};

// The zeroed address asks for port 0, which lets the kernel choose a free port; getsockname must
// therefore come after bind to learn the number.
Socket bound_socket(bool listening, int backlog = 16) {
    Socket s{UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and so do
    // not compile in a function that returns a Socket.
    EXPECT_EQ(::bind(s.fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(s.fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
    s.port = ntohs(address.sin_port);
    if (listening) {
        EXPECT_EQ(::listen(s.fd.get(), backlog), 0);
    }
    return s;
}

TEST(AccessProbe, RealSocketsTable) {
    Socket listening = bound_socket(true);
    Socket closed = bound_socket(false);  // bound, never listening: connections are refused
    EXPECT_TRUE(probe_local_port(listening.port));
    // The bound socket keeps the port reserved, so no other process can start listening there and
    // turn the refusal into a success.
    EXPECT_FALSE(probe_local_port(closed.port));

    // A listener whose queue is full drops new handshakes: the probe gives up at its bound.
    Socket full = bound_socket(true, 0);
    // Holds the client sockets open until the test ends, so their attempts are still pending when
    // the probe runs.
    std::vector<UniqueFd> fillers;
    // On Linux a backlog of 0 still lets one connection wait in the queue, so a single filler
    // would not be clear proof of a full one; four attempts are more than it holds.
    for (int i = 0; i < 4; ++i) {
        // Non-blocking, because a connect to a full listener would otherwise hang in this loop.
        // The result of each connect is ignored for the same reason: it may still be in progress.
        UniqueFd c(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(full.port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        (void)::connect(c.get(), reinterpret_cast<sockaddr*>(&to), sizeof to);
        fillers.push_back(std::move(c));
    }
    const auto started = Clock::now();
    EXPECT_FALSE(probe_local_port(full.port, std::chrono::milliseconds(300)));
    // The lower limit shows that the false came from running out of time and not from a quick
    // refusal. It sits 50 ms under the 300 ms bound to allow for timer slack.
    EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(250));
}

TEST(AccessProbe, LoopbackAddressTable) {
    struct Case {
        std::string address;
        bool loopback;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1", true},
        {"127.255.3.4", true},
        {"126.255.255.255", false},
        {"128.0.0.1", false},
        {"10.0.0.1", false},
        {"0.0.0.0", false},
        {"::1", true},
        {"::ffff:127.0.0.5", true},
        {"::ffff:10.0.0.1", false},
        {"::2", false},
        {"::", false},
        {"fe80::1", false},
        {"::127.0.0.1", false},
    };
    for (const auto& c : cases) {
        addrinfo hints{};
        // Makes getaddrinfo parse the text without any lookup, so the table gets a sockaddr of the
        // right family without depending on a name server.
        hints.ai_flags = AI_NUMERICHOST;
        addrinfo* found = nullptr;
        ASSERT_EQ(::getaddrinfo(c.address.c_str(), nullptr, &hints, &found), 0) << c.address;
        EXPECT_EQ(is_loopback_address(found->ai_addr), c.loopback) << c.address;
        ::freeaddrinfo(found);
    }
    EXPECT_FALSE(is_loopback_address(nullptr));
}

TEST(AccessResolver, LocalhostResolvesAndAnInvalidNameDoesNot) {
    EXPECT_TRUE(resolves_to_loopback("localhost"));
    // The .invalid top-level domain is reserved for names that must not exist, so this stays false
    // on any properly configured machine.
    EXPECT_FALSE(resolves_to_loopback("vornek-no-such-name.invalid"));
}

// Run inside a private network and mount namespace whose only name server takes every query and
// never answers, the way a ".local" name missing from the hosts file can hang a lookup.
TEST(AccessResolverHanging, DISABLED_InsideTheNamespace) {
    // The disabled test makes sense only inside the wrapper's namespace, where this variable is
    // set. Started by hand elsewhere, it stops here before it tries to take the DNS port.
    ASSERT_NE(std::getenv("VORNEK_HANGING_RESOLVER"), nullptr);
    // Bound but not read from. Without a socket on the port the kernel would reject each query
    // with port unreachable, and the lookup would fail quickly instead of hanging.
    UniqueFd blackhole(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(blackhole.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    // The system resolver on its own waits far past the bound...
    auto started = Clock::now();
    addrinfo* found = nullptr;
    EXPECT_NE(::getaddrinfo("vornek-missing.local", "80", nullptr, &found), 0);
    // The wrapper's resolv.conf allows one attempt of four seconds, so three seconds is a lower
    // limit with a second to spare.
    EXPECT_GE(Clock::now() - started, std::chrono::seconds(3));

    // ...while the check gives up at it.
    started = Clock::now();
    EXPECT_FALSE(resolves_to_loopback("vornek-missing.local"));
    const auto took = Clock::now() - started;
    // This window places the check's own bound at about two seconds, clearly below the four
    // seconds the plain lookup takes.
    EXPECT_GE(took, std::chrono::milliseconds(1900));
    EXPECT_LT(took, std::chrono::milliseconds(2500));

    // The page polls site_access; for such a name it still answers within three seconds.
    testing::TempDir dir("vornek-resolver");
    testing::write_file(dir / "hosts", "127.0.0.1 localhost\n");
    testing::ScopedEnv env;
    env.set("VORNEK_HOSTS_PATH", (dir / "hosts").string());
    auto opened = store::open_store(dir / "vornek.sqlite3");
    ASSERT_TRUE(opened.has_value());
    auto ca = tls::ensure_root_ca(dir / "ca");
    ASSERT_TRUE(ca.has_value());
    // Plain listeners stand in for the front proxy and the backend, since a probe needs no more
    // than an accepted connection. That leaves name resolution as the one thing wrong.
    Socket proxy = bound_socket(true);
    Socket backend = bound_socket(true);
    store::NewSite n{"missing",
                     "vornek-missing.local",
                     (dir / "missing").string(),
                     "8.2.0",
                     "nginx",
                     "mariadb",
                     "11.8.8",
                     "missing",
                     backend.port,
                     static_cast<std::uint16_t>(backend.port + 1),
                     false};
    auto site = opened->insert_site(n);
    ASSERT_TRUE(site.has_value());
    // Without this the report would also carry the message that the site is not started, and the
    // exact comparison at the end would fail.
    ASSERT_TRUE(opened->set_site_status(site->id, store::SiteStatus::Running).has_value());
    // Both router ports are the listening proxy port, so the front proxy counts as up although no
    // program exists at the nginx path.
    router::Router router(dir / "nginx", dir / "router", proxy.port, proxy.port);
    const elevate::HelperRunner runner{elevate::ElevationMethod::Direct};
    const AccessContext ctx{*opened, *ca, dir / "ca", router, dir / "nginx", runner};
    started = Clock::now();
    auto report = site_access(ctx, site->id);
    // The lookup alone may use about two of these three seconds, which leaves one for the store,
    // the hosts file and the port probes.
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(3));
    ASSERT_TRUE(report.has_value());
    EXPECT_FALSE(report->resolves);
    EXPECT_TRUE(report->router_up && report->backend_up);
    EXPECT_EQ(
        report->messages,
        std::vector<std::string>{
            "vornek-missing.local is not in the hosts file, so the browser cannot resolve it"});
}

// Runs this same test binary again in new network and mount namespaces, where a private
// resolv.conf and an isolated loopback can be set up without touching the machine. Mapping the
// user to root gives the rights needed there for the mount, for bringing up lo and for binding
// port 53.
TEST(AccessResolver, BoundedWhenTheResolverHangs) {
    testing::TempDir dir("vornek-resolver");
    testing::write_file(dir / "resolv.conf",
                        "nameserver 127.0.0.1\noptions timeout:4 attempts:1\n");
    supervisor::platform::SpawnOptions options;
    options.program = "unshare";
    // With sh -c the first argument after the script becomes $0 and the next $1: here the test
    // binary and the resolv.conf fixture. The link /proc/self/exe is read now, because inside the
    // shell it would name the shell.
    options.args = {"--map-root-user",
                    "--net",
                    "--mount",
                    "/bin/sh",
                    "-c",
                    "ip link set lo up && mount --bind \"$1\" /etc/resolv.conf && exec \"$0\" "
                    "--gtest_also_run_disabled_tests --gtest_filter=AccessResolverHanging.*",
                    fs::read_symlink("/proc/self/exe").string(),
                    (dir / "resolv.conf").string()};
    options.env = {{"VORNEK_HANGING_RESOLVER", "1"}};
    auto run = supervisor::platform::run(options, std::chrono::seconds(60));
    ASSERT_TRUE(run.has_value()) << run.error().message();
    EXPECT_EQ(run->status.code, 0) << run->stdout_bytes << run->stderr_bytes;
    // An exit code of 0 is not enough: by default gtest also succeeds when a filter matches no
    // test, so the output must confirm that one test really ran and passed.
    EXPECT_NE(run->stdout_bytes.find("[  PASSED  ] 1 test"), std::string::npos)
        << run->stdout_bytes;
}

}  // namespace
}  // namespace vornek::app::access
