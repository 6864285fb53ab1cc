#include "vornek/app/ops/address.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "vornek/app/ops/intent.hpp"
#include "vornek/app/ops/runtimes.hpp"
#include "vornek/app/ops/site_views.hpp"
#include "vornek/app/ops/wp_config.hpp"
#include "vornek/app/state/app_state.hpp"
#include "vornek/core/log.hpp"
#include "vornek/core/text.hpp"
#include "vornek/provision/wordpress.hpp"

namespace vornek::app::ops {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr std::string_view kLogTarget = "vornek_app::ops";
constexpr std::string_view kWpCliVersion = "2.12.0";
constexpr std::string_view kPendingFileName = "address-move.json";
constexpr std::string_view kReachedMarker = "vornek-reached:";
constexpr std::string_view kAddressMarker = "vornek-address:";

CmdError wp_cli_error(const provision::RunFailure& failure) {
    return CmdError::from_provision_error(
        provision::ProvisionError::wp_cli(provision::WpStep::Config, failure.code, failure.output));
}

// The JSON object printed after marker on a line of its own, the last such line winning; none
// when no line carries one. What WordPress or the site's configuration prints around it (PHP
// notices, a plugin's echo) is passed over.
std::optional<json> marked_object(std::string_view output, std::string_view marker) {
    std::optional<json> found;
    while (!output.empty()) {
        const auto nl = output.find('\n');
        std::string_view line = core::trim_ascii_space(output.substr(0, nl));
        output = nl == std::string_view::npos ? std::string_view() : output.substr(nl + 1);
        if (!line.starts_with(marker)) continue;
        json j = json::parse(line.substr(marker.size()), nullptr, false);
        if (j.is_object()) found = std::move(j);
    }
    return found;
}

// "scheme://host[:port]" of a URL, lower-cased; the URL itself when it has no "://".
std::string origin_of(std::string_view url) {
    const auto scheme_end = url.find("://");
    std::string_view origin = url;
    if (scheme_end != std::string_view::npos) {
        const auto path = url.find_first_of("/?#", scheme_end + 3);
        origin = url.substr(0, path);
    }
    std::string out;
    for (char c : origin) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return out;
}

// True for "http://" or "https://" followed by a host and nothing that is a blank or a control
// character.
bool is_web_address(std::string_view text) {
    std::string_view rest = text;
    if (rest.starts_with("https://")) {
        rest.remove_prefix(8);
    } else if (rest.starts_with("http://")) {
        rest.remove_prefix(7);
    } else {
        return false;
    }
    if (rest.empty() || rest.front() == '/') return false;
    for (char c : text) {
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
    }
    return true;
}

std::string db_host_remedy(std::uint16_t own_port) {
    return fmt::format(
        "set DB_HOST to '127.0.0.1:{}' in wp-config.php (or in the file it takes DB_HOST from)",
        own_port);
}

}  // namespace

std::string database_guard_code(std::uint16_t own_port) {
    // Once wp-config.php has been evaluated, and before WordPress loads anything (its
    // must-use plugins and drop-ins write as they load), the server that DB_HOST names is
    // asked for its port with the site's own login, DB_HOST read as WordPress reads it: a
    // socket after ":/", a port after the host, an IPv6 host in brackets. WordPress's own
    // connection is asked again as soon as it has one (the object cache starts right after it,
    // before any plugin loads; after the load, for a WordPress older than that filter), since a
    // database drop-in may connect elsewhere. Every site's server listens on a port of its own, whichever way the
    // configuration reached it, so the port tells the site's own server from any other.
    return "$vornek_own = " + std::to_string(own_port) + ";\n" + R"php(
$vornek_refuse = function ($reached, $connected) use ($vornek_own) {
    echo "\n)php" + std::string(kReachedMarker) + R"php(", json_encode(array('port' => $reached, 'connected' => $connected)), "\n";
    WP_CLI::error($connected
        ? "wp-config.php reaches the database server on port " . var_export($reached, true) . ", not this site's own on port $vornek_own, so Vornek ended the run before WordPress loaded"
        : "the database server that wp-config.php names (DB_HOST) could not be reached with this site's login, so Vornek ended the run before WordPress loaded");
};
WP_CLI::add_hook('after_wp_config_load', function () use ($vornek_own, $vornek_refuse) {
    $host = defined('DB_HOST') ? (string) DB_HOST : 'localhost';
    $port = null;
    $socket = null;
    $at = strpos($host, ':/');
    if ($at !== false) {
        $socket = substr($host, $at + 1);
        $host = substr($host, 0, $at);
    }
    if (substr_count($host, ':') > 1) {
        if (preg_match('/^\[([0-9a-fA-F:]+)\](?::(\d+))?$/', $host, $m)) {
            $host = $m[1];
            $port = isset($m[2]) ? (int) $m[2] : null;
        }
    } else if (preg_match('/^([^:\/]*)(?::(\d+))?/', $host, $m)) {
        $host = $m[1];
        $port = isset($m[2]) && $m[2] !== '' ? (int) $m[2] : null;
    }
    $connected = false;
    $reached = null;
    try {
        $link = mysqli_init();
        if ($link && @mysqli_real_connect($link, $host, defined('DB_USER') ? DB_USER : '',
                                          defined('DB_PASSWORD') ? DB_PASSWORD : '', null, $port, $socket)) {
            $connected = true;
            $row = mysqli_fetch_row(mysqli_query($link, 'SELECT @@port'));
            $reached = $row ? (int) $row[0] : null;
            mysqli_close($link);
        }
    } catch (Throwable $e) {
    }
    if (!$connected || $reached !== $vornek_own) $vornek_refuse($reached, $connected);
});
$vornek_check_wpdb = function () use ($vornek_own, $vornek_refuse) {
    global $wpdb;
    $port = isset($wpdb) ? $wpdb->get_var('SELECT @@port') : null;
    if ($port === null || (int) $port !== $vornek_own) $vornek_refuse($port === null ? null : (int) $port, $port !== null);
};
WP_CLI::add_wp_hook('enable_loading_object_cache_dropin', function ($load) use ($vornek_check_wpdb) {
    $vornek_check_wpdb();
    return $load;
});
WP_CLI::add_hook('after_wp_load', $vornek_check_wpdb);
)php";
}

std::string reached_database_code() {
    return "<?php\n"
           "global $wpdb;\n"
           "echo \"\\n" +
           std::string(kReachedMarker) +
           "\", json_encode(array('port' => (int) $wpdb->get_var('SELECT @@port'), "
           "'connected' => true, 'home' => (string) get_option('home'))), \"\\n\";\n";
}

std::optional<ReachedDatabase> parse_reached_database(std::string_view output) {
    auto j = marked_object(output, kReachedMarker);
    if (!j) return std::nullopt;
    ReachedDatabase reached;
    if (j->contains("port") && (*j)["port"].is_number_integer()) {
        const auto port = (*j)["port"].get<std::int64_t>();
        if (port > 0 && port <= 65535) reached.port = static_cast<std::uint16_t>(port);
    }
    if (j->contains("home") && (*j)["home"].is_string()) reached.home = (*j)["home"].get<std::string>();
    reached.connected = !j->contains("connected") || !(*j)["connected"].is_boolean() ||
                        (*j)["connected"].get<bool>();
    return reached;
}

std::expected<OwnWordPress, ReachRefusal> reach_own_wordpress(AppState& state,
                                                              const store::Site& site) {
    ReachRefusal refusal;
    refusal.own_port = site_service_config(state, site).db_port;
    auto unknown = [&](CmdError error) {
        refusal.kind = ReachRefusal::Kind::Unknown;
        refusal.error = std::move(error);
        return std::unexpected(refusal);
    };
    auto app = state.paths.site_app_dir(site.name);
    if (!app) return unknown(CmdError::internal(app.error().message()));
    // A folder without WordPress has nothing that could write through it, and nothing to ask.
    std::error_code ec;
    if (!fs::exists(*app / "wp-load.php", ec)) {
        refusal.kind = ReachRefusal::Kind::NoWordPress;
        refusal.error = CmdError::not_found(
            fmt::format("{} holds no WordPress (no wp-load.php)", app->string()));
        return std::unexpected(refusal);
    }
    auto phar = ensure_runtime_with_progress(state, runtime::RuntimeKind::WpCli, kWpCliVersion);
    if (!phar) return unknown(phar.error());
    const std::string wp_version = read_wp_version(*app);
    auto cli = provision::wp_cli_for_site(state.paths, site, *phar, wp_version,
                                          provision::wp_cli_cache_dir());
    if (!cli) return unknown(CmdError::from_provision_error(cli.error()));
    auto install =
        provision::wp_install_for_site(state.paths, site, wp_version, site_db_login(state));
    if (!install) return unknown(CmdError::from_provision_error(install.error()));
    install->url = site_url(site);

    OwnWordPress wordpress(site.id, {}, std::move(*cli), std::move(*install),
                           database_guard_code(refusal.own_port));
    provision::RunInput input;
    input.stdin_bytes = reached_database_code();
    auto ran = wordpress.run({"eval-file", "-"}, input);
    const std::string& output = ran ? *ran : ran.error().output;
    auto reached = parse_reached_database(output);
    if (ran && reached && reached->port == refusal.own_port) {
        wordpress.home_ = std::move(reached->home);
        return wordpress;
    }
    if (!reached) {
        // WordPress ended the run before either report: what it printed says why.
        return unknown(ran ? CmdError::provision("WordPress did not say which database server "
                                                 "it reached (its wp-config.php or a plugin "
                                                 "may end the run early)")
                           : wp_cli_error(ran.error()));
    }
    refusal.reached_port = reached->port;
    if (!reached->connected) {
        refusal.kind = ReachRefusal::Kind::Unreachable;
        refusal.error = CmdError::conflict(fmt::format(
            "the WordPress of {} could not reach the database server that its wp-config.php "
            "names, so nothing was written through it: {} and try again",
            site.name, db_host_remedy(refusal.own_port)));
        return std::unexpected(refusal);
    }
    refusal.kind = ReachRefusal::Kind::Foreign;
    const std::string where = reached->port ? fmt::format("on port {}", *reached->port)
                                            : std::string("that would not name its port");
    refusal.error = CmdError::conflict(fmt::format(
        "the WordPress of {} reached the database server {} instead of the site's own on "
        "port {}, so nothing was written through it: {} and try again",
        site.name, where, refusal.own_port, db_host_remedy(refusal.own_port)));
    log::warn(kLogTarget, "a site's WordPress reached another database server",
              {log::field("site", site.name), log::field("own_port", refusal.own_port),
               log::field("reached_port", reached->port.value_or(std::uint16_t{0}))});
    return std::unexpected(refusal);
}

std::expected<std::string, provision::RunFailure> OwnWordPress::run(
    std::vector<std::string> step_args, const provision::RunInput& input) const {
    step_args.push_back("--exec=" + guard_);
    return provision::wp_cli_run(cli_, provision::wp_cli_base_args(cli_, install_.path, step_args),
                                 input);
}

std::expected<void, CmdError> OwnWordPress::set_url_options(const std::string& url) const {
    for (const char* option : {"home", "siteurl"}) {
        if (auto ran = run({"option", "update", option, url}); !ran)
            return std::unexpected(wp_cli_error(ran.error()));
    }
    return {};
}

std::expected<void, CmdError> OwnWordPress::replace_url(const std::string& from,
                                                        const std::string& to) const {
    if (from.empty() || from == to) return {};
    // Only the address itself is replaced, never the start of a longer name: "http://a.local"
    // is not the first part of "http://a.local.test" or "http://a.local-2", so moving from one
    // never touches the other, and a move that is made once more (when start-up finishes one
    // cut short) finds nothing left to move. A dot that ends a sentence is no part of a name.
    std::string pattern;
    for (char c : from) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!plain) pattern += '\\';
        pattern += c;
    }
    pattern += "(?![A-Za-z0-9-]|\\.[A-Za-z0-9-])";
    auto ran = run({"search-replace", pattern, to, "--regex", "--regex-delimiter=#",
                    "--all-tables-with-prefix", "--precise", "--skip-columns=guid"});
    if (!ran) return std::unexpected(wp_cli_error(ran.error()));
    return {};
}

std::expected<std::vector<std::string>, CmdError> OwnWordPress::addresses(
    const std::string& url) const {
    // Asked as a request to the site's own address would ask: over HTTPS, WordPress gives its
    // addresses the https scheme.
    provision::RunInput input;
    input.stdin_bytes = "<?php\necho \"\\n" + std::string(kAddressMarker) +
                        "\", json_encode(array('home' => home_url(), 'site' => site_url())), "
                        "\"\\n\";\n";
    auto ran = run({"eval-file", "-", "--url=" + url}, input);
    if (!ran) return std::unexpected(wp_cli_error(ran.error()));
    auto j = marked_object(*ran, kAddressMarker);
    std::vector<std::string> out;
    for (const char* key : {"home", "site"}) {
        if (j && j->contains(key) && (*j)[key].is_string()) out.push_back((*j)[key].get<std::string>());
    }
    if (out.size() != 2)
        return std::unexpected(CmdError::provision("WordPress did not say which address it has"));
    return out;
}

std::optional<std::string> address_left_behind(const OwnWordPress& wordpress,
                                               const std::string& url) {
    auto addresses = wordpress.addresses(url);
    if (!addresses) return std::nullopt;
    const std::string want = origin_of(url);
    for (const auto& address : *addresses) {
        if (origin_of(address) == want) continue;
        return fmt::format(
            "WordPress still answers with {} as its address, so its pages redirect there: "
            "wp-config.php (or a file it includes) sets WP_HOME or WP_SITEURL in a way Vornek "
            "could not rewrite; make both name {}",
            address, url);
    }
    return std::nullopt;
}

void move_copy_address(AppState& state, const store::Site& site, const OwnWordPress& wordpress,
                       const std::string& old_url, const std::string& source_domain,
                       std::vector<std::string>& warnings) {
    const std::string url = site_url(site);
    [&] {
        auto rewrote = set_wp_config_urls(state, site);
        if (!rewrote) {
            warnings.push_back(fmt::format("WordPress still has {}'s URL recorded: {}",
                                           source_domain, rewrote.error().text()));
            return;
        }
        if (!*rewrote) {
            if (auto updated = wordpress.set_url_options(url); !updated) {
                warnings.push_back(fmt::format("WordPress still has {}'s URL recorded: {}",
                                               source_domain, updated.error().text()));
                return;
            }
        }
        if (auto replaced = wordpress.replace_url(old_url, url); !replaced) {
            warnings.push_back(
                fmt::format("WordPress content still links to {} in places, so some links and "
                            "images may point at the source site: {}",
                            old_url, replaced.error().text()));
        }
    }();
    // Whatever the steps said, WordPress's own answer is what a browser gets.
    if (auto left = address_left_behind(wordpress, url)) warnings.push_back(std::move(*left));
}

fs::path pending_address_move_path(const fs::path& site_dir) {
    return site_dir / "run" / kPendingFileName;
}

std::expected<void, CmdError> write_pending_address_move(const fs::path& site_dir,
                                                         const PendingAddressMove& move) {
    json j = json::object();
    j["old_url"] = move.old_url;
    j["source_domain"] = move.source_domain;
    j["from_wordpress"] = move.from_wordpress;
    return write_run_record(site_dir, kPendingFileName, j, "the copy's pending address move");
}

std::optional<PendingAddressMove> read_pending_address_move(const fs::path& site_dir) {
    auto j = read_run_record(site_dir, kPendingFileName);
    if (!j || !j->contains("old_url") || !(*j)["old_url"].is_string()) return std::nullopt;
    PendingAddressMove move;
    move.old_url = (*j)["old_url"].get<std::string>();
    if (j->contains("source_domain") && (*j)["source_domain"].is_string())
        move.source_domain = (*j)["source_domain"].get<std::string>();
    if (j->contains("from_wordpress") && (*j)["from_wordpress"].is_boolean())
        move.from_wordpress = (*j)["from_wordpress"].get<bool>();
    return move;
}

void remove_pending_address_move(const fs::path& site_dir) {
    remove_run_record(site_dir, kPendingFileName);
}

std::string copy_left_stopped_text(const ReachRefusal& refusal) {
    switch (refusal.kind) {
        case ReachRefusal::Kind::Foreign: {
            const std::string where = refusal.reached_port
                                          ? fmt::format("on port {}", *refusal.reached_port)
                                          : std::string("that would not name its port");
            return fmt::format(
                "the copy was left stopped: its WordPress reached the database server {}, not "
                "its own on port {}, so it would change another site's data; {} and start it",
                where, refusal.own_port, db_host_remedy(refusal.own_port));
        }
        case ReachRefusal::Kind::Unreachable:
            return fmt::format(
                "the copy was left stopped: its WordPress could not reach the database server "
                "that its wp-config.php names, which may be another site's once that one runs; "
                "{} and start it",
                db_host_remedy(refusal.own_port));
        case ReachRefusal::Kind::Unknown:
        case ReachRefusal::Kind::NoWordPress:
            break;
    }
    return fmt::format(
        "the copy was left stopped: Vornek could not ask its WordPress which database server it "
        "reached ({}), and moves its address only once it has; start it again when that is "
        "mended",
        refusal.error.text());
}

namespace {

std::expected<std::vector<std::string>, ReachRefusal> finish_address_move(
    AppState& state, const store::Site& site, PendingAddressMove pending) {
    auto dir = state.paths.site_dir(site.name);
    auto keep = [&](const PendingAddressMove& move) -> std::expected<void, CmdError> {
        if (!dir) return std::unexpected(CmdError::internal(dir.error().message()));
        return write_pending_address_move(*dir, move);
    };
    auto wordpress = reach_own_wordpress(state, site);
    if (!wordpress && wordpress.error().kind == ReachRefusal::Kind::NoWordPress) {
        // Only the copy's own files name its address.
        std::vector<std::string> warnings;
        if (auto rewrote = set_wp_config_urls(state, site); !rewrote) {
            warnings.push_back(fmt::format("wp-config.php still names {}'s address: {}",
                                           pending.source_domain, rewrote.error().text()));
        }
        if (dir) remove_pending_address_move(*dir);
        return warnings;
    }
    if (!wordpress) {
        // The move stays owed, so the first start whose check passes makes it.
        if (auto kept = keep(pending); !kept)
            log::warn(kLogTarget, kept.error().text(), {log::field("site", site.name)});
        return std::unexpected(wordpress.error());
    }
    // The address the copy's own WordPress recorded is the source's, and the one its content
    // links to; it is kept before anything moves, so a move cut short is finished from it.
    // Only an address is taken from the copy's database: the text becomes an argument of a
    // WP-CLI run, where a word starting with "-" would be read as an option.
    if (!pending.from_wordpress && is_web_address(wordpress->recorded_home())) {
        pending.old_url = wordpress->recorded_home();
        pending.from_wordpress = true;
    }
    if (auto kept = keep(pending); !kept) {
        ReachRefusal refusal;
        refusal.own_port = site_service_config(state, site).db_port;
        refusal.error = kept.error();
        return std::unexpected(refusal);
    }
    std::vector<std::string> warnings;
    move_copy_address(state, site, *wordpress, pending.old_url, pending.source_domain, warnings);
    remove_pending_address_move(*dir);
    log::info(kLogTarget, "moved a copy's address",
              {log::field("site", site.name), log::field("from", pending.old_url)});
    return warnings;
}

}  // namespace

std::expected<std::vector<std::string>, ReachRefusal> finish_pending_address_move(
    AppState& state, const store::Site& site) {
    auto dir = state.paths.site_dir(site.name);
    if (!dir) return std::vector<std::string>{};
    auto pending = read_pending_address_move(*dir);
    if (!pending) return std::vector<std::string>{};
    return finish_address_move(state, site, std::move(*pending));
}

}  // namespace vornek::app::ops
