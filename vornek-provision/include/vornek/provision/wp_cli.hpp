#pragma once

// The WP-CLI runner: every WordPress-level change of a site runs WP-CLI (a PHP archive) with
// the site's own PHP, or a small PHP script where that PHP is too old for WP-CLI. Runs go through
// the supervisor's process layer: each leads its own process group, reads /dev/null unless it is
// handed a secret on standard input, and is ended with its group when it outlives its deadline.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vornek/core/paths.hpp"
#include "vornek/provision/error.hpp"
#include "vornek/store/store.hpp"

namespace vornek::provision {

struct WpInstall;

/// The runner context of one site, owned by the calling operation for its duration.
struct WpCli {
    std::filesystem::path php;            ///< the site's PHP command-line program
    std::filesystem::path phar;           ///< the WP-CLI archive
    std::filesystem::path downloads_dir;  ///< the cache's downloads folder (staging parent)
    std::filesystem::path db_bin_dir;     ///< the database runtime's bin folder, first on PATH
    std::string php_version;
    std::optional<std::string> lib_path;              ///< exported as LD_LIBRARY_PATH
    std::optional<std::filesystem::path> php_ini;     ///< passed with -c when present
    std::optional<std::filesystem::path> wp_archive;  ///< the cached archive of the wanted release
    bool allow_root = false;                          ///< WP-CLI refuses root without --allow-root
};

/// The error side of a run: the exit code (-1 when the program could not be started, waited
/// for, or was ended at its deadline) and what it printed.
struct RunFailure {
    std::int32_t code = -1;
    std::string output;

    friend bool operator==(const RunFailure&, const RunFailure&) = default;
};

/// What a run is handed besides its arguments.
struct RunInput {
    /// Written to the program's standard input when not empty; /dev/null otherwise.
    std::string stdin_bytes;
    /// Texts cut out of everything the run printed before it is returned (a run that carried a
    /// secret may print it back).
    std::vector<std::string> secrets;
};

/// The limits of one run.
struct RunLimits {
    /// A run still going after this long is ended with its whole process group.
    std::chrono::milliseconds deadline = std::chrono::minutes(10);
    /// At most this many bytes of each stream are kept; the rest is read and dropped.
    std::size_t output_cap = 16u << 20;
};

/// The marker that stands where captured output was cut at the cap.
inline constexpr std::string_view kOutputCutMarker =
    "\n[output cut: more than the run's output limit]\n";

/// The text that replaces a secret in a run's output.
inline constexpr std::string_view kRedacted = "[hidden]";

/// Returns the runner context of a site: its PHP, php.ini, database bin folder and the cached
/// archive of wp_version in core_dir; fails with Other when a site field cannot name a folder.
std::expected<WpCli, ProvisionError> wp_cli_for_site(const core::Paths& paths,
                                                     const store::Site& site,
                                                     std::filesystem::path phar,
                                                     std::string_view wp_version,
                                                     const std::filesystem::path& core_dir);

/// Returns the WP-CLI argument frame: the phar, --path=<app_dir>, --skip-themes, --skip-plugins,
/// the step's arguments, --no-color, and --allow-root when the context asks for it.
std::vector<std::string> wp_cli_base_args(const WpCli& cli, const std::filesystem::path& app_dir,
                                          const std::vector<std::string>& step_args);

/// Returns the whole argument list of a WP-CLI run after the program: the four PHP options,
/// -c <php.ini> when there is one, then args.
std::vector<std::string> wp_cli_command_line(const WpCli& cli,
                                             const std::vector<std::string>& args);

/// Returns the whole argument list of a PHP script run: -d error_reporting=8191, -c <php.ini>
/// when there is one, then args (the script first).
std::vector<std::string> php_script_command_line(const WpCli& cli,
                                                 const std::vector<std::string>& args);

/// Returns the PATH value with dir in front of the ":"-separated old value (dir alone when old
/// is empty).
std::string prepend_to_path(const std::filesystem::path& dir, std::string_view old_path);

/// Returns the folder WP-CLI runs in: the WP-CLI program's own. WP-CLI takes settings (which
/// can make it run commands on other machines, or leave commands out) from a wp-cli.yml or
/// wp-cli.local.yml in its working folder and every folder above it, and a site's folders hold
/// whatever an archive brought; the site is named by --path alone.
std::filesystem::path wp_cli_work_dir(const WpCli& cli);

/// Runs WP-CLI with the site's PHP in wp_cli_work_dir and returns its standard output; fails
/// with the exit code and both streams, or code -1 when it cannot be started or outlives the
/// deadline.
std::expected<std::string, RunFailure> wp_cli_run(const WpCli& cli,
                                                  const std::vector<std::string>& args,
                                                  const RunInput& input = {},
                                                  const RunLimits& limits = {});

/// Runs WP-CLI as wp_cli_run does and drops the standard output of a successful run.
std::expected<void, RunFailure> wp_cli_run_step(const WpCli& cli,
                                                const std::vector<std::string>& args,
                                                const RunInput& input = {},
                                                const RunLimits& limits = {});

/// Runs a PHP script (the first of args) with the site's PHP in cwd, as wp_cli_run does but
/// without the memory option and with PATH unchanged.
std::expected<std::string, RunFailure> run_php_script(const WpCli& cli,
                                                      const std::vector<std::string>& args,
                                                      const std::filesystem::path& cwd,
                                                      const RunInput& input = {},
                                                      const RunLimits& limits = {});

/// Runs PHP code through `wp eval-file -` with the code on standard input, so code that carries
/// a login or token never shows on a command line; the secrets are hidden in the output.
std::expected<std::string, RunFailure> wp_eval_stdin(const WpCli& cli,
                                                     const std::filesystem::path& app_dir,
                                                     std::string_view php_code,
                                                     std::vector<std::string> secrets = {});

/// Returns text with every secret (as it is, shell-quoted and backslash-escaped) replaced by
/// kRedacted; empty secrets are ignored.
std::string redact(std::string text, const std::vector<std::string>& secrets);

/// Returns the first field of each CSV line of text, skipping blank lines, the "user_login"
/// header and lines whose first field is empty.
std::vector<std::string> parse_wp_user_csv(std::string_view text);

/// Returns the site's administrator logins; fails with Other when its PHP cannot run WP-CLI or
/// it has no administrator, and with WpCli (step Done) when the run fails.
std::expected<std::vector<std::string>, ProvisionError> wp_admin_logins(const WpCli& cli,
                                                                        const WpInstall& install);

/// Sets the home and siteurl options to the site's URL; fails with WpCli (step Config).
std::expected<void, ProvisionError> wp_set_site_urls(const WpCli& cli, const WpInstall& install);

/// Writes the two constants that turn automatic core updates off; fails with WpCli (step Config).
std::expected<void, ProvisionError> wp_disable_auto_updates(const WpCli& cli,
                                                            const WpInstall& install);

}  // namespace vornek::provision
