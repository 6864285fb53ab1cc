#include "vornek/provision/install.hpp"

#include <fmt/format.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <system_error>

#include "vornek/core/files.hpp"
#include "vornek/provision/wordpress.hpp"

namespace vornek::provision {

namespace fs = std::filesystem;

namespace {

// Reads an unsigned decimal number: digits only, fitting 32 bits.
std::optional<std::uint32_t> read_number(std::string_view piece) {
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (piece.empty() || ec != std::errc{} || end != piece.data() + piece.size())
        return std::nullopt;
    return value;
}

std::error_code errno_code() {
    return {errno, std::generic_category()};
}

}  // namespace

std::expected<WpInstall, ProvisionError> wp_install_for_site(const core::Paths& paths,
                                                             const store::Site& site,
                                                             std::string wp_version,
                                                             std::string_view db_login) {
    auto app = paths.site_app_dir(site.name);
    if (!app) return std::unexpected(ProvisionError::other(app.error().message()));
    WpInstall install;
    install.name = site.name;
    install.url = fmt::format("{}://{}", site.https ? "https" : "http", site.domain);
    install.path = *app;
    install.wp_version = std::move(wp_version);
    install.db_name = site.db_name;
    // The login the database service creates for every site: the same text is user and password.
    install.db_user = std::string(db_login);
    install.db_password = std::string(db_login);
    install.db_host =
        fmt::format("127.0.0.1:{}", static_cast<std::uint16_t>(site.http_port + 2000));
    return install;
}

bool php_runs_wp_cli(std::string_view version) {
    const auto dot = version.find('.');
    const auto major = read_number(version.substr(0, dot)).value_or(0);
    if (major > 5) return true;
    if (major < 5 || dot == std::string_view::npos) return false;
    std::string_view rest = version.substr(dot + 1);
    const auto minor = read_number(rest.substr(0, rest.find('.')));
    return minor && *minor >= 6;
}

std::array<WpStepCommand, 3> provision_steps(const WpInstall& install, const WpCli& cli) {
    std::vector<std::string> download{"core", "download", "--force"};
    if (install.wp_version != "latest") download.push_back("--version=" + install.wp_version);
    if (install.locale) download.push_back("--locale=" + *install.locale);

    std::vector<std::string> config{"config",
                                    "create",
                                    "--dbname=" + install.db_name,
                                    "--dbuser=" + install.db_user,
                                    "--dbpass=" + install.db_password,
                                    "--dbhost=" + install.db_host,
                                    "--dbprefix=" + install.table_prefix,
                                    "--skip-check",
                                    "--skip-salts",
                                    "--force"};

    // The administrator password is read from standard input, never put on the command line,
    // where every local user could read it.
    std::vector<std::string> core_install{"core",
                                          "install",
                                          "--url=" + install.url,
                                          "--title=" + install.title,
                                          "--admin_user=" + install.admin_user,
                                          "--admin_email=" + install.admin_email,
                                          "--prompt=admin_password"};
    WpStepCommand install_step{wp_cli_base_args(cli, install.path, core_install), {}};
    install_step.input.stdin_bytes = install.admin_password + "\n";
    install_step.input.secrets = {install.admin_password};

    return {WpStepCommand{wp_cli_base_args(cli, install.path, download), {}},
            WpStepCommand{wp_cli_base_args(cli, install.path, config), {}},
            std::move(install_step)};
}

std::expected<void, ProvisionError> check_install_input(const WpInstall& install) {
    if (install.wp_version != "latest" && !is_wordpress_version(install.wp_version)) {
        return std::unexpected(ProvisionError::other(fmt::format(
            "WordPress version \"{}\" is not a release number such as 6.8.2", install.wp_version)));
    }
    if (install.admin_password.empty()) {
        return std::unexpected(
            ProvisionError::other("the administrator password is empty; choose one"));
    }
    if (install.admin_password.find_first_of("\r\n") != std::string::npos) {
        return std::unexpected(ProvisionError::other(
            "the administrator password holds a line break; choose one on a single line"));
    }
    return {};
}

std::string random_salt(std::size_t length) {
    // 256 - (256 % 87) = 174: bytes from 174 up would favour the first characters, so they are
    // drawn again.
    constexpr unsigned kAlphabet = static_cast<unsigned>(kSaltAlphabet.size());
    constexpr unsigned kLimit = 256 - (256 % kAlphabet);
    static_assert(kAlphabet == 87);
    std::string out;
    out.reserve(length);
    unsigned char pool[128];
    while (out.size() < length) {
        const ssize_t got = ::getrandom(pool, sizeof pool, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno_code(), "getrandom");
        }
        for (ssize_t i = 0; i < got && out.size() < length; ++i) {
            if (pool[i] < kLimit) out.push_back(kSaltAlphabet[pool[i] % kAlphabet]);
        }
    }
    return out;
}

std::string php_single_quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        if (c == '\\' || c == '\'') out += '\\';
        out += c;
    }
    return out;
}

std::string render_wp_config(const WpInstall& install) {
    auto q = [](std::string_view text) { return php_single_quote(text); };
    std::string out;
    out += "<?php\n";
    out += "// Generated by Vornek.\n";
    out += fmt::format("define('DB_NAME', '{}');\n", q(install.db_name));
    out += fmt::format("define('DB_USER', '{}');\n", q(install.db_user));
    out += fmt::format("define('DB_PASSWORD', '{}');\n", q(install.db_password));
    out += fmt::format("define('DB_HOST', '{}');\n", q(install.db_host));
    out += "define('DB_CHARSET', 'utf8');\n";
    out += "define('DB_COLLATE', '');\n";
    for (const char* key : {"AUTH_KEY", "SECURE_AUTH_KEY", "LOGGED_IN_KEY", "NONCE_KEY",
                            "AUTH_SALT", "SECURE_AUTH_SALT", "LOGGED_IN_SALT", "NONCE_SALT"}) {
        out += fmt::format("define('{}', '{}');\n", key, random_salt(64));
    }
    out += fmt::format("$table_prefix = '{}';\n", q(install.table_prefix));
    out += fmt::format("define('WP_HOME', '{}');\n", q(install.url));
    out += fmt::format("define('WP_SITEURL', '{}');\n", q(install.url));
    out += "define('WP_DEBUG', false);\n";
    out += "if ( !defined('ABSPATH') ) define('ABSPATH', dirname(__FILE__) . '/');\n";
    out += "require_once(ABSPATH . 'wp-settings.php');\n";
    return out;
}

std::string render_install_script(const WpInstall& install) {
    auto q = [](std::string_view text) { return php_single_quote(text); };
    // The script lives outside the served folder, so WordPress is found by its absolute path.
    const std::string load = (install.path / "wp-load.php").string();
    std::string out;
    out += "<?php\n";
    out +=
        "// Generated by Vornek \xE2\x80\x94 runs WordPress's own installer, then self-deletes.\n";
    out += "define('WP_INSTALLING', true);\n";
    out += fmt::format("require '{}';\n", q(load));
    out += "require ABSPATH . 'wp-admin/includes/upgrade.php';\n";
    out += "if ( is_blog_installed() ) { echo \"already-installed\"; exit(0); }\n";
    out += fmt::format("$r = wp_install('{}', '{}', '{}', true, '', '{}');\n", q(install.title),
                       q(install.admin_user), q(install.admin_email), q(install.admin_password));
    out += "if ( is_wp_error($r) ) { echo 'ERROR: ' . $r->get_error_message(); exit(1); }\n";
    out += "echo \"installed\";\n";
    return out;
}

std::expected<std::string, ProvisionError> run_install_script(const WpCli& cli,
                                                              const WpInstall& install,
                                                              const fs::path& script_dir) {
    auto checked = check_install_input(install);
    if (!checked) return std::unexpected(checked.error());
    std::error_code ec;
    fs::create_directories(script_dir, ec);
    if (ec) return std::unexpected(ProvisionError::from_io(ec, script_dir.string()));
    const fs::path script = script_dir / kInstallScriptName;
    // A script left by a killed earlier run holds an old password: it goes first.
    if (::unlink(script.c_str()) != 0 && errno != ENOENT) {
        return std::unexpected(ProvisionError::from_io(errno_code(), script.string()));
    }
    if (auto written = core::replace_file(script, render_install_script(install), 0600)) {
        return std::unexpected(ProvisionError::from_io(written, script.string()));
    }

    RunInput input;
    input.secrets = {install.admin_password};
    auto ran = run_php_script(cli, {script.string()}, install.path, input);

    // The script holds the administrator password: a removal that fails is an error of the run.
    if (::unlink(script.c_str()) != 0 && errno != ENOENT) {
        return std::unexpected(ProvisionError::from_io(
            errno_code(), fmt::format("could not remove {}, which holds the administrator password",
                                      script.string())));
    }
    if (!ran)
        return std::unexpected(
            ProvisionError::wp_cli(WpStep::CoreInstall, ran.error().code, ran.error().output));
    if (ran->find("installed") == std::string::npos) {
        return std::unexpected(ProvisionError::wp_cli(WpStep::CoreInstall, -1, *ran));
    }
    return *ran;
}

std::expected<InstallPath, ProvisionError> install_wordpress(const WpCli& cli,
                                                             const WpInstall& install,
                                                             const fs::path& script_dir) {
    auto checked = check_install_input(install);
    if (!checked) return std::unexpected(checked.error());
    std::error_code ec;
    fs::create_directories(install.path, ec);
    if (ec) return std::unexpected(ProvisionError::from_io(ec, install.path.string()));

    if (!cli.php_version.empty() && !php_runs_wp_cli(cli.php_version)) {
        if (!cli.wp_archive) {
            return std::unexpected(ProvisionError::wp_cli(
                WpStep::Download, -1,
                fmt::format("no cached WordPress {} archive for the legacy installer",
                            install.wp_version)));
        }
        if (auto unpacked = unpack_wordpress(*cli.wp_archive, install.path); !unpacked) {
            return std::unexpected(unpacked.error());
        }
        if (auto written = write_wp_config(install); !written)
            return std::unexpected(written.error());
        auto ran = run_install_script(cli, install, script_dir);
        if (!ran) return std::unexpected(ran.error());
        return InstallPath::LegacyScript;
    }

    auto steps = provision_steps(install, cli);
    std::size_t first = 0;
    if (cli.wp_archive && (!install.locale || *install.locale == "en_US")) {
        if (auto unpacked = unpack_wordpress(*cli.wp_archive, install.path); !unpacked) {
            return std::unexpected(unpacked.error());
        }
        first = 1;  // WordPress is in place: the core download is skipped
    }
    constexpr std::array<WpStep, 3> kSteps{WpStep::Download, WpStep::Config, WpStep::CoreInstall};
    for (std::size_t i = first; i < steps.size(); ++i) {
        auto ran = wp_cli_run_step(cli, steps[i].args, steps[i].input);
        if (!ran)
            return std::unexpected(
                ProvisionError::wp_cli(kSteps[i], ran.error().code, ran.error().output));
    }
    if (auto off = wp_disable_auto_updates(cli, install); !off) return std::unexpected(off.error());
    return InstallPath::WpCli;
}

std::expected<void, ProvisionError> write_wp_config(const WpInstall& install) {
    std::error_code ec;
    fs::create_directories(install.path, ec);
    if (ec) return std::unexpected(ProvisionError::from_io(ec, install.path.string()));
    const fs::path file = install.path / "wp-config.php";
    if (auto written = core::replace_file(file, render_wp_config(install), 0644)) {
        return std::unexpected(ProvisionError::from_io(written, file.string()));
    }
    return {};
}

}  // namespace vornek::provision
