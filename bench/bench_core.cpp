// Start-up foundation figures: resolving and making the folders plus the first settings write,
// and the throughput of the log writer.

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "registry.hpp"
#include "vornek/core/config.hpp"
#include "vornek/core/logging.hpp"
#include "vornek/core/paths.hpp"
#include "vornek/testing/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

int run_first_start(const std::vector<std::string>& args) {
    const int rounds = args.empty() ? 50 : std::stoi(args[0]);
    double total = 0;
    for (int i = 0; i < rounds; ++i) {
        vornek::testing::TempDir tmp("vornek-bench");
        const vornek::core::Paths paths{tmp / "data", tmp / "config", tmp / "cache"};
        const auto start = Clock::now();
        if (!vornek::core::ensure_data_dirs(paths)) return 1;
        if (!vornek::core::load_or_init_global_config(paths.config_file())) return 1;
        total += ms_since(start);
    }
    fmt::print("first-start folders+settings: {:.3f} ms mean over {} rounds\n", total / rounds,
               rounds);
    return 0;
}

int run_log_events(const std::vector<std::string>& args) {
    const int count = args.size() > 0 ? std::stoi(args[0]) : 200000;
    const int threads = args.size() > 1 ? std::stoi(args[1]) : 4;
    vornek::testing::TempDir tmp("vornek-bench");
    auto sink = vornek::log::Sink::open(tmp.path());
    if (!sink) {
        fmt::print(stderr, "{}\n", sink.error().message());
        return 1;
    }
    const auto start = Clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < count / threads; ++i) {
                (*sink)->event(vornek::log::Level::Info, "vornek_supervisor", "child output line",
                               {vornek::log::field("service", "site:blog/nginx"),
                                vornek::log::field("n", t + i)});
            }
        });
    }
    for (auto& w : workers) w.join();
    const double raised = ms_since(start);
    (*sink)->flush();
    const double written = ms_since(start);
    const int sent = (count / threads) * threads;
    fmt::print(
        "log: {} events on {} threads raised in {:.1f} ms ({:.0f} ns/event), on disk after {:.1f} "
        "ms; "
        "{} dropped\n",
        sent, threads, raised, raised * 1e6 / sent, written, (*sink)->dropped());
    // Filtered-out events (DEBUG under "info") are what a busy child costs by default.
    const auto filtered_start = Clock::now();
    for (int i = 0; i < count; ++i) {
        (*sink)->event(vornek::log::Level::Debug, "vornek_supervisor", "child output line",
                       {vornek::log::field("service", "x")});
    }
    fmt::print("log: filtered-out event {:.0f} ns\n", ms_since(filtered_start) * 1e6 / count);
    return 0;
}

bench::Registration first_start{"core-first-start", "[rounds]", run_first_start};
bench::Registration log_events{"log-events", "[count] [threads]", run_log_events};

}  // namespace
