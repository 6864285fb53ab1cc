#pragma once

// What the real-site tests share for running a program and a site's SQL: a program run with
// optional standard input, and statements run as the database's root against a site's own
// database.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "vornek/app/ops/runtimes.hpp"
#include "vornek/app/state/app_state.hpp"
#include "vornek/services/specs.hpp"
#include "vornek/store/store.hpp"
#include "vornek/supervisor/platform.hpp"

namespace site_run {

/// Runs program with stdin_bytes as its input (none when empty) and returns what it printed;
/// a program that could not be run within the limit fails the test and answers an empty run.
inline vornek::supervisor::platform::RunOutput run_program(
    const std::string& program, std::vector<std::string> args, std::string stdin_bytes = {},
    std::chrono::seconds limit = std::chrono::seconds(120)) {
    namespace platform = vornek::supervisor::platform;
    platform::SpawnOptions options;
    options.program = program;
    options.args = std::move(args);
    if (!stdin_bytes.empty()) {
        options.stdin_mode = platform::StdinMode::Bytes;
        options.stdin_bytes = std::move(stdin_bytes);
    }
    auto ran = platform::run(options, limit);
    EXPECT_TRUE(ran.has_value()) << program;
    return ran ? *ran : platform::RunOutput{};
}

/// Runs statements as root in the site's own database and returns the rows, one a line with
/// tab-separated columns; a failed run fails the test.
inline std::string site_sql(const vornek::app::AppState& state, const vornek::store::Site& site,
                            const std::string& statements) {
    auto config = vornek::app::ops::site_service_config(state, site);
    auto runtimes = vornek::app::ops::resolve_site_runtimes(state, site);
    std::vector<std::string> args = {"--user=root", "--batch", "--skip-column-names",
                                     site.db_name};
    vornek::services::db_client_args(config, args);
    auto out = run_program(runtimes.db_client.string(), args, statements);
    EXPECT_TRUE(out.status.success()) << out.stderr_bytes;
    return out.stdout_bytes;
}

}  // namespace site_run
