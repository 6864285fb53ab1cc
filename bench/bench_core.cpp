// Start-up foundation figures: the first start (folders, the first settings write, creating and
// migrating the store) and a later start, and the throughput of the log writer.

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "registry.hpp"
#include "vornek/core/config.hpp"
#include "vornek/core/logging.hpp"
#include "vornek/core/paths.hpp"
#include "vornek/store/store.hpp"
#include "vornek/testing/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

int run_first_start(const std::vector<std::string>& args) {
    const int rounds = args.empty() ? 50 : std::stoi(args[0]);
    double first = 0;
    double later = 0;
    // The steps of engine start-up that this layer owns, in start-up order.
    auto start_once = [](const vornek::core::Paths& paths) {
        // The order matters: the folders must exist before the settings and the database are put
        // into them. A failing step skips the rest. The opened store is a temporary that is
        // destroyed when this expression ends, so the next call opens it afresh.
        return vornek::core::ensure_data_dirs(paths) &&
               vornek::core::load_or_init_global_config(paths.config_file()) &&
               vornek::store::open_store(paths.db_file());
    };
    for (int i = 0; i < rounds; ++i) {
        // A new folder for each round guarantees that the first call finds nothing, while the
        // second call finds what the first one left. Creating and removing the folder falls
        // outside both timings.
        vornek::testing::TempDir tmp("vornek-bench");
        const vornek::core::Paths paths{tmp / "data", tmp / "config", tmp / "cache"};
        auto start = Clock::now();
        if (!start_once(paths)) return 1;
        first += ms_since(start);
        start = Clock::now();
        if (!start_once(paths)) return 1;
        later += ms_since(start);
    }
    fmt::print("start-up folders+settings+store: first {:.3f} ms, later {:.3f} ms (mean of {})\n",
               first / rounds, later / rounds, rounds);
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
    // Started before the threads are, so the cost of creating them is part of the raised figure.
    const auto start = Clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // The thread number is captured by value because the loop variable changes while the
        // threads run. The references stay valid since all threads are joined before this function
        // returns.
        workers.emplace_back([&, t] {
            for (int i = 0; i < count / threads; ++i) {
                (*sink)->event(vornek::log::Level::Info, "vornek_supervisor", "child output line",
                               {vornek::log::field("service", "site:blog/nginx"),
                                vornek::log::field("n", t + i)});
            }
        });
    }
    for (auto& w : workers) w.join();
    // Taken once every event call has returned; the later reading adds the time the flush needs.
    const double raised = ms_since(start);
    (*sink)->flush();
    const double written = ms_since(start);
    // Integer division drops a remainder: 10 events on 4 threads send 2 each, 8 in all, and the
    // figures must be divided by that number.
    const int sent = (count / threads) * threads;
    // The time per event is wall time over all threads together: 40 ms for 200000 events is 200
    // ns, whatever the number of threads.
    fmt::print(
        "log: {} events on {} threads raised in {:.1f} ms ({:.0f} ns/event), on disk after {:.1f} "
        "ms; "
        "{} dropped\n",
        sent, threads, raised, raised * 1e6 / sent, written, (*sink)->dropped());
    // Filtered-out events (DEBUG under "info") are what a busy child costs by default.
    const auto filtered_start = Clock::now();
    // Runs on this thread alone and for the full count, hence the division by count and not by
    // sent.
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
