#pragma once

// What the program does around its window: the clean-up of what an earlier run left behind,
// and the close sequence that stops the front proxy and every service before the window goes.

#include <chrono>
#include <cstdint>
#include <memory>

namespace vornek::app {

struct AppState;

/// What the start-up clean-up did, for the log and for tests.
struct LeftoverReport {
    bool sites_read = false;          ///< false: the store failed and nothing else was done
    std::int64_t statuses_reset = 0;  ///< sites whose stale status went back to "stopped"
    bool front_proxy_ended = false;   ///< a front proxy of an earlier run was ended
};

/// Reaps each site's leftover service pid files (nginx, apache, php, mariadb), ends a front
/// proxy of an earlier run whose program path and start time match, removes its pid file
/// whatever it held, and resets stale statuses; reports through log events only.
LeftoverReport reap_leftovers(AppState& state);

/// Stops the front proxy, then every supervised service one after another; never fails.
void stop_all_on_close(AppState& state);

}  // namespace vornek::app
