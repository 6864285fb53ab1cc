#include "vornek/app/ops/wp_version.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "vornek/app/ops/lifecycle.hpp"
#include "vornek/app/ops/runtimes.hpp"
#include "vornek/app/ops/site_views.hpp"
#include "vornek/app/ops/tools.hpp"
#include "vornek/app/ops/wordpress.hpp"
#include "vornek/app/state/app_state.hpp"
#include "vornek/app/state/progress.hpp"
#include "vornek/provision/install.hpp"
#include "vornek/provision/wordpress.hpp"
#include "vornek/runtime/install.hpp"

namespace vornek::app::ops {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kWpCliVersion = "2.12.0";

using provision::ProvisionError;
using provision::WpStep;

std::string trim_copy(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return std::string(s);
}

ProvisionError step_failure(WpStep step, const provision::RunFailure& f) {
    return ProvisionError::wp_cli(step, f.code, f.output);
}

std::expected<void, ProvisionError> run_step(const provision::WpCli& cli, const fs::path& app,
                                             const std::vector<std::string>& args, WpStep step) {
    auto ran = provision::wp_cli_run_step(cli, provision::wp_cli_base_args(cli, app, args));
    if (!ran) return std::unexpected(step_failure(step, ran.error()));
    return {};
}

std::expected<std::vector<std::string>, ProvisionError> listed_names(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    return names;
}

// The core change through WP-CLI: the archive unpacked (or WP-CLI's own update), the database
// migrated, the archive's default themes refreshed and automatic updates turned off.
std::expected<void, ProvisionError> change_by_wp_cli(const provision::WpCli& cli,
                                                     const provision::WpInstall& install,
                                                     const std::string& site_name,
                                                     const std::string& v,
                                                     std::vector<fs::path>& kept_links) {
    const fs::path& app = install.path;
    if (cli.wp_archive) {
        auto unpacked = provision::unpack_wordpress_over(*cli.wp_archive, app);
        if (!unpacked) return std::unexpected(unpacked.error());
        kept_links = std::move(*unpacked);
    } else if (auto updated =
                   run_step(cli, app, {"core", "update", fmt::format("--version={}", v), "--force"},
                            WpStep::Download);
               !updated) {
        return updated;
    }
    if (auto migrated = run_step(cli, app, {"core", "update-db"}, WpStep::CoreInstall); !migrated)
        return migrated;
    if (cli.wp_archive) {
        const fs::path staging = cli.downloads_dir / fmt::format("themes-{}-{}", site_name, v);
        std::error_code ec;
        fs::remove_all(staging, ec);
        if (auto unpacked = provision::unpack_wordpress(*cli.wp_archive, staging); !unpacked) {
            fs::remove_all(staging, ec);
            return unpacked;
        }
        // The unpacking over the site has written the archive's themes already, leaving out
        // whatever lies on a link; the archive's theme names decide which theme is switched on.
        auto names = listed_names(staging / "wp-content" / "themes");
        fs::remove_all(staging, ec);
        if (!names) return std::unexpected(names.error());
        if (!names->empty()) {
            std::string active;
            auto listed = provision::wp_cli_run(
                cli,
                provision::wp_cli_base_args(cli, app,
                                            {"theme", "list", "--status=active", "--field=name"}));
            if (listed) {
                std::string_view rest = *listed;
                while (!rest.empty() && active.empty()) {
                    const auto nl = rest.find('\n');
                    active = trim_copy(rest.substr(0, nl));
                    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
                }
            }
            if (auto theme = default_theme_choice(active, *names)) {
                if (auto on =
                        run_step(cli, app, {"theme", "activate", *theme}, WpStep::CoreInstall);
                    !on)
                    return on;
            }
        }
    }
    return provision::wp_disable_auto_updates(cli, install);
}

}  // namespace

std::string core_overwrite_warning(std::string_view version) {
    return fmt::format(
        "WordPress {} was unpacked over the site, so the default themes and bundled plugins it "
        "ships are back "
        "as released: changes made to their files are gone",
        version);
}

std::optional<std::string> default_theme_choice(std::string_view active,
                                                const std::vector<std::string>& names) {
    if (names.empty()) return std::nullopt;
    const bool present = std::find(names.begin(), names.end(), active) != names.end();
    if (!active.empty() && !(active.starts_with("twenty") && !present)) return std::nullopt;
    return *std::max_element(names.begin(), names.end());
}

std::string render_upgrade_script(const fs::path& app_dir) {
    return fmt::format(
        "<?php\n"
        "// Generated by Vornek \xE2\x80\x94 migrates the database after a core version change.\n"
        "define('WP_INSTALLING', true);\n"
        "require '{}/wp-load.php';\n"
        "require ABSPATH . 'wp-admin/includes/upgrade.php';\n"
        "wp_upgrade();\n"
        "echo \"upgraded\";\n",
        php_quote(app_dir.generic_string()));
}

std::expected<void, ProvisionError> upgrade_by_script(const provision::WpCli& cli,
                                                      const fs::path& app_dir,
                                                      const fs::path& script_dir) {
    // The script runs wp_upgrade() for whoever requests it while it exists, so it is never
    // written where the web server serves files, and it goes whatever the run did.
    const fs::path script = script_dir / "vornek-upgrade.php";
    std::error_code ec;
    fs::remove(script, ec);
    if (auto written = write_private_file(script, render_upgrade_script(app_dir)); !written) {
        fs::remove(script, ec);
        return std::unexpected(ProvisionError::other(written.error().detail));
    }
    auto ran = provision::run_php_script(cli, {script.string()}, app_dir);
    fs::remove(script, ec);
    if (!ran) return std::unexpected(step_failure(WpStep::CoreInstall, ran.error()));
    if (ran->find("upgraded") == std::string::npos) {
        return std::unexpected(ProvisionError::wp_cli(WpStep::CoreInstall, -1, *ran));
    }
    return {};
}

std::expected<SiteView, CmdError> change_wp_version(AppState& state, std::int64_t id,
                                                    std::string_view version) {
    auto row = load_site(state, id);
    if (!row) return std::unexpected(row.error());
    const store::Site site = std::move(*row);
    // resolve_wp_version answers only dotted versions, which alone may name archives and folders.
    auto resolved = provision::resolve_wp_version(state.paths, version);
    if (!resolved) return std::unexpected(CmdError::validation(resolved.error().message()));
    const std::string v = *resolved;
    report_step(state, "Moving to WordPress", v);
    auto core_dir = fetch_wordpress_archive(state, v);
    if (!core_dir) return std::unexpected(core_dir.error());
    auto phar = ensure_runtime_with_progress(state, runtime::RuntimeKind::WpCli, kWpCliVersion);
    if (!phar) return std::unexpected(phar.error());
    const bool was_running = site.status == store::SiteStatus::Running;
    if (!was_running) {
        if (auto started = start_site(state, id); !started) return std::unexpected(started.error());
    }
    report_step(state, "Replacing WordPress core and migrating the database \xE2\x80\x94",
                "this takes a while");

    std::expected<void, ProvisionError> outcome;
    std::vector<fs::path> kept_links;
    auto cli = provision::wp_cli_for_site(state.paths, site, *phar, v, *core_dir);
    auto install = provision::wp_install_for_site(state.paths, site, v, site_db_login(state));
    if (!cli) {
        outcome = std::unexpected(cli.error());
    } else if (!install) {
        outcome = std::unexpected(install.error());
    } else if (cli->php_version.empty() || provision::php_runs_wp_cli(cli->php_version)) {
        outcome = change_by_wp_cli(*cli, *install, site.name, v, kept_links);
    } else if (!cli->wp_archive) {
        outcome = std::unexpected(ProvisionError::wp_cli(
            WpStep::Download, -1, fmt::format("no cached WordPress {} archive", v)));
    } else if (auto unpacked = provision::unpack_wordpress_over(*cli->wp_archive, install->path);
               !unpacked) {
        outcome = std::unexpected(unpacked.error());
    } else {
        kept_links = std::move(*unpacked);
        outcome = upgrade_by_script(*cli, install->path, site_service_config(state, site).site_dir);
    }
    const bool unpacked_archive = cli && cli->wp_archive.has_value();

    if (!was_running) (void)stop_site(state, id);
    if (!outcome) return std::unexpected(CmdError::from_provision_error(outcome.error()));
    auto fresh = state.store.get_site(id);
    if (!fresh) return std::unexpected(CmdError::from_store_error(fresh.error()));
    auto now = site_or_removed(std::move(*fresh), id);
    if (!now) return std::unexpected(now.error());
    report_done(state, "Now running", fmt::format("WordPress {}", v));
    SiteView view = site_view(state, *now);
    if (unpacked_archive) view.warnings.push_back(core_overwrite_warning(v));
    for (const auto& link : kept_links) {
        view.warnings.push_back(fmt::format(
            "{} is a link, so it was left as it is: WordPress {}'s files for that place were not "
            "unpacked there",
            (install->path / link).string(), v));
    }
    return view;
}

}  // namespace vornek::app::ops
