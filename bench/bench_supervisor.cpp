// Supervisor measurements: the kill -9 reliability check (orphans: real php-cgi and nginx trees
// must not outlive their supervising process) and the start-to-ready time against a plain shell
// loop (ready).

#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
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

constexpr int kSites = 2;

std::string site_name(int i) {
    return fmt::format("orphan{}", i);
}

std::uint16_t free_port();

// Reaps every finished child of ours: the bench is a subreaper, so orphans come here.
void reap_children() {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

// One process the bench saw in a site's tree before the kill: its pid and start time, so a
// reused pid never counts.
struct Seen {
    std::uint32_t pid;
    std::uint64_t start;
};

std::string nginx_conf(const std::filesystem::path& site, std::uint16_t port) {
    auto run = site / "run";
    return fmt::format(
        "daemon off;\n{}worker_processes 1;\nerror_log \"{}/logs/nginx-error.log\";\npid "
        "\"{}/nginx-master.pid\";\n"
        "events {{ worker_connections 64; }}\n"
        "http {{\n  access_log off;\n"
        "  client_body_temp_path temp/client_body;\n  proxy_temp_path temp/proxy;\n"
        "  fastcgi_temp_path temp/fastcgi;\n  uwsgi_temp_path temp/uwsgi;\n  scgi_temp_path "
        "temp/scgi;\n"
        "  server {{\n    listen 127.0.0.1:{};\n    root \"{}\";\n"
        "    location / {{\n      fastcgi_pass unix:{}/php.sock;\n"
        "      fastcgi_param SCRIPT_FILENAME $document_root$fastcgi_script_name;\n    }}\n  "
        "}}\n}}\n",
        ::geteuid() == 0 ? "user root;\n" : "", site.string(), run.string(), port, site.string(),
        run.string());
}

// The process killed with SIGKILL in every round: it starts php-cgi with four children and
// nginx with a worker for each of two sites, says so through a marker file and waits.
int orphans_child(const std::vector<std::string>& args) {
    if (args.size() != 1) return 2;
    std::filesystem::path dir = args[0];
    Supervisor sup;
    for (int i = 0; i < kSites; ++i) {
        auto site = dir / site_name(i);
        for (const char* sub : {"run", "logs", "temp", "conf"})
            std::filesystem::create_directories(site / sub);
        auto port = free_port();
        vornek::testing::write_file(site / "conf" / "nginx.conf", nginx_conf(site, port));

        ServiceSpec php;
        php.name = fmt::format("site:{}/php-cgi", site_name(i));
        php.program = "/usr/bin/php-cgi";
        php.args = {"-b", (site / "run" / "php.sock").string()};
        php.env = {{"PHP_FCGI_CHILDREN", "4"}, {"PHP_FCGI_MAX_REQUESTS", "0"}};
        php.working_dir = site;
        php.pid_file = site / "run" / "php.pid";
        php.readiness = vornek::supervisor::readiness::UnixSocket{15s, site / "run" / "php.sock"};

        ServiceSpec nginx;
        nginx.name = fmt::format("site:{}/nginx", site_name(i));
        nginx.program = "/usr/sbin/nginx";
        nginx.args = {"-p", site.string(),
                      "-c", (site / "conf" / "nginx.conf").string(),
                      "-e", (site / "logs" / "nginx-error.log").string()};
        nginx.working_dir = site;
        nginx.pid_file = site / "run" / "nginx.pid";
        nginx.readiness = vornek::supervisor::readiness::Tcp{15s, {"127.0.0.1", port}};

        for (auto* spec : {&php, &nginx}) {
            std::size_t expected = spec == &php ? 5 : 2;
            auto started = sup.start(*spec);
            if (!started) {
                fmt::print(stderr, "start failed: {}\n", started.error().message());
                return 1;
            }
            auto pid = *sup.pid_of(spec->name);
            auto until = Clock::now() + 5s;
            while (platform::group_members(pid).size() < expected && Clock::now() < until) {
                std::this_thread::sleep_for(2ms);
            }
        }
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
    std::size_t watched = 0;
    double slowest_ms = 0;  // the longest time from the kill until every site process was gone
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
            if (Clock::now() > until || child->try_wait())
                throw std::runtime_error("the child did not start its sites");
            std::this_thread::sleep_for(5ms);
        }
        // Every process of every site's tree, as the pid files name their groups.
        std::vector<std::uint32_t> groups;
        std::vector<Seen> seen;
        for (int i = 0; i < kSites; ++i) {
            for (const char* stem : {"php", "nginx"}) {
                std::ifstream in(dir / site_name(i) / "run" / fmt::format("{}.pid", stem));
                std::string text((std::istreambuf_iterator<char>(in)),
                                 std::istreambuf_iterator<char>());
                auto record = platform::parse_pid_file(text);
                if (!record) throw std::runtime_error("a pid file is missing");
                groups.push_back(record->pid);
                for (auto member : platform::group_members(record->pid)) {
                    if (auto start = platform::process_start_time(member))
                        seen.push_back({member, *start});
                }
            }
        }
        // php-cgi with its four children and nginx with its worker, for each site.
        if (seen.size() != static_cast<std::size_t>(kSites) * 7) {
            throw std::runtime_error(
                fmt::format("expected {} site processes, found {}", kSites * 7, seen.size()));
        }
        watched += seen.size();

        // kill -9 of the supervising process, then nothing of ours reaps: whatever still runs
        // 3 s later outlived it.
        auto all_gone = [&] {
            return std::none_of(seen.begin(), seen.end(), [](const Seen& p) {
                return platform::process_exists(p.pid) && platform::process_start_time(p.pid) == p.start;
            });
        };
        const auto killed_at = Clock::now();
        ::kill(child->pid(), SIGKILL);
        (void)child->wait();
        std::optional<double> gone_ms;
        auto settle = killed_at + 3s;
        while (Clock::now() < settle) {
            reap_children();
            if (!gone_ms && all_gone()) {
                gone_ms = std::chrono::duration<double, std::milli>(Clock::now() - killed_at).count();
            }
            std::this_thread::sleep_for(5ms);
        }
        if (gone_ms) slowest_ms = std::max(slowest_ms, *gone_ms);
        reap_children();
        std::size_t survivors = 0;
        for (const auto& process : seen) {
            if (platform::process_exists(process.pid) &&
                platform::process_start_time(process.pid) == process.start) {
                ++survivors;
            }
        }
        // A process the servers started after the count above is in one of their groups.
        for (auto pgid : groups) {
            for (auto member : platform::group_members(pgid)) {
                bool counted = std::any_of(seen.begin(), seen.end(),
                                           [&](const Seen& s) { return s.pid == member; });
                if (!counted) ++survivors;
            }
        }
        orphan_count += survivors;
        // Only the groups this round started are cleaned up.
        for (auto pgid : groups) {
            if (!platform::group_members(pgid).empty())
                platform::signal_process_group(pgid, SIGKILL);
        }
        reap_children();
    }
    auto seconds = std::chrono::duration<double>(Clock::now() - started).count();
    fmt::print(
        "rounds: {}, site processes per round: {} (php-cgi with 4 children, nginx with a worker, "
        "{} sites), "
        "{:.1f} s\n",
        rounds, watched / static_cast<std::size_t>(rounds), kSites, seconds);
    fmt::print("slowest round: every site process gone {:.0f} ms after the kill\n", slowest_ms);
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
    options.args = {
        "-c",
        fmt::format("php -S 127.0.0.1:{0} -t '{1}' >/dev/null 2>&1 & "
                    "until nc -z 127.0.0.1 {0} 2>/dev/null; do sleep 0.15; done; echo ready; wait",
                    port, dir.string())};
    options.working_dir = dir;
    auto start = Clock::now();
    auto child = platform::spawn(options);
    if (!child) throw std::runtime_error(child.error().message());
    auto out = child->take_stdout();
    char c = 0;
    if (::read(out.get(), &c, 1) != 1)
        throw std::runtime_error("the shell loop ended without its port");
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
    fmt::print("runs: {}, median start-to-ready: supervisor {:.1f} ms, shell loop {:.1f} ms\n",
               runs, median(ours), median(shell));
    fmt::print("ratio: {:.3f}\n", median(ratios));
    return 0;
}

bench::Registration orphans_reg{
    "orphans", "ROUNDS  (kill -9 of a supervising process; survivors 3 s later)", orphans};
bench::Registration child_reg{"orphans-child", "DIR  (internal: the process orphans kills)",
                              orphans_child};
bench::Registration ready_reg{
    "ready", "[RUNS]  (start-to-ready against a shell loop; prints the median ratio)", ready};

}  // namespace
