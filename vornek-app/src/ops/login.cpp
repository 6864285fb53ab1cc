/*
 * Gives a one-click WordPress admin login through two halves that must agree: a must-use plugin in
 * the site that redeems a token, and the code that mints the token and stores its digest. Both
 * commands, listing the administrators and making a link, go through prepare(), which leaves the
 * site running and WP-CLI ready. A link then takes a random token, a PHP snippet run by WP-CLI
 * that stores the token's SHA-256 as a transient, and a URL carrying the token itself. The
 * transient prefix, the query parameter and the hash format appear in both the plugin text and the
 * C++ functions, so a change to one needs the same change in the other.
 */
#include "vornek/app/ops/login.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "vornek/app/ops/lifecycle.hpp"
#include "vornek/app/ops/runtimes.hpp"
#include "vornek/app/ops/site_views.hpp"
#include "vornek/app/state/app_state.hpp"
#include "vornek/core/files.hpp"
#include "vornek/core/unique_fd.hpp"
#include "vornek/provision/install.hpp"
#include "vornek/provision/wordpress.hpp"
#include "vornek/provision/wp_cli.hpp"

namespace vornek::app::ops {

namespace {

constexpr std::string_view kWpCliVersion = "2.12.0";

// The plugin, one line per entry; joined with CRLF. Written for PHP 5.2: a named function, no
// closures, no short arrays.
constexpr std::string_view kPluginLines[] = {
    "<?php",
    "/**",
    " * Plugin Name: Vornek Magic Login",
    " * Description: Single-use admin login links for local development. Installed by Vornek.",
    " *",
    " * Vornek mints a link by running WP-CLI `eval-file -` with code on standard input that",
    " * calls set_transient('vornek_magic_' . hash('sha256', <token>), <user id>, 300); the link",
    " * is the site URL with ?vornek_magic=<token>. Only the digest of the token is stored, the",
    " * first request that carries it spends it, and only a client on this machine may use it.",
    " *",
    " * This file is written for PHP 5.2 syntax (a named function rather than a closure, array()",
    " * rather than [], no newer constructs): must-use plugins load on every request, and a parse",
    " * error here would break the whole site on any PHP a site can be created with.",
    " */",
    "",
    "if (!defined('ABSPATH')) {",
    "    exit;",
    "}",
    "",
    "function vornek_magic_login_handler()",
    "{",
    "    if (empty($_GET['vornek_magic'])) {",
    "        return;",
    "    }",
    "    $token = preg_replace('/[^a-f0-9]/', '', (string) $_GET['vornek_magic']);",
    "    if ($token === '') {",
    "        return;",
    "    }",
    "    $remote = isset($_SERVER['REMOTE_ADDR']) ? $_SERVER['REMOTE_ADDR'] : '';",
    "    if (!in_array($remote, array('127.0.0.1', '::1', '::ffff:127.0.0.1'), true)) {",
    "        wp_die('Login links work only from this computer.', 'Vornek', array('response' => "
    "403));",
    "    }",
    "    $key = 'vornek_magic_' . hash('sha256', $token);",
    "    $user_id = get_transient($key);",
    "    if ($user_id === false) {",
    "        wp_die('This login link has expired or was already used.', 'Vornek', array('response' "
    "=> 403));",
    "    }",
    "    delete_transient($key);",
    "    $user = get_user_by('id', (int) $user_id);",
    "    if (!$user) {",
    "        wp_die('Unknown user.', 'Vornek', array('response' => 403));",
    "    }",
    "    wp_set_current_user($user->ID);",
    "    wp_set_auth_cookie($user->ID, true);",
    "    wp_safe_redirect(admin_url());",
    "    exit;",
    "}",
    "",
    "add_action('init', 'vornek_magic_login_handler');",
};

// The WP-CLI context and WordPress parameters of a running site, after the common steps of
// both commands: the site read (and started when it is not running), WP-CLI present.
struct Prepared {
    // As read before any start, so its status can still show the site as not running.
    store::Site site;
    provision::WpCli cli;
    provision::WpInstall install;
    // Administrator logins; the first one is used when the caller names no user.
    std::vector<std::string> logins;
};

// Runs the shared steps in dependency order and stops at the first failure, turning provisioning
// errors into CmdError. With may_start false a stopped site is a conflict; with it true the site
// is started and stays running afterwards, even if a later step fails.
std::expected<Prepared, CmdError> prepare(AppState& state, std::int64_t id, bool may_start) {
    auto row = load_site(state, id);
    if (!row) return std::unexpected(row.error());
    store::Site site = std::move(*row);
    if (site.status != store::SiteStatus::Running) {
        // Asked while the site ran, without its guard: another command stopped it since, and
        // starting it here would race that command.
        if (!may_start) {
            return std::unexpected(CmdError::conflict(fmt::format(
                "{} was stopped while its administrators were being read; start it and try again",
                site.name)));
        }
        // The user list lives in the site's database, so the database must run.
        if (auto started = start_site(state, id); !started) return std::unexpected(started.error());
    }
    auto phar = ensure_runtime_with_progress(state, runtime::RuntimeKind::WpCli, kWpCliVersion);
    if (!phar) return std::unexpected(phar.error());
    auto app = state.paths.site_app_dir(site.name);
    if (!app) return std::unexpected(CmdError::internal(app.error().message()));
    // Read once and handed to both the WP-CLI setup and the install parameters, so the two work
    // from the same WordPress version.
    const std::string wp_version = read_wp_version(*app);
    auto cli = provision::wp_cli_for_site(state.paths, site, *phar, wp_version,
                                          provision::wp_cli_cache_dir());
    if (!cli) return std::unexpected(CmdError::from_provision_error(cli.error()));
    auto install =
        provision::wp_install_for_site(state.paths, site, wp_version, site_db_login(state));
    if (!install) return std::unexpected(CmdError::from_provision_error(install.error()));
    // This queries the site's WordPress, so it comes last: it needs the running database, the CLI
    // and the install parameters from the steps above.
    auto logins = provision::wp_admin_logins(*cli, *install);
    if (!logins) return std::unexpected(CmdError::from_provision_error(logins.error()));
    return Prepared{std::move(site), std::move(*cli), std::move(*install), std::move(*logins)};
}

}  // namespace

// Can be run again on the same site: existing folders are not an error, and an existing plugin
// file is replaced with the current text.
std::expected<void, CmdError> write_magic_login_plugin(const std::filesystem::path& app_dir) {
    namespace fs = std::filesystem;
    // WordPress loads PHP files placed directly in mu-plugins on its own, so the plugin needs no
    // activation and no database change.
    const fs::path dir = app_dir / "wp-content" / "mu-plugins";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
        return std::unexpected(
            CmdError::from_provision_error(provision::ProvisionError::from_io(ec, dir.string())));
    }
    const fs::path file = dir / kMagicLoginPluginName;
    if (auto failed = core::replace_file(file, magic_login_plugin(), 0644)) {
        return std::unexpected(CmdError::from_provision_error(
            provision::ProvisionError::from_io(failed, file.string())));
    }
    return {};
}

// Every line ends in CRLF, the last one included.
std::string magic_login_plugin() {
    std::string text;
    for (auto line : kPluginLines) {
        text += line;
        text += "\r\n";
    }
    return text;
}

// Returns 16 random bytes as 32 lowercase hex digits. The plugin strips everything outside a-f and
// 0-9 before hashing, so another alphabet or uppercase digits would change the token there and its
// digest would no longer match.
std::string mint_login_token() {
    unsigned char bytes[16];
    std::size_t got = 0;
    // getrandom may be interrupted by a signal or return fewer bytes than asked, so the loop
    // continues from the bytes already filled.
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        got += static_cast<std::size_t>(n);
    }
    std::string hex;
    // The zero padding keeps two digits per byte: 0x0a gives "0a", not "a".
    for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
    return hex;
}

// Gives 64 lowercase hex digits, the same form as PHP's hash('sha256', ...), which the plugin uses
// to rebuild the transient's name.
std::string sha256_hex(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

// Builds the PHP that WP-CLI runs. Only the token's digest goes into it, and the login is escaped
// for its single-quoted string. Doubled braces are fmt's escape for literal ones. The transient
// holds the user id and lasts 300 seconds.
std::string login_token_code(std::string_view token, std::string_view login) {
    return fmt::format(
        "<?php\n"
        "$vornek_user = get_user_by('login', '{}');\n"
        "if (!$vornek_user) {{ echo 'no-user'; return; }}\n"
        "set_transient('vornek_magic_{}', $vornek_user->ID, 300);\n"
        "echo 'ok';\n",
        provision::php_single_quote(login), sha256_hex(token));
}

std::string login_url(std::string_view site_url, std::string_view token) {
    while (site_url.ends_with('/')) site_url.remove_suffix(1);
    return fmt::format("{}/?vornek_magic={}", site_url, token);
}

std::expected<std::vector<std::string>, CmdError> list_admin_users(AppState& state,
                                                                   std::int64_t id,
                                                                   bool may_start) {
    auto prepared = prepare(state, id, may_start);
    if (!prepared) return std::unexpected(prepared.error());
    return std::move(prepared->logins);
}

// The user must match a listed administrator exactly, case included; the check runs before a token
// is minted, so a refused name stores nothing in the site.
std::expected<std::string, CmdError> wp_admin_login(AppState& state, std::int64_t id,
                                                    const std::optional<std::string>& user,
                                                    bool may_start) {
    auto prepared = prepare(state, id, may_start);
    if (!prepared) return std::unexpected(prepared.error());
    std::string login = prepared->logins.front();
    if (user) {
        const auto& l = prepared->logins;
        if (std::find(l.begin(), l.end(), *user) == l.end()) {
            return std::unexpected(
                CmdError::not_found(fmt::format("{} is not an administrator of this site", *user)));
        }
        login = *user;
    }
    std::string token;
    try {
        // mint_login_token() reports failure by throwing, while callers here expect a CmdError, so
        // the exception is converted at this point.
        token = mint_login_token();
    } catch (const std::system_error& e) {
        return std::unexpected(CmdError::internal(e.what()));
    }
    auto ran = provision::wp_eval_stdin(prepared->cli, prepared->install.path,
                                        login_token_code(token, login), {token});
    if (!ran) {
        return std::unexpected(
            CmdError::provision(provision::ProvisionError::wp_cli(
                                    provision::WpStep::Done, ran.error().code, ran.error().output)
                                    .message()));
    }
    // The code prints "ok" last once the transient is stored, "no-user" when the login vanished
    // since it was listed.
    std::string_view said = *ran;
    // Trailing line ends and spaces are dropped so that they cannot hide the marker: "ok\n"
    // becomes "ok".
    while (!said.empty() && (said.back() == '\n' || said.back() == '\r' || said.back() == ' '))
        said.remove_suffix(1);
    // Only the end is compared, so text printed before the marker, such as a PHP notice, does not
    // turn a stored token into a failure; "no-user" still fails the test.
    if (!said.ends_with("ok")) {
        return std::unexpected(
            CmdError::not_found(fmt::format("{} is not an administrator of this site", login)));
    }
    // Built only after the transient is confirmed, since the plugin answers a token without one
    // with a 403.
    return login_url(prepared->install.url, token);
}

}  // namespace vornek::app::ops
