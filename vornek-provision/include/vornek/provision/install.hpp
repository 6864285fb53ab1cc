#pragma once

// The WordPress parameters of a site, the steps that install WordPress into a new site through
// WP-CLI, and for PHP builds too old for WP-CLI the generated wp-config.php and the one-shot
// installer script.

#include <array>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vornek/core/paths.hpp"
#include "vornek/provision/error.hpp"
#include "vornek/provision/wp_cli.hpp"
#include "vornek/store/store.hpp"

namespace vornek::provision {

/// The WordPress parameters of one site.
struct WpInstall {
    std::string name;
    std::string url;             ///< "http://<domain>" or "https://<domain>"
    std::filesystem::path path;  ///< the site's WordPress folder (app)
    std::string wp_version;
    std::string db_name;
    std::string db_user;
    std::string db_password;
    std::string db_host;  ///< "127.0.0.1:<http_port + 2000>"
    std::string table_prefix = "wp_";
    std::string title;
    std::string admin_user;
    std::string admin_password;
    std::string admin_email;
    std::optional<std::string> locale;
};

/// Returns the WordPress parameters of a site (title and administrator left empty), with
/// db_login as its database user and password; fails with Other when the site's name cannot name
/// a folder.
std::expected<WpInstall, ProvisionError> wp_install_for_site(const core::Paths& paths,
                                                             const store::Site& site,
                                                             std::string wp_version,
                                                             std::string_view db_login);

/// True when a PHP version can run WP-CLI: major above 5, or 5 with a readable minor of 6 or more.
bool php_runs_wp_cli(std::string_view version);

/// One framed WP-CLI run of the install: its arguments, what goes to its standard input and the
/// secrets to hide in its output.
struct WpStepCommand {
    std::vector<std::string> args;
    RunInput input;
};

/// Returns the three runs that install WordPress (core download, config create, core install);
/// the administrator password goes in on standard input through --prompt=admin_password.
std::array<WpStepCommand, 3> provision_steps(const WpInstall& install, const WpCli& cli);

/// Checks what the install steps hand to WordPress: a password that is not empty and holds no
/// line break (it travels as one line), and a version that names a release; fails with Other.
std::expected<void, ProvisionError> check_install_input(const WpInstall& install);

/// The 87 characters salts are drawn from: letters, digits and the ASCII punctuation that
/// needs no escaping inside a PHP single-quoted literal.
inline constexpr std::string_view kSaltAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!#%&()*+,-./:;<=>?@[]^_|~";

/// Returns length characters of kSaltAlphabet drawn from the system's random generator without
/// bias; throws std::system_error when the generator fails.
std::string random_salt(std::size_t length);

/// Returns text as the inside of a PHP single-quoted literal: backslashes and quotes escaped.
std::string php_single_quote(std::string_view text);

/// Returns the text of wp-config.php for the site, every value quoted for PHP and eight fresh
/// salts.
std::string render_wp_config(const WpInstall& install);

/// Returns the text of the one-shot installer script, which loads WordPress from the site's
/// folder by absolute path and installs it with the site's administrator.
std::string render_install_script(const WpInstall& install);

/// The installer script's name.
inline constexpr std::string_view kInstallScriptName = "vornek-install.php";

/// Writes the installer script 0600 into script_dir (outside the served folder), runs it with
/// the site's PHP and removes it in every case; returns its output ("installed" or
/// "already-installed"). Fails with WpCli (step CoreInstall) when the run fails or its output
/// lacks "installed", and with Io when the script cannot be written or removed.
std::expected<std::string, ProvisionError> run_install_script(
    const WpCli& cli, const WpInstall& install, const std::filesystem::path& script_dir);

/// The way WordPress was installed.
enum class InstallPath { WpCli, LegacyScript };

/// Installs WordPress into the site's folder: through WP-CLI (the cached archive unpacked first,
/// then config create, core install and automatic updates off), or, for PHP too old for WP-CLI,
/// by unpacking the archive, writing wp-config.php and running the installer script from
/// script_dir. Fails with the failing step's ProvisionError.
std::expected<InstallPath, ProvisionError> install_wordpress(
    const WpCli& cli, const WpInstall& install, const std::filesystem::path& script_dir);

/// Writes wp-config.php into the site's folder through a temporary name (mode 0644, as WP-CLI
/// writes it); fails with Io.
std::expected<void, ProvisionError> write_wp_config(const WpInstall& install);

}  // namespace vornek::provision
