// The front proxy on the real ports 80 and 443. Run as a whole under the CTest lock
// "ports-80-443": as root it serves HTTPS there; as an unprivileged user it is refused the
// ports until it runs a copy of nginx that carries cap_net_bind_service (the copy's path comes
// in VORNEK_TEST_GRANTED_NGINX, made by the script that drops to that user).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "proxy_fixture.hpp"

namespace {

using namespace vornek;
using namespace vornek::router_test;

[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new SharedEnvironment);

/// A proxy on 80 and 443 in a prefix of its own.
struct RealPorts {
    TempDir prefix{"vornek-router-ports"};
    router::Router router{shared().nginx, prefix.path(), 80, 443};
    ~RealPorts() { router::stop_front_proxy_at_close(router); }
};

TEST(RouterPortsAsRoot, ServesHttpsForADomainAndItsWildcardOn443) {
    ASSERT_EQ(::geteuid(), 0u) << "run this part as root";
    const std::uint16_t up = shared().backend.port();
    RealPorts p;
    auto r = router::router_apply(p.router,
                                  {route("plain.test", up, false), route("shop.test", up, true)});
    ASSERT_TRUE(r) << show(r) << " / " << router::error_log_tail(p.router);
    for (const char* host : {"shop.test", "sub.shop.test"}) {
        Reply reply = curl("https", host, 443);
        EXPECT_EQ(reply.status, 200) << host << ": " << reply.body;
        EXPECT_EQ(reply.body, fmt::format("backend host={} proto=https", host));
    }
    EXPECT_EQ(curl("http", "plain.test", 80).body, "backend host=plain.test proto=http");
    EXPECT_EQ(curl("http", "shop.test", 80).location, "https://shop.test/");
    router::stop_front_proxy_at_close(p.router);
    EXPECT_TRUE(router::ports_released(p.router));
}

TEST(RouterPortsAsUser, Port80NeedsAGrantAndAGrantedCopyBindsIt) {
    ASSERT_NE(::geteuid(), 0u) << "run this part as an unprivileged user";
    const char* granted = std::getenv("VORNEK_TEST_GRANTED_NGINX");
    ASSERT_NE(granted, nullptr) << "VORNEK_TEST_GRANTED_NGINX names no granted copy of nginx";
    const std::uint16_t up = shared().backend.port();
    RealPorts p;
    EXPECT_EQ(router::trial_bind_port(80), router::BindProbe::PermissionDenied);

    auto refused = router::router_apply(p.router, {route("plain.test", up, false)});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, RouterError::Kind::NeedsPortPermission)
        << refused.error().message();
    EXPECT_EQ(refused.error().message(),
              "binding ports 80/443 needs permission the bundled nginx does not have");
    EXPECT_FALSE(p.router.child_pid());
    EXPECT_FALSE(p.router.ports_occupied());

    p.router.set_bin(granted);
    auto r = router::router_apply(p.router,
                                  {route("plain.test", up, false), route("shop.test", up, true)});
    ASSERT_TRUE(r) << show(r) << " / " << router::error_log_tail(p.router);
    EXPECT_EQ(curl("http", "plain.test", 80).body, "backend host=plain.test proto=http");
    EXPECT_EQ(curl("https", "shop.test", 443).body, "backend host=shop.test proto=https");
}

}  // namespace
