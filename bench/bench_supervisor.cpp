// Supervisor measurements: the kill -9 reliability check (orphans) and the start-to-ready time
// against a plain shell loop (ready).

#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "registry.hpp"
#include "vornek/supervisor/platform.hpp"
#include "vornek/supervisor/supervisor.hpp"
#include "vornek/testing/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace platform = vornek::supervisor::platform;
using vornek::supervisor::ServiceSpec;
using vornek::supervisor::Supervisor;

constexpr int kTrees = 5;
constexpr const char* kSleepTree = "sleep 600 & exec sleep 600";

std::string site_name(int i) { return fmt::format("orphan{}", i); }

// Reaps every finished child of ours: the bench is a subreaper, so orphans come here.
void reap_children() {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

bool group_alive(std::uint32_t pgid) {
    return ::kill(-static_cast<pid_t>(pgid), 0) == 0 || !platform::group_members(pgid).empty();
}

// The process killed with SIGKILL in every round: it starts five supervised sleep trees with pid
// files, says so through a marker file and waits to be killed.
int orphans_child(const std::vector<std::string>& args) {
    if (args.size() != 1) return 2;
    std::filesystem::path dir = args[0];
    Supervisor sup;
    for (int i = 0; i < kTrees; ++i) {
        ServiceSpec spec;
        spec.name = fmt::format("site:{}/php-cgi", site_name(i));
        spec.program = "/bin/sh";
        spec.args = {"-c", kSleepTree};
        spec.working_dir = dir;
        spec.pid_file = dir / site_name(i) / "run" / "php.pid";
        auto started = sup.start(spec);
        if (!started) {
            fmt::print(stderr, "start failed: {}\n", started.error().message());
            return 1;
        }
        auto pid = *sup.pid_of(spec.name);
        auto until = Clock::now() + 5s;
        while (platform::group_members(pid).size() < 2 && Clock::now() < until) std::this_thread::sleep_for(2ms);
    }
    (void)platform::write_file_atomic(dir / "ready", "ready\n");
    for (;;) ::pause();
}

int orphans(const std::vector<std::string>& args) {
    int rounds = args.empty() ? 20 : std::atoi(args[0].c_str());
    if (rounds <= 0) {
        fmt::print(stderr, "usage: vornek-bench orphans ROUNDS\n");
        return 2;
    }
    // As subreaper the bench collects whatever its killed child leaves, so a zombie never looks
    // like a survivor, whatever the machine's init does.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    auto self = std::filesystem::read_symlink("/proc/self/exe");
    std::size_t orphan_count = 0;
    auto started = Clock::now();
    for (int round = 0; round < rounds; ++round) {
        vornek::testing::TempDir dir("vornek-orphans");
        platform::SpawnOptions options;
        options.program = self;
        options.args = {"orphans-child", dir.path().string()};
        options.stdout_mode = platform::OutputMode::Inherit;
        options.stderr_mode = platform::OutputMode::Inherit;
        auto child = platform::spawn(options);
        if (!child) throw std::runtime_error(child.error().message());
        auto until = Clock::now() + 30s;
        while (!std::filesystem::exists(dir / "ready")) {
            if (Clock::now() > until || child->try_wait()) throw std::runtime_error("the child did not start its trees");
            std::this_thread::sleep_for(5ms);
        }
        std::vector<std::uint32_t> groups;
        for (int i = 0; i < kTrees; ++i) {
            std::ifstream in(dir / site_name(i) / "run" / "php.pid");
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            auto record = platform::parse_pid_file(text);
            if (!record) throw std::runtime_error("a pid file is missing");
            groups.push_back(record->pid);
        }

        // kill -9 of the supervising process: its trees are left to the next run.
        ::kill(child->pid(), SIGKILL);
        (void)child->wait();
        // The leaders die with it (PR_SET_PDEATHSIG); what they started lives on in their groups,
        // as after a crash of Vornek. The reap below starts once that state is reached.
        auto settle = Clock::now() + 5s;
        while (Clock::now() < settle &&
               std::any_of(groups.begin(), groups.end(), [](auto pid) { return platform::process_exists(pid); })) {
            reap_children();
            std::this_thread::sleep_for(2ms);
        }

        Supervisor fresh;
        for (int i = 0; i < kTrees; ++i) {
            vornek::supervisor::stop_site_services(fresh, site_name(i), dir / site_name(i));
        }
        reap_children();
        for (auto pgid : groups) {
            // Killed members may take a moment to be collected; a survivor stays.
            auto settle = Clock::now() + 1s;
            while (group_alive(pgid) && Clock::now() < settle) {
                reap_children();
                std::this_thread::sleep_for(5ms);
            }
            auto left = platform::group_members(pgid);
            if (!left.empty() || ::kill(-static_cast<pid_t>(pgid), 0) == 0) {
                orphan_count += std::max<std::size_t>(left.size(), 1);
                ::kill(-static_cast<pid_t>(pgid), SIGKILL);
            }
        }
        reap_children();
    }
    auto seconds = std::chrono::duration<double>(Clock::now() - started).count();
    fmt::print("rounds: {}, trees per round: {}, {:.1f} s\n", rounds, kTrees, seconds);
    fmt::print("orphans: {}\n", orphan_count);
    return orphan_count == 0 ? 0 : 1;
}

std::uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    auto n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Supervisor::start of `php -S` with its TCP readiness rule, until it returns ready.
double time_supervisor(const std::filesystem::path& dir) {
    auto port = free_port();
    Supervisor sup;
    ServiceSpec spec;
    spec.name = "site:bench/php-cgi";
    spec.program = "php";
    spec.args = {"-S", fmt::format("127.0.0.1:{}", port), "-t", dir.string()};
    spec.working_dir = dir;
    spec.pid_file = dir / "run" / "php.pid";
    spec.readiness = vornek::supervisor::readiness::Tcp{15s, {"127.0.0.1", port}};
    auto start = Clock::now();
    auto ready = sup.start(spec);
    double took = ms_since(start);
    if (!ready) throw std::runtime_error(ready.error().message());
    (void)sup.stop(spec.name);
    return took;
}

// The same program started by a shell that polls its port with the same 150 ms step.
double time_shell_loop(const std::filesystem::path& dir) {
    auto port = free_port();
    platform::SpawnOptions options;
    options.program = "/bin/sh";
    options.args = {"-c", fmt::format("php -S 127.0.0.1:{0} -t '{1}' >/dev/null 2>&1 & "
                                      "until nc -z 127.0.0.1 {0} 2>/dev/null; do sleep 0.15; done; echo ready; wait",
                                      port, dir.string())};
    options.working_dir = dir;
    auto start = Clock::now();
    auto child = platform::spawn(options);
    if (!child) throw std::runtime_error(child.error().message());
    auto out = child->take_stdout();
    char c = 0;
    if (::read(out.get(), &c, 1) != 1) throw std::runtime_error("the shell loop ended without its port");
    double took = ms_since(start);
    (void)child->terminate(3s);
    return took;
}

int ready(const std::vector<std::string>& args) {
    int runs = args.empty() ? 15 : std::atoi(args[0].c_str());
    if (runs <= 0) {
        fmt::print(stderr, "usage: vornek-bench ready [RUNS]\n");
        return 2;
    }
    vornek::testing::TempDir dir("vornek-ready");
    std::vector<double> ours, shell, ratios;
    for (int i = 0; i < runs; ++i) {
        // Alternate which goes first so neither always meets a warm cache.
        double a, b;
        if (i % 2 == 0) {
            a = time_supervisor(dir.path());
            b = time_shell_loop(dir.path());
        } else {
            b = time_shell_loop(dir.path());
            a = time_supervisor(dir.path());
        }
        ours.push_back(a);
        shell.push_back(b);
        ratios.push_back(a / b);
    }
    fmt::print("runs: {}, median start-to-ready: supervisor {:.1f} ms, shell loop {:.1f} ms\n", runs, median(ours),
               median(shell));
    fmt::print("ratio: {:.3f}\n", median(ratios));
    return 0;
}

bench::Registration orphans_reg{"orphans", "ROUNDS  (kill -9 of a supervising process, then reap)", orphans};
bench::Registration child_reg{"orphans-child", "DIR  (internal: the process orphans kills)", orphans_child};
bench::Registration ready_reg{"ready", "[RUNS]  (start-to-ready against a shell loop; prints the median ratio)",
                              ready};

}  // namespace
