// Site ports for the real-server tests: every pick lies outside the ephemeral range, the picks
// spread over all usable ports, and no two picks share a port, within one process or across two.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "vornek/testing/seeded_runtimes.hpp"

namespace {

constexpr unsigned kOffsets[] = {0, 1000, 2000, 3000, 4000};

std::pair<unsigned, unsigned> ephemeral_range() {
    unsigned low = 32768;
    unsigned high = 60999;
    if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (std::fscanf(f, "%u %u", &low, &high) != 2) ADD_FAILURE() << "unreadable port range";
        std::fclose(f);
    }
    return {low, high};
}

std::vector<unsigned> pick(int count) {
    std::vector<unsigned> picks;
    for (int i = 0; i < count; ++i) picks.push_back(vornek::testing::free_site_port());
    return picks;
}

// Adds every port of the picks to taken and answers the first one already there, or 0.
unsigned first_shared(const std::vector<unsigned>& picks, std::set<unsigned>& taken) {
    for (unsigned p : picks) {
        for (unsigned off : kOffsets) {
            if (!taken.insert(p + off).second) return p + off;
        }
    }
    return 0;
}

TEST(SitePorts, PicksAreUniformOutsideTheEphemeralRangeAndNeverShareAPort) {
    const auto [low, high] = ephemeral_range();
    const std::vector<unsigned> picks = pick(200);
    int above = 0;
    for (unsigned p : picks) {
        ASSERT_GE(p, 10000u);
        ASSERT_LE(p + 4000, 65535u);
        for (unsigned off : kOffsets) {
            EXPECT_TRUE(p + off < low || p + off > high) << p + off << " is ephemeral";
        }
        if (p > high) ++above;
    }
    // Above the range lie a few hundred first ports, below it many thousands (with Linux's
    // default range): a pick that favoured the small span would land there about half the time.
    if (high + 4000 < 65535 && low > 14000) {
        const double share_above =
            double(65535 - 4000 - high) / double((low - 4000 - 10000) + (65535 - 4000 - high));
        EXPECT_LT(above, int(picks.size() * share_above * 4) + 5)
            << above << " of " << picks.size();
    }

    std::set<unsigned> taken;
    EXPECT_EQ(first_shared(picks, taken), 0u) << "one process picked a port twice";

    // A second test program at the same time never gets a port this one holds.
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipe_fds[0]);
        std::string out;
        try {
            for (unsigned p : pick(200)) out += std::to_string(p) + "\n";
        } catch (...) {
            ::_exit(2);
        }
        ssize_t n = ::write(pipe_fds[1], out.data(), out.size());
        ::_exit(n == static_cast<ssize_t>(out.size()) ? 0 : 1);
    }
    ::close(pipe_fds[1]);
    std::string text;
    char buf[4096];
    ssize_t n = 0;
    while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0) text.append(buf, std::size_t(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::vector<unsigned> others;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t nl = text.find('\n', at);
        others.push_back(unsigned(std::stoul(text.substr(at, nl - at))));
        at = nl + 1;
    }
    ASSERT_EQ(others.size(), 200u);
    EXPECT_EQ(first_shared(others, taken), 0u) << "two processes picked the same port";
}

}  // namespace
