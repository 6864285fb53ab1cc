// site-start: how long start_site_services takes to bring a seeded site (database already
// initialised) to all three services ready, against a plain shell script that starts the same
// three programs with the same arguments and polls their ports with the same 150 ms retry step
// as our readiness probe. Runs alternate; the last line is the median ratio ours / script. A
// second script that polls every 10 ms is timed too and printed for information: it shows what
// the fixed retry step costs.

#include "bench_site.hpp"
#include "registry.hpp"

#include "vornek/services/configs.hpp"
#include "vornek/services/site_services.hpp"
#include "vornek/services/specs.hpp"
#include "vornek/supervisor/platform.hpp"
#include "vornek/supervisor/supervisor.hpp"
#include "vornek/testing/seeded_runtimes.hpp"
#include "vornek/testing/temp_dir.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <variant>

#include <signal.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace services = vornek::services;
namespace platform = vornek::supervisor::platform;
using Clock = std::chrono::steady_clock;

std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

/// The script: each program started in the background with the spec's environment, in the
/// spec's folder, and its port polled before the next one starts, as the supervisor does.
std::string start_script(const std::vector<vornek::supervisor::ServiceSpec>& specs, const char* step) {
    std::string s = fmt::format(
        "#!/bin/bash\nset -e\nwait_port() {{ until (exec 3<>/dev/tcp/127.0.0.1/$1) 2>/dev/null; do sleep {}; done; }}\n",
        step);
    for (const auto& spec : specs) {
        // A socket left by the previous round must not count as this round's.
        if (const auto* unix_socket = std::get_if<vornek::supervisor::readiness::UnixSocket>(&*spec.readiness)) {
            s += fmt::format("rm -f {}\n", shell_quote(unix_socket->path.string()));
        }
        // The subshell execs the program, so $! is the program itself and the kill below ends it.
        std::string line = "(cd " + shell_quote(spec.working_dir.string()) + " && exec env";
        for (const auto& [k, v] : spec.env) line += " " + shell_quote(k + "=" + v);
        line += " " + shell_quote(spec.program.string());
        for (const auto& a : spec.args) line += " " + shell_quote(a);
        line += " </dev/null >/dev/null 2>&1) &\n";
        s += line;
        s += "echo $! >> \"$PIDS\"\n";
        if (const auto* unix_socket = std::get_if<vornek::supervisor::readiness::UnixSocket>(&*spec.readiness)) {
            // A shell cannot connect to a unix socket; the socket file appears once php-cgi binds it.
            s += fmt::format("until [ -S {} ]; do sleep {}; done\n", shell_quote(unix_socket->path.string()), step);
        } else {
            s += fmt::format("wait_port {}\n",
                             std::get<vornek::supervisor::readiness::Tcp>(*spec.readiness).address.port);
        }
    }
    return s;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void kill_listed(const fs::path& pid_list) {
    std::string text = vornek::testing::read_file(pid_list);
    std::vector<pid_t> pids;
    std::size_t at = 0;
    while (at < text.size()) {
        auto end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        if (end > at) pids.push_back(static_cast<pid_t>(std::stol(text.substr(at, end - at))));
        at = end + 1;
    }
    // Reverse start order, like the site stop: web server, PHP, then the database.
    for (auto it = pids.rbegin(); it != pids.rend(); ++it) {
        ::kill(*it, SIGTERM);
        for (int i = 0; i < 1000 && platform::process_exists(static_cast<std::uint32_t>(*it)); ++i) ::usleep(10000);
    }
    fs::remove(pid_list);
}

int run_site_start(const std::vector<std::string>& args) {
    int rounds = args.empty() ? 10 : std::stoi(args[0]);
    vornek::testing::TempDir data("vornek-bench-site");
    auto seeded = vornek::testing::seed_debian_runtimes(data / "runtimes");
    auto runtimes = services::locate_db_binaries(seeded.php_dir, seeded.mariadb_dir, "mariadb", seeded.nginx_dir);
    runtimes.php_cgi = seeded.php_dir / "php-cgi";

    auto config = bench::bench_site_config(data.path(), true);

    vornek::supervisor::Supervisor supervisor;
    // The first start initialises the data folder and gives root its password; not measured.
    if (auto r = services::start_site_services(config, supervisor, runtimes); !r) {
        throw std::runtime_error(r.error().message());
    }
    services::stop_site_services(config, supervisor);

    auto script = data / "start.sh";
    auto fast_script = data / "start-10ms.sh";
    vornek::testing::write_file(script, start_script(services::service_specs(config, runtimes), "0.15"));
    vornek::testing::write_file(fast_script, start_script(services::service_specs(config, runtimes), "0.01"));
    auto pid_list = data / "script.pids";

    auto run_script = [&](const fs::path& which) {
        platform::SpawnOptions sh;
        sh.program = "/bin/bash";
        sh.args = {which.string()};
        sh.env = {{"PIDS", pid_list.string()}};
        sh.new_session = false;
        sh.die_with_parent = false;
        auto t1 = Clock::now();
        auto out = platform::run(sh, std::chrono::seconds(60));
        double b = std::chrono::duration<double, std::milli>(Clock::now() - t1).count();
        if (!out || !out->status.success()) throw std::runtime_error("the start script failed");
        kill_listed(pid_list);
        return b;
    };

    std::vector<double> ours, theirs, fast, ratios;
    for (int i = 0; i < rounds; ++i) {
        auto t0 = Clock::now();
        if (auto r = services::start_site_services(config, supervisor, runtimes); !r) {
            throw std::runtime_error(r.error().message());
        }
        double a = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        auto t_stop = Clock::now();
        services::stop_site_services(config, supervisor);
        double stop_ms = std::chrono::duration<double, std::milli>(Clock::now() - t_stop).count();

        double b = run_script(script);
        double c = run_script(fast_script);

        ours.push_back(a);
        theirs.push_back(b);
        fast.push_back(c);
        ratios.push_back(a / b);
        fmt::print("round {}: ours {:.1f} ms, script {:.1f} ms, ratio {:.3f} (10 ms script {:.1f} ms, our stop {:.0f} ms)\n",
                   i + 1, a, b, a / b, c, stop_ms);
    }
    // Where our time goes: the configuration files, then each supervised start on its own.
    {
        auto t = Clock::now();
        auto ms = [&] {
            auto now = Clock::now();
            double d = std::chrono::duration<double, std::milli>(now - t).count();
            t = now;
            return d;
        };
        if (auto r = services::write_site_configs(config, runtimes); !r) throw std::runtime_error(r.error().message());
        std::string line = fmt::format("breakdown: configs {:.1f} ms", ms());
        for (auto& spec : services::service_specs(config, runtimes)) {
            std::string name = spec.name;
            if (auto r = supervisor.start(std::move(spec)); !r) throw std::runtime_error(r.error().message());
            line += fmt::format(", {} {:.1f} ms", name, ms());
        }
        fmt::print("{}\n", line);
        services::stop_site_services(config, supervisor);
    }
    fmt::print("median: ours {:.1f} ms, script {:.1f} ms; 10 ms script {:.1f} ms (ratio {:.3f})\n", median(ours),
               median(theirs), median(fast), median(ours) / median(fast));
    fmt::print("{:.3f}\n", median(ratios));
    return 0;
}

bench::Registration reg{"site-start", "[rounds=10]", run_site_start};

}  // namespace
