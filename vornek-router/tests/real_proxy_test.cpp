// The front proxy for real: Debian's nginx on free high ports in front of a loopback backend,
// reached with curl and verified against the local authority's root.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "proxy_fixture.hpp"

namespace {

using namespace vornek;
using namespace vornek::router_test;
using ::testing::HasSubstr;

[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new SharedEnvironment);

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

TEST(RouterReal, AReloadAddsASiteAndAFailingTestLeavesTheRunningProxyServing) {
    const std::uint16_t up = shared().backend.port();
    Proxy p;
    ASSERT_TRUE(router::router_apply(*p.router, {route("plain.test", up, false)}));
    const auto pid = p.router->child_pid();
    ASSERT_TRUE(pid);
    EXPECT_EQ(curl("https", "blog.test", p.https).status, -1);

    auto added = router::router_apply(
        *p.router, {route("plain.test", up, false), route("blog.test", up, true)});
    ASSERT_TRUE(added) << show(added);
    Reply blog = curl_until(200, "https", "blog.test", p.https);
    EXPECT_EQ(blog.status, 200) << blog.body;
    EXPECT_EQ(blog.body, "backend host=blog.test proto=https");
    EXPECT_EQ(p.router->child_pid(), pid);  // reloaded, not restarted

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

TEST(RouterReal, AForeignListenerOnEitherPortGivesPortsOccupiedAndStartsNothing) {
    const std::uint16_t up = shared().backend.port();
    for (bool on_https : {false, true}) {
        SCOPED_TRACE(on_https ? "https port" : "http port");
        Proxy p;
        {
            Listener foreign(on_https ? p.https : p.http);
            auto r = router::router_apply(*p.router, {route("plain.test", up, false)});
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind, RouterError::Kind::PortsOccupied);
            EXPECT_EQ(r.error().message(), "ports 80/443 occupied");
            EXPECT_TRUE(p.router->ports_occupied());
            EXPECT_FALSE(p.router->child_pid());
            EXPECT_FALSE(fs::exists(router::router_conf_path(p.prefix.path())));
        }
        // Once the other program has gone, the next apply starts and clears the flag.
        auto r = router::router_apply(*p.router, {route("plain.test", up, false)});
        ASSERT_TRUE(r) << show(r);
        EXPECT_FALSE(p.router->ports_occupied());
        EXPECT_EQ(curl("http", "plain.test", p.http).status, 200);
    }
}

TEST(RouterReal, APidFileNamingAnotherProgramKillsNothing) {
    const std::uint16_t up = shared().backend.port();
    platform::SpawnOptions sleeper;
    sleeper.program = "sleep";
    sleeper.args = {"60"};
    auto sleep = platform::spawn(sleeper);
    ASSERT_TRUE(sleep);
    const auto pid = static_cast<std::uint32_t>(sleep->pid());

    Proxy p;
    struct Case {
        const char* name;
        std::string text;
    };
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
        router::router_stop(*p.router);
        EXPECT_FALSE(fs::exists(router::router_pid_path(p.prefix.path())));
        EXPECT_FALSE(sleep->try_wait()) << "the unrelated process was signalled";
    }
    // An apply reads the same kind of file on its way to a start, and still signals nothing.
    write_file(router::router_pid_path(p.prefix.path()), fmt::format("{}\n", pid));
    auto r = router::router_apply(*p.router, {route("plain.test", up, false)});
    ASSERT_TRUE(r) << show(r);
    EXPECT_FALSE(sleep->try_wait());
    EXPECT_EQ(router::read_router_pid(*p.router), p.router->child_pid());
}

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
    EXPECT_FALSE(earlier.router->child_pid()) << "the earlier proxy still runs";
    ASSERT_TRUE(next.child_pid());
    EXPECT_NE(next.child_pid(), old_pid);
    EXPECT_EQ(curl("https", "blog.test", earlier.https).status, 200);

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
    const auto workers = platform::group_members(*old_pid);
    ASSERT_GE(workers.size(), 2u);  // the master and its worker
    // A stopped master cannot act on SIGQUIT, while the kernel still accepts on its sockets.
    ASSERT_EQ(::kill(static_cast<pid_t>(*old_pid), SIGSTOP), 0);

    router::Router next(shared().nginx, earlier.prefix.path(), earlier.http, earlier.https);
    auto r = router::router_apply(next, {route("plain.test", up, false)});
    ASSERT_TRUE(r) << show(r) << " / " << router::error_log_tail(next);
    EXPECT_FALSE(earlier.router->child_pid());
    for (auto pid : workers) EXPECT_FALSE(platform::process_exists(pid)) << pid;
    EXPECT_EQ(curl("http", "plain.test", earlier.http).status, 200);
    router::stop_front_proxy_at_close(next);
}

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
    Reply gone = curl_until(-1, "http", "plain.test", p.http);
    EXPECT_EQ(gone.status, -1) << "plain.test is still served";
}

TEST(RouterReal, AProgramThatCannotStartIsReportedWithItsLog) {
    Proxy p;
    p.router->set_bin(shared().dir / "missing-nginx");
    auto r = router::router_apply(*p.router, {route("plain.test", shared().backend.port(), false)});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, RouterError::Kind::ReloadFailed) << r.error().message();
    EXPECT_THAT(r.error().message(), HasSubstr("missing-nginx"));
}

TEST(RouterReal, ApplicationsAtTheSameTimeAllSucceedOverOneProxy) {
    const std::uint16_t up = shared().backend.port();
    Proxy p;
    std::vector<std::expected<void, RouterError>> results(4);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < results.size(); ++i) {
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

}  // namespace
