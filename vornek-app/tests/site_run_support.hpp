#pragma once

// What the real-site tests share: a program run with optional standard input, statements run as
// the database's root against a site's own database, and the WP-CLI stand-in with WordPress's
// archives in its cache, so that site creation installs Debian's WordPress offline.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "vornek/app/commands/records.hpp"

#include "vornek/app/ops/runtimes.hpp"
#include "vornek/app/state/app_state.hpp"
#include "vornek/services/specs.hpp"
#include "vornek/store/store.hpp"
#include "vornek/supervisor/platform.hpp"
#include "vornek/testing/scoped_env.hpp"
#include "vornek/testing/temp_dir.hpp"
#include "vornek/testing/wp_fixtures.hpp"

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

/// Installs the WP-CLI stand-in as WP-CLI 2.12.0 among data_dir's runtimes and points WP-CLI's
/// cache at cache_dir, seeded with the shared WordPress archives; returns the phar's path.
inline std::filesystem::path install_wp_cli_standin(const std::filesystem::path& data_dir,
                                                    const std::filesystem::path& cache_dir,
                                                    vornek::testing::ScopedEnv& env) {
    namespace fs = std::filesystem;
    const fs::path phar_dir = data_dir / "runtimes" / "wp-cli" / "2.12.0";
    fs::create_directories(phar_dir);
    const fs::path phar = phar_dir / "wp-cli.phar";
    fs::copy_file(vornek::testing::wp_cli_standin(), phar);
    vornek::testing::write_file(phar_dir / ".complete", "");
    env.set("WP_CLI_CACHE_DIR", cache_dir.string());
    vornek::testing::seed_wp_cli_cache(cache_dir / "core",
                                       vornek::testing::shared_wordpress_archives());
    return phar;
}

/// The creation options of a test's WordPress site named name, on PHP 8.2 with Debian's
/// WordPress.
inline vornek::app::CreateSiteOpts wordpress_site_opts(const std::string& name) {
    vornek::app::CreateSiteOpts opts;
    opts.name = name;
    opts.php_version = "8.2.0";
    opts.wp_version = vornek::testing::debian_wordpress_version();
    opts.title = name;
    opts.admin_user = "admin";
    opts.admin_password = "a long test password";
    opts.admin_email = "admin@example.com";
    return opts;
}

}  // namespace site_run
