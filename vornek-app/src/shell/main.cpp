// vornek-app: builds the engine, takes the single-instance lock, cleans up after an earlier run
// and runs the window until it has closed.

#include <fmt/format.h>

#include <cstdio>

#include "vornek/app/ops/intent.hpp"
#include "vornek/app/state/app_state.hpp"
#include "vornek/app/state/instance_lock.hpp"
#include "vornek/app/state/lifecycle.hpp"
#include "vornek/core/log.hpp"
#include "vornek/core/logging.hpp"
#include "window.hpp"

int main(int argc, char** argv) {
    using namespace vornek;
    auto state = app::open_engine();
    if (!state) {
        std::fprintf(stderr, "failed to initialize Vornek: %s\n", state.error().message.c_str());
        return 101;
    }
    std::optional<log::LogGuard> log_guard;
    if (auto guard = log::init_logging((*state)->paths.logs_dir())) log_guard = std::move(*guard);

    auto lock = app::acquire_instance_lock((*state)->paths.data_dir);
    if (!lock) {
        auto message = lock.error().message();
        log::error("vornek_app", message);
        std::fprintf(stderr, "%s\n", message.c_str());
        return 1;
    }
    log::info("vornek_app", "Vornek starting",
              {log::field("data", (*state)->paths.data_dir.string())});
    app::reap_leftovers(**state);
    // With the leftover servers gone, operations an earlier run did not finish are put back in
    // order before the first command can reach their sites.
    app::ops::recover_interrupted_operations(**state);

    int code = app::shell::run_window(*state, argc, argv);
    app::release_instance_lock(*lock);
    log_guard.reset();
    return code;
}
