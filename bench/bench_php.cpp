// php-parallel: eight requests at once to a PHP page that takes 200 ms, through the site's
// nginx in front of PHP's built-in server (the form every Linux site runs), against the same
// eight one after another. Each round times both; the last line is the median ratio of wall
// times, parallel / serial. One request at a time would give 1.0; four workers about 0.25.

#include "bench_site.hpp"
#include "registry.hpp"

#include "vornek/services/configs.hpp"
#include "vornek/services/site_services.hpp"
#include "vornek/services/specs.hpp"
#include "vornek/supervisor/supervisor.hpp"
#include "vornek/testing/seeded_runtimes.hpp"
#include "vornek/testing/temp_dir.hpp"

#include <fmt/format.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace services = vornek::services;
using Clock = std::chrono::steady_clock;

constexpr int kRequests = 8;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

/// One request for the slow page; throws unless it answers 200 with the page's text.
void fetch(std::uint16_t port) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(30, 0);
    auto res = client.Get("/slow.php");
    if (!res || res->status != 200 || res->body != "slept") {
        throw std::runtime_error(res ? fmt::format("the page answered {}: {}", res->status, res->body)
                                     : "the page did not answer");
    }
}

int run_php_parallel(const std::vector<std::string>& args) {
    const int rounds = args.empty() ? 5 : std::stoi(args[0]);
    vornek::testing::TempDir data("vornek-bench-php");
    auto seeded = vornek::testing::seed_debian_runtimes(data / "runtimes");
    auto runtimes = services::locate_db_binaries(seeded.php_dir, seeded.mariadb_dir, "mariadb", seeded.nginx_dir);

    auto config = bench::bench_site_config(data.path(), false);

    vornek::supervisor::Supervisor supervisor;
    if (auto r = services::start_site_services(config, supervisor, runtimes); !r) {
        throw std::runtime_error(r.error().message());
    }
    vornek::testing::write_file(config.site_dir / "app" / "slow.php", "<?php usleep(200000); echo 'slept';\n");
    fetch(config.http_port);  // the first request warms PHP up; not measured

    std::vector<double> ratios;
    for (int round = 0; round < rounds; ++round) {
        auto t0 = Clock::now();
        for (int i = 0; i < kRequests; ++i) fetch(config.http_port);
        const double serial = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();

        std::atomic<int> failed{0};
        std::vector<std::thread> threads;
        t0 = Clock::now();
        for (int i = 0; i < kRequests; ++i) {
            threads.emplace_back([&] {
                try {
                    fetch(config.http_port);
                } catch (const std::exception&) {
                    ++failed;
                }
            });
        }
        for (auto& t : threads) t.join();
        const double parallel = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (failed.load() != 0) throw std::runtime_error("a parallel request failed");
        ratios.push_back(parallel / serial);
        fmt::print("round {}: serial {:.0f} ms, parallel {:.0f} ms, ratio {:.3f}\n", round + 1, serial, parallel,
                   parallel / serial);
    }
    services::stop_site_services(config, supervisor);
    fmt::print("{:.3f}\n", median(ratios));
    return 0;
}

bench::Registration reg{"php-parallel", "[rounds=5]", run_php_parallel};

}  // namespace
