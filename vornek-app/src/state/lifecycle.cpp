#include "vornek/app/state/lifecycle.hpp"

#include <fmt/format.h>

#include "vornek/app/state/app_state.hpp"
#include "vornek/core/log.hpp"

namespace vornek::app {

namespace {
constexpr std::string_view kTarget = "vornek_app";
}

LeftoverReport reap_leftovers(AppState& state) {
    LeftoverReport report;
    auto sites = state.store.list_sites();
    if (!sites) {
        log::warn(kTarget,
                  fmt::format("could not read sites at start-up: {}", sites.error().message()));
        return report;
    }
    report.sites_read = true;
    for (const auto& site : *sites) {
        auto dir = state.paths.site_dir(site.name);
        if (!dir) continue;
        for (const char* service : {"nginx", "apache", "php", "mariadb"}) {
            auto pid_file = *dir / "run" / fmt::format("{}.pid", service);
            std::error_code ec;
            if (std::filesystem::exists(pid_file, ec)) supervisor::reap_stale_service(pid_file);
        }
    }

    // The front proxy's pid file is judged by the full program path and, when recorded, the
    // start time: a reused pid or a program that merely shares the name is left alone.
    if (auto record = router::read_router_pid_record(state.router)) {
        if (router::pid_is_alive(state.router, record->pid, record->start_time)) {
            log::info(kTarget, "reaping a front proxy left over from an earlier run",
                      {log::field("pid", record->pid)});
            report.front_proxy_ended =
                router::kill_process_tree(state.router, record->pid, record->start_time);
        }
    }
    std::error_code ec;
    std::filesystem::remove(state.router.prefix() / "logs" / "nginx.pid", ec);

    auto reset = state.store.reset_stale_statuses();
    if (!reset) {
        log::warn(kTarget, fmt::format("could not reset site status: {}", reset.error().message()));
    } else {
        report.statuses_reset = *reset;
        if (*reset > 0)
            log::info(kTarget, "reset stale running status at start-up",
                      {log::field("sites", *reset)});
    }
    return report;
}

void stop_all_on_close(AppState& state) {
    router::stop_front_proxy_at_close(state.router);
    // The supervisor moves every job out of its map under the lock and stops them one by one
    // after releasing it; each stop is bounded by the service's grace period.
    state.supervisor.stop_all();
}

}  // namespace vornek::app
