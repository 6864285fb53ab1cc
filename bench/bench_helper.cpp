// Privileged helper figures: one add-hosts-entry and one remove-hosts-entry of
// the built helper program against a hosts file of a given size, end to end
// (process start, parse, read, render, replace). A release build ignores the
// test variable that would point the helper at a fixture, so the helper runs
// over a private /etc instead: a mount namespace of this process in which the
// benchmark's own folder stands in for it.

#include <fmt/format.h>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "registry.hpp"
#include "vornek/testing/temp_dir.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

bool run_quietly(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<char*> env{nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int run_helper_hosts(const std::vector<std::string>& args) {
    if (args.empty()) {
        fmt::print(stderr, "usage: helper-hosts <vornek-helper program> [outside lines] [sites] [rounds]\n");
        return 2;
    }
    const std::string helper = std::filesystem::absolute(args[0]).string();
    const int lines = args.size() > 1 ? std::stoi(args[1]) : 1000;
    const int sites = args.size() > 2 ? std::stoi(args[2]) : 100;
    const int rounds = args.size() > 3 ? std::stoi(args[3]) : 50;
    vornek::testing::TempDir tmp("vornek-bench");
    const std::string etc = tmp.path().string();
    const std::string hosts = (tmp / "hosts").string();
    {
        std::ofstream out(hosts);
        for (int i = 0; i < lines; ++i) out << "10.0.0." << (i % 250) << " host" << i << ".lan\n";
        out << "# BEGIN vornek managed block\n";
        for (int i = 0; i < sites; ++i) out << "127.0.0.1 site" << i << ".local # site:" << i << "\n";
        out << "# END vornek managed block\n";
    }
    // The private /etc lives on the same disk as the temporary folder, so the
    // replacement and its fsyncs cost what they cost over the real one; the
    // loader's cache comes along so the helper starts as fast as it would.
    std::error_code ignored;
    std::filesystem::copy_file("/etc/ld.so.cache", tmp / "ld.so.cache", ignored);
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(etc.c_str(), "/etc", nullptr, MS_BIND, nullptr) != 0) {
        fmt::print(stderr, "helper-hosts needs root to run the helper over a private /etc: {}\n", std::strerror(errno));
        return 1;
    }
    double add = 0;
    double remove = 0;
    for (int i = 0; i < rounds; ++i) {
        auto start = Clock::now();
        if (!run_quietly({helper, "add-hosts-entry", "--site-id", "99999", "--hostname", "bench.local"})) return 1;
        add += ms_since(start);
        start = Clock::now();
        if (!run_quietly({helper, "remove-hosts-entry", "--site-id", "99999"})) return 1;
        remove += ms_since(start);
    }
    fmt::print("helper hosts update ({} outside lines, {} sites): add {:.3f} ms, remove {:.3f} ms (mean of {})\n",
               lines, sites, add / rounds, remove / rounds, rounds);
    return 0;
}

bench::Registration reg{"helper-hosts", "<vornek-helper program> [outside lines] [sites] [rounds]",
                        run_helper_hosts};

}  // namespace
