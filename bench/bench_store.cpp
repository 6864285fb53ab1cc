// Store figures: opening a new database (create and migrate), reopening it, the site queries
// with many sites and the free-port search.

#include <fmt/format.h>

#include <chrono>

#include "registry.hpp"
#include "vornek/store/store.hpp"
#include "vornek/testing/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

int run_store_sites(const std::vector<std::string>& args) {
    // A count that is not a number makes std::stoi throw; main catches that, prints the message
    // and returns 1.
    const int count = args.empty() ? 500 : std::stoi(args[0]);
    vornek::testing::TempDir tmp("vornek-bench");
    const auto file = tmp / "vornek.sqlite3";

    auto start = Clock::now();
    auto store = vornek::store::open_store(file);
    if (!store) {
        fmt::print(stderr, "{}\n", store.error().message());
        return 1;
    }
    fmt::print("store: create and migrate {:.2f} ms\n", ms_since(start));

    start = Clock::now();
    // Both searches start from the same base port on every pass, so their cost is measured while
    // the table fills up. The average taken after the loop covers the searches, the name
    // formatting and the insert together.
    for (int i = 0; i < count; ++i) {
        auto http = store->find_free_http_port(10000);
        // A failed http search is copied into https, so the one check below catches either failure
        // and *http is never read without a value.
        auto https = http ? store->find_free_https_port(20000, *http) : http;
        if (!http || !https) {
            fmt::print(stderr, "port search failed at site {}\n", i);
            return 1;
        }
        // The index keeps names distinct: i = 7 gives site7, site7.local, /s/site7 and wp_site7.
        // The lookup loop further down rebuilds the same domains, so the two formats must stay in
        // step.
        const std::string name = fmt::format("site{}", i);
        vornek::store::NewSite site{name,    name + ".local", "/s/" + name, "8.5.5",
                                    "nginx", "mariadb",       "11.8.8",     "wp_" + name,
                                    *http,   *https,          false};
        if (!store->insert_site(site)) return 1;
    }
    const double created = ms_since(start);
    fmt::print(
        "store: {} sites allocated (two port searches each) and inserted, {:.3f} ms per site\n",
        count, created / count);

    start = Clock::now();
    auto port = store->find_free_http_port(10000);
    // A failed search does not end the run here; it shows up as port 0.
    fmt::print("store: http port search past {} sites found {} in {:.3f} ms\n", count,
               port.value_or(0), ms_since(start));

    start = Clock::now();
    constexpr int kLists = 100;
    for (int i = 0; i < kLists; ++i) {
        if (!store->list_sites()) return 1;
    }
    fmt::print("store: list_sites of {} sites {:.3f} ms\n", count, ms_since(start) / kLists);

    start = Clock::now();
    for (int i = 0; i < count; ++i) {
        if (!store->get_site_by_domain(fmt::format("site{}.local", i))) return 1;
    }
    // Milliseconds times 1000 over the number of lookups: 10 ms for 500 sites prints 20.0 us.
    fmt::print("store: get_site_by_domain {:.1f} us\n", ms_since(start) * 1000 / count);

    start = Clock::now();
    if (!store->reset_stale_statuses()) return 1;
    fmt::print("store: reset_stale_statuses {:.3f} ms\n", ms_since(start));

    // Done before the clock restarts, so creating the second database stays out of the reopen
    // figure.
    store = vornek::store::Store::open(tmp / "other.sqlite3");  // closes the first connection
    start = Clock::now();
    auto reopened = vornek::store::open_store(file);
    if (!reopened) return 1;
    fmt::print("store: reopen of a migrated database {:.2f} ms\n", ms_since(start));
    return 0;
}

bench::Registration store_sites{"store-sites", "[count]", run_store_sites};

}  // namespace
