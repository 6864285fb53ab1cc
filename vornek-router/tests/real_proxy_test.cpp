// The front proxy for real: Debian's nginx on free high ports in front of a loopback backend,
// reached with curl and verified against the local authority's root.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "proxy_fixture.hpp"

namespace {

using namespace vornek;
using namespace vornek::router_test;
using ::testing::HasSubstr;

// When this program is started by the test below as a stand-in for Vornek, it brings up one
// front proxy and then waits to be killed; it never reaches the shared fixture or any test.
class HolderEnvironment : public ::testing::Environment {
  public:
    // Returns at once when the prefix variable is unset, so an ordinary run goes on to the next
    // environment. When it is set, this call never returns: the loop at its end has no exit, so
    // the router declared here is never destroyed and no cleanup of its own runs before the
    // process is killed.
    void SetUp() override {
        const char* prefix = std::getenv("VORNEK_ROUTER_HOLDER_PREFIX");
        if (prefix == nullptr) return;
        // Only the prefix decides the role. The program, HTTP port and HTTPS port are read without
        // a null test, so whoever sets the prefix must set the other three as well.
        router::Router r(
            std::getenv("VORNEK_ROUTER_HOLDER_NGINX"), prefix,
            static_cast<std::uint16_t>(std::atoi(std::getenv("VORNEK_ROUTER_HOLDER_HTTP"))),
            static_cast<std::uint16_t>(std::atoi(std::getenv("VORNEK_ROUTER_HOLDER_HTTPS"))));
        // Needs no backend: the test that starts this process expects 503 for plain.test, which
        // shows that the proxy answers while its upstream on port 9 does not.
        Route plain;
        plain.server_name = "plain.test";
        plain.upstream_port = 9;
        auto applied = router::router_apply(r, {plain});
        const fs::path ready = fs::path(prefix) / "holder-ready";
        // Written only after the apply has returned, so the file's appearance tells the waiting
        // test that the outcome is known. It holds the child's pid in decimal, such as 4312, or
        // the word failed.
        write_file(ready, applied && r.child_pid() ? std::to_string(*r.child_pid()) : "failed");
        while (true) ::pause();
    }
};

[[maybe_unused]] ::testing::Environment* const kHolder =
    ::testing::AddGlobalTestEnvironment(new HolderEnvironment);
// The variable exists only so that its initialiser registers the environment before main runs.
// googletest owns the object and deletes it.
[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new SharedEnvironment);

// One apply carries three kinds of route: plain HTTP, HTTPS, and a plain route whose upstream port
// has no listener. The backend echoes the Host and X-Forwarded-Proto headers it received, so the
// reply body proves which name and scheme nginx passed on.
TEST(RouterReal, ServesPlainAndHttpsSitesByNameWithTheirSubdomains) {
    const std::uint16_t up = shared().backend.port();
    Proxy p;
    auto applied = router::router_apply(
        *p.router, {route("plain.test", up, false), route("shop.test", up, true),
                    route("down.test", dead_port(), false)});
    ASSERT_TRUE(applied) << show(applied) << " / " << router::error_log_tail(*p.router);
    ASSERT_TRUE(p.router->child_pid());

    // The pid file names the child with its identity, so a later run can tell it from a reused pid.
    auto record = router::read_router_pid_record(*p.router);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->pid, *p.router->child_pid());
    EXPECT_EQ(record->start_time, platform::process_start_time(record->pid));
    EXPECT_TRUE(router::pid_is_alive(*p.router, record->pid, record->start_time));

    struct Case {
        const char* scheme;
        const char* host;
        std::uint16_t port;
        int status;
        std::string body;
    };
    const Case cases[] = {
        {"http", "plain.test", p.http, 200, "backend host=plain.test proto=http"},
        {"http", "www.plain.test", p.http, 200, "backend host=www.plain.test proto=http"},
        {"https", "shop.test", p.https, 200, "backend host=shop.test proto=https"},
        {"https", "sub.shop.test", p.https, 200, "backend host=sub.shop.test proto=https"},
        // An unknown name is not served by whichever site comes first.
        {"http", "unknown.test", p.http, 404, ""},
        {"http", "down.test", p.http, 503, "down.test is not running"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}://{}", c.scheme, c.host));
        Reply r = curl(c.scheme, c.host, c.port);
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_THAT(r.body, HasSubstr(c.body));
    }
    Reply redirect = curl("http", "shop.test", p.http);
    EXPECT_EQ(redirect.status, 301);
    EXPECT_EQ(redirect.location, fmt::format("https://shop.test:{}/", p.https));
}

// Applies three route lists to one proxy: a first start, a reload that adds a site, and a list
// whose configuration test fails. The pid taken after the start is compared after both later steps
// to show that the same master process is still there.
TEST(RouterReal, AReloadAddsASiteAndAFailingTestLeavesTheRunningProxyServing) {
    const std::uint16_t up = shared().backend.port();
    Proxy p;
    ASSERT_TRUE(router::router_apply(*p.router, {route("plain.test", up, false)}));
    const auto pid = p.router->child_pid();
    ASSERT_TRUE(pid);
    // A status of -1 comes from the curl helper, not from HTTP: curl itself failed, as no HTTPS
    // site has been applied yet.
    EXPECT_EQ(curl("https", "blog.test", p.https).status, -1);

    auto added = router::router_apply(
        *p.router, {route("plain.test", up, false), route("blog.test", up, true)});
    ASSERT_TRUE(added) << show(added);
    // nginx replaces its workers some time after it is told to reload, so a successful apply does
    // not mean the new site answers already. The request is repeated for up to ten seconds.
    Reply blog = curl_until(200, "https", "blog.test", p.https);
    EXPECT_EQ(blog.status, 200) << blog.body;
    EXPECT_EQ(blog.body, "backend host=blog.test proto=https");
    EXPECT_EQ(p.router->child_pid(), pid);  // reloaded, not restarted

    // The fixture wrote text that is not a certificate for bad.test, so nginx rejects the whole
    // configuration and names that file in its error. The two good sites in the same list must go
    // on being served from the configuration loaded before.
    auto broken = router::router_apply(
        *p.router, {route("plain.test", up, false), route("blog.test", up, true),
                    route("bad.test", up, true)});
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind, RouterError::Kind::ReloadFailed);
    EXPECT_THAT(broken.error().message(),
                HasSubstr("nginx reload failed: config generation failed: "));
    EXPECT_THAT(broken.error().message(), HasSubstr("bad.test/cert.pem"));
    EXPECT_EQ(p.router->child_pid(), pid);
    EXPECT_EQ(curl("https", "blog.test", p.https).status, 200);
    EXPECT_EQ(curl("http", "plain.test", p.http).status, 200);
}

// The HTTP and the HTTPS port are each tried, because one taken port must be enough to refuse the
// start, even though the only route here is plain HTTP.
TEST(RouterReal, AForeignListenerOnEitherPortGivesPortsOccupiedAndStartsNothing) {
    const std::uint16_t up = shared().backend.port();
    for (bool on_https : {false, true}) {
        SCOPED_TRACE(on_https ? "https port" : "http port");
        Proxy p;
        {
            // Holds the port until the end of the inner block, where its destructor closes the
            // socket and frees the port for the second apply.
            Listener foreign(on_https ? p.https : p.http);
            auto r = router::router_apply(*p.router, {route("plain.test", up, false)});
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind, RouterError::Kind::PortsOccupied);
            // The text is fixed: it says 80/443 even though this proxy uses high ports.
            EXPECT_EQ(r.error().message(), "ports 80/443 occupied");
            EXPECT_TRUE(p.router->ports_occupied());
            EXPECT_FALSE(p.router->child_pid());
            // The refusal comes without leaving a configuration file in the prefix.
            EXPECT_FALSE(fs::exists(router::router_conf_path(p.prefix.path())));
        }
        // Once the other program has gone, the next apply starts and clears the flag.
        auto r = router::router_apply(*p.router, {route("plain.test", up, false)});
        ASSERT_TRUE(r) << show(r);
        EXPECT_FALSE(p.router->ports_occupied());
        EXPECT_EQ(curl("http", "plain.test", p.http).status, 200);
    }
}

// A pid file can outlive its nginx, and the system may give the number to another program. A live
// sleep process plays that program, so a signal sent on the strength of the pid alone would be
// noticed.
TEST(RouterReal, APidFileNamingAnotherProgramKillsNothing) {
    const std::uint16_t up = shared().backend.port();
    platform::SpawnOptions sleeper;
    sleeper.program = "sleep";
    // Has to outlast the whole test, since a sleep that ended by itself would look the same as one
    // that was signalled.
    sleeper.args = {"60"};
    auto sleep = platform::spawn(sleeper);
    ASSERT_TRUE(sleep);
    const auto pid = static_cast<std::uint32_t>(sleep->pid());

    Proxy p;
    struct Case {
        const char* name;
        std::string text;
    };
    // The first text gives a pid with no identity at all. The second gives the right program path
    // for a pid that belongs to sleep, so the claim in the file must be checked against the
    // running process.
    const Case cases[] = {
        {"a bare pid as nginx writes it", fmt::format("{}\n", pid)},
        {"a record claiming the front proxy's program",
         platform::pid_file_contents(pid, p.router->bin())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(router::router_pid_path(p.prefix.path()), c.text);
        EXPECT_FALSE(router::pid_is_alive(*p.router, pid));
        EXPECT_FALSE(router::kill_process_tree(*p.router, pid));
        // The stop still deletes the stale file, though it leaves the process named in it alone.
        router::router_stop(*p.router);
        EXPECT_FALSE(fs::exists(router::router_pid_path(p.prefix.path())));
        EXPECT_FALSE(sleep->try_wait()) << "the unrelated process was signalled";
    }
    // An apply reads the same kind of file on its way to a start, and still signals nothing.
    write_file(router::router_pid_path(p.prefix.path()), fmt::format("{}\n", pid));
    auto r = router::router_apply(*p.router, {route("plain.test", up, false)});
    ASSERT_TRUE(r) << show(r);
    EXPECT_FALSE(sleep->try_wait());
    // The stale entry has been replaced: the file now names the child that this apply started.
    EXPECT_EQ(router::read_router_pid(*p.router), p.router->child_pid());
}

// Two Router objects share one prefix and one pair of ports. The second has no child, so it can
// learn of the running nginx only from what the first left in the prefix.
TEST(RouterReal, AFrontProxyLeftByAnEarlierRunIsEndedBeforeTheNextStart) {
    const std::uint16_t up = shared().backend.port();
    Proxy earlier;
    ASSERT_TRUE(router::router_apply(*earlier.router, {route("plain.test", up, false)}));
    const auto old_pid = earlier.router->child_pid();
    ASSERT_TRUE(old_pid);

    // A new program run: same prefix, same ports, no child of its own.
    router::Router next(shared().nginx, earlier.prefix.path(), earlier.http, earlier.https);
    auto r =
        router::router_apply(next, {route("plain.test", up, false), route("blog.test", up, true)});
    ASSERT_TRUE(r) << show(r) << " / " << router::error_log_tail(next);
    // The first router was never told to stop; its child pid becomes empty because the process has
    // ended.
    EXPECT_FALSE(earlier.router->child_pid()) << "the earlier proxy still runs";
    ASSERT_TRUE(next.child_pid());
    EXPECT_NE(next.child_pid(), old_pid);
    EXPECT_EQ(curl("https", "blog.test", earlier.https).status, 200);

    // Proxy's destructor stops only its own router, so the one built by hand is stopped here.
    router::stop_front_proxy_at_close(next);
    EXPECT_FALSE(next.child_pid());
    EXPECT_TRUE(router::ports_released(next));
    EXPECT_FALSE(fs::exists(router::router_pid_path(earlier.prefix.path())));
}

TEST(RouterReal, ALeftOverProxyThatIgnoresTheQuitRequestIsKilledWithItsWorkers) {
    const std::uint16_t up = shared().backend.port();
    Proxy earlier;
    ASSERT_TRUE(router::router_apply(*earlier.router, {route("plain.test", up, false)}));
    const auto old_pid = earlier.router->child_pid();
    ASSERT_TRUE(old_pid);
    // Taken while the master still runs, because the group can no longer be listed from it once it
    // is dead.
    const auto workers = platform::group_members(*old_pid);
    ASSERT_GE(workers.size(), 2u);  // the master and its worker
    // A stopped master cannot act on SIGQUIT, while the kernel still accepts on its sockets.
    ASSERT_EQ(::kill(static_cast<pid_t>(*old_pid), SIGSTOP), 0);

    router::Router next(shared().nginx, earlier.prefix.path(), earlier.http, earlier.https);
    auto r = router::router_apply(next, {route("plain.test", up, false)});
    ASSERT_TRUE(r) << show(r) << " / " << router::error_log_tail(next);
    EXPECT_FALSE(earlier.router->child_pid());
    // The list includes the workers as well as the master. A surviving worker would keep the
    // inherited listening sockets open, and the ports would stay taken.
    for (auto pid : workers) EXPECT_FALSE(platform::process_exists(pid)) << pid;
    EXPECT_EQ(curl("http", "plain.test", earlier.http).status, 200);
    router::stop_front_proxy_at_close(next);
}

// An empty list means two things: with no child it succeeds and starts nothing, and with a running
// child it is a reload that leaves the master alive but without sites.
TEST(RouterReal, NoRoutesStartNothingAndARunningProxyReloadsToNone) {
    const std::uint16_t up = shared().backend.port();
    Proxy p;
    ASSERT_TRUE(router::router_apply(*p.router, {}));
    EXPECT_FALSE(p.router->child_pid());
    EXPECT_TRUE(router::ports_released(*p.router));

    ASSERT_TRUE(router::router_apply(*p.router, {route("plain.test", up, false)}));
    auto emptied = router::router_apply(*p.router, {});
    ASSERT_TRUE(emptied) << show(emptied);
    EXPECT_TRUE(p.router->child_pid());
    // The wanted status is -1, a failed connection, rather than an HTTP error. It is polled for
    // because the old configuration may answer for a moment after the reload.
    Reply gone = curl_until(-1, "http", "plain.test", p.http);
    EXPECT_EQ(gone.status, -1) << "plain.test is still served";
}

// The error kind is ReloadFailed although no proxy was running. The last test in this file names
// this one in a filter, so a new name here must be copied there.
TEST(RouterReal, AProgramThatCannotStartIsReportedWithItsLog) {
    Proxy p;
    p.router->set_bin(shared().dir / "missing-nginx");
    auto r = router::router_apply(*p.router, {route("plain.test", shared().backend.port(), false)});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, RouterError::Kind::ReloadFailed) << r.error().message();
    EXPECT_THAT(r.error().message(), HasSubstr("missing-nginx"));
}

// Holds an apply inside its configuration test on a second thread, closes the proxy from the
// first, then lets the apply go on. The order is the point: the close must not wait for the apply,
// and the apply must notice the close when it resumes.
TEST(RouterReal, ClosingEndsTheProxyAtOnceAndAnApplyInProgressFailsWithoutRestartingIt) {
    const std::uint16_t up = shared().backend.port();
    struct Case {
        const char* what;
        bool running_before;  // a proxy runs, so the apply reloads; else the apply starts one
        const char* error;
    };
    const Case cases[] = {
        {"reload", true, "no front proxy is running to reload"},
        {"start", false, "the front proxy was stopped because the program is closing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Proxy p;
        // nginx behind a wrapper that holds its configuration test while the file "hold" exists,
        // the way a slow test or a busy machine holds an apply (bounded, so a fault cannot hang).
        const fs::path hold = p.prefix / "hold";
        const fs::path held = p.prefix / "held";
        const fs::path wrapper = p.prefix / "nginx-wrapper";
        // In the text, {0} is the hold file, {1} the held file and {2} the real nginx. Only a call
        // with -t waits, and it creates the held file first to show that it got there. The wait
        // ends after 300 rounds of 0.05 seconds, about 15 seconds. The exec keeps the same pid, so
        // the router's child is nginx itself and not a shell.
        write_file(wrapper, fmt::format("#!/bin/sh\n"
                                        "for a in \"$@\"; do\n"
                                        "  if [ \"$a\" = -t ] && [ -e '{0}' ]; then\n"
                                        "    : > '{1}'; n=0\n"
                                        "    while [ -e '{0}' ] && [ $n -lt 300 ]; do\n"
                                        "      sleep 0.05; n=$((n+1)); done\n"
                                        "  fi\n"
                                        "done\n"
                                        "exec '{2}' \"$@\"\n",
                                        hold.string(), held.string(), shared().nginx.string()));
        fs::permissions(wrapper, fs::perms::owner_all);
        p.router->set_bin(wrapper);
        // Must come before the hold file is written, or this first apply would be held as well.
        if (c.running_before) {
            ASSERT_TRUE(router::router_apply(*p.router, {route("plain.test", up, false)}));
            ASSERT_TRUE(p.router->child_pid());
        }

        write_file(hold, "");
        // Atomic because the main thread reads it while the apply may still be running. The plain
        // result beside it is read only after the join.
        std::atomic<bool> applied{false};
        std::expected<void, RouterError> result;
        std::thread apply([&] {
            result = router::router_apply(
                *p.router, {route("plain.test", up, false), route("blog.test", up, false)});
            applied = true;
        });
        // Waits at most 200 times 50 milliseconds, ten seconds, which is shorter than the
        // wrapper's own limit, so the apply is still held when the file is seen.
        for (int i = 0; i < 200 && !fs::exists(held); ++i) std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(fs::exists(held)) << "the apply never reached its configuration test";

        router::stop_front_proxy_at_close(*p.router);
        EXPECT_FALSE(applied) << "the stop waited for the apply in progress";
        EXPECT_FALSE(p.router->child_pid());
        EXPECT_TRUE(router::ports_released(*p.router));

        // Lets the wrapper continue into nginx, so the apply gets past its configuration test and
        // meets a router that has been closed.
        fs::remove(hold);
        apply.join();
        ASSERT_FALSE(result);
        // Both cases end in StartFailed, including the one that was reloading; only the message
        // tells them apart.
        EXPECT_EQ(result.error().kind, RouterError::Kind::StartFailed) << result.error().message();
        EXPECT_THAT(result.error().message(), HasSubstr(c.error));
        EXPECT_FALSE(p.router->child_pid()) << "the apply put a proxy back after the close";
        EXPECT_TRUE(router::ports_released(*p.router));
    }
}

// Four threads apply the same route to one router. If their steps could interleave, one apply
// might take the port opened by another for a foreign listener and report it as occupied.
TEST(RouterReal, ApplicationsAtTheSameTimeAllSucceedOverOneProxy) {
    const std::uint16_t up = shared().backend.port();
    Proxy p;
    // Sized before the threads start, so no element moves and each thread writes only to its own
    // slot without a lock.
    std::vector<std::expected<void, RouterError>> results(4);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < results.size(); ++i) {
        // The index is captured by value because the loop changes it while earlier threads may
        // still be running.
        threads.emplace_back([&, i] {
            results[i] = router::router_apply(*p.router, {route("plain.test", up, false)});
        });
    }
    for (auto& t : threads) t.join();
    for (const auto& r : results) EXPECT_TRUE(r) << show(r);
    EXPECT_FALSE(p.router->ports_occupied());
    ASSERT_TRUE(p.router->child_pid());
    EXPECT_EQ(curl("http", "plain.test", p.http).status, 200);
    // Still routed later: the occupied flag was not left set over the running proxy.
    ASSERT_TRUE(router::router_apply(
        *p.router, {route("plain.test", up, false), route("blog.test", up, true)}));
    EXPECT_EQ(curl_until(200, "https", "blog.test", p.https).status, 200);
}

TEST(RouterReal, ALinkLeftAtThePidFileNameIsRemovedBeforeNginxWritesThroughIt) {
    // nginx writes its pid file by opening the name as it stands; a dangling link left there
    // would have it create the link's target, wherever that is (as root: anywhere).
    const std::uint16_t up = shared().backend.port();
    Proxy p;
    TempDir elsewhere;
    // No apply has run in this prefix yet, so the folder is made by hand to give the link a place.
    fs::create_directories(p.prefix / "logs");
    fs::create_symlink(elsewhere / "made-by-nginx", router::router_pid_path(p.prefix.path()));
    auto r = router::router_apply(*p.router, {route("plain.test", up, false)});
    ASSERT_TRUE(r) << show(r) << " / " << router::error_log_tail(*p.router);
    // symlink_status looks at the name itself without following it, so even a dangling link
    // created there would be found.
    EXPECT_FALSE(fs::exists(fs::symlink_status(elsewhere / "made-by-nginx")));
    EXPECT_FALSE(fs::is_symlink(router::router_pid_path(p.prefix.path())));
    EXPECT_EQ(router::read_router_pid(*p.router), p.router->child_pid());
}

TEST(RouterReal, AProgramKilledWhileItsProxyRunsLeavesNoNginxHoldingThePorts) {
    // Vornek killed outright (a crash, kill -9): its nginx must not live on in any process,
    // or the ports stay taken and every later start finds them occupied.
    TempDir prefix{"vornek-router-holder"};
    const std::uint16_t http = vornek::testing::free_site_port();
    const auto https = static_cast<std::uint16_t>(http + 1000);
    platform::SpawnOptions o;
    o.program = fs::read_symlink("/proc/self/exe");
    o.args = {"--gtest_filter=RouterReal.AProgramThatCannotStartIsReportedWithItsLog"};
    o.env = {{"VORNEK_ROUTER_HOLDER_PREFIX", prefix.path().string()},
             {"VORNEK_ROUTER_HOLDER_NGINX", shared().nginx.string()},
             {"VORNEK_ROUTER_HOLDER_HTTP", std::to_string(http)},
             {"VORNEK_ROUTER_HOLDER_HTTPS", std::to_string(https)}};
    o.stdout_mode = platform::OutputMode::Null;
    o.stderr_mode = platform::OutputMode::Null;
    auto holder = platform::spawn(o);
    ASSERT_TRUE(holder) << holder.error().message();
    const fs::path ready = prefix / "holder-ready";
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!fs::exists(ready) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(fs::exists(ready));
    const std::string text = vornek::testing::read_file(ready);
    ASSERT_NE(text, "failed");
    const auto master = static_cast<std::uint32_t>(std::stoul(text));
    // Collected before the kill, since the master is expected to be gone afterwards.
    const auto members = platform::group_members(master);
    ASSERT_GE(members.size(), 2u);  // the master and its worker
    ASSERT_EQ(curl("http", "plain.test", http).status, 503);

    ASSERT_EQ(::kill(holder->pid(), SIGKILL), 0);
    (void)holder->wait();
    // Used only to probe the ports; it applies nothing, so it cannot be what ends the old nginx.
    // The loop allows 100 times 50 milliseconds, about five seconds, for the ports to come free.
    router::Router after(shared().nginx, prefix.path(), http, https);
    for (int i = 0; i < 100 && !router::ports_released(after); ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(router::ports_released(after));
    for (auto pid : members) {
        EXPECT_FALSE(platform::process_exists(pid)) << pid;
        // Whatever was left is ended here, so a failure leaves no stray nginx behind.
        if (platform::process_exists(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
}

}  // namespace
