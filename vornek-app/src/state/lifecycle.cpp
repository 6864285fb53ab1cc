#include "vornek/app/state/lifecycle.hpp"

#include <fmt/format.h>

#include "vornek/app/state/app_state.hpp"
#include "vornek/core/log.hpp"
#include "vornek/supervisor/platform.hpp"

namespace vornek::app {

namespace {
constexpr std::string_view kTarget = "vornek_app";
// As long as the front proxy's own stop waits before it kills.
constexpr std::chrono::milliseconds kProxyGrace{3000};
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
    const auto proxy_pid_file = state.router.prefix() / "logs" / "nginx.pid";
    if (auto record = router::read_router_pid_record(state.router)) {
        if (router::pid_is_alive(state.router, record->pid, record->start_time)) {
            log::info(kTarget, "reaping a front proxy left over from an earlier run",
                      {log::field("pid", record->pid)});
            report.front_proxy_ended =
                router::kill_process_tree(state.router, record->pid, record->start_time);
        } else if (!supervisor::platform::process_exists(record->pid) &&
                   !supervisor::platform::group_members(record->pid).empty()) {
            // The master died with this program (its parent-death signal), and with the keeper
            // gone too nothing stopped the rest of its group: a worker that lives on holds 80
            // and 443 for good. Its members are judged as a service's are: same session, not
            // older than the master, running the recorded nginx.
            log::info(kTarget, "reaping what is left of a front proxy of an earlier run",
                      {log::field("pid", record->pid)});
            supervisor::reap_stale_service(proxy_pid_file, kProxyGrace);
            report.front_proxy_ended = supervisor::platform::group_members(record->pid).empty();
        }
    }
    std::error_code ec;
    std::filesystem::remove(proxy_pid_file, ec);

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
