// create-site and start-site: the two main flows of the product against shell scripts doing the
// same raw steps with the same programs.
//
// create-site MIRROR [rounds]: with the runtimes and the WordPress archive already cached (one
// warm-up creation from the mirror tree of scripts/debian-mirror), times create_site to a
// running site against a script that initialises the database folder, starts the database,
// PHP and nginx (each polled until ready, as the supervisor does), creates the database and
// login, unpacks WordPress and runs WP-CLI's `config create` and `core install`. The script is
// handed its configuration files ready-made, which only makes it faster.
//
// start-site MIRROR [rounds]: times start_site of a created, stopped site, the front-proxy
// refresh included, against a script that starts the same three programs.
//
// Runs alternate; each round prints both times, the last line is the median ratio ours / script.

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "registry.hpp"
#include "vornek/app/access/site_access.hpp"
#include "vornek/app/ops/create.hpp"
#include "vornek/app/ops/lifecycle.hpp"
#include "vornek/app/ops/runtimes.hpp"
#include "vornek/app/state/app_state.hpp"
#include "vornek/provision/install.hpp"
#include "vornek/provision/wordpress.hpp"
#include "vornek/provision/wp_cli.hpp"
#include "vornek/services/configs.hpp"
#include "vornek/services/site_services.hpp"
#include "vornek/services/specs.hpp"
#include "vornek/supervisor/platform.hpp"
#include "vornek/testing/http_server.hpp"
#include "vornek/testing/scoped_env.hpp"
#include "vornek/testing/seeded_runtimes.hpp"
#include "vornek/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace platform = vornek::supervisor::platform;
namespace ops = vornek::app::ops;
namespace provision = vornek::provision;
using Clock = std::chrono::steady_clock;
using vornek::supervisor::readiness::Tcp;
using vornek::supervisor::readiness::UnixSocket;

// Uses the steady clock, so a change of the system time during a run cannot distort a result. The
// fraction is kept: 1500 microseconds gives 1.5.
double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Takes its own copy, so sorting leaves the caller's rounds in order. An even count averages the
// middle two: {4, 1, 3, 2} gives 2.5. With no rounds the result is 0, not a read past the end.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Makes one shell word of any text. Nothing is special inside single quotes but the quote itself,
// which is closed, escaped and reopened: it's becomes 'it'\''s'.
std::string q(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Ends without a newline or redirection, so that callers can put the line behind a pipe or add
// their own redirections.
std::string command_line(const fs::path& program, const std::vector<std::string>& args) {
    std::string line = q(program.string());
    for (const auto& a : args) line += " " + q(a);
    return line;
}

// The shell lines that start the site's servers in order, each polled until it is ready with the
// supervisor's 150 ms step, every pid appended to $PIDS.
std::string start_lines(const std::vector<vornek::supervisor::ServiceSpec>& specs) {
    // /dev/tcp is a feature of bash, not of plain sh, hence the /bin/bash in run_script. The
    // subshell closes descriptor 3 again on exit, and a failed connection does not trip set -e
    // because it is the loop's condition. The loop has no limit of its own.
    std::string s =
        "wait_port() { until (exec 3<>/dev/tcp/127.0.0.1/$1) 2>/dev/null; do sleep 0.15; done; }\n";
    for (const auto& spec : specs) {
        // A socket file left by the previous round would satisfy the -S test below at once, so it
        // goes before the program starts.
        if (const auto* sock = std::get_if<UnixSocket>(&*spec.readiness))
            s += "rm -f " + q(sock->path.string()) + "\n";
        // The subshell execs env, which in turn execs the program, so $! is the pid of the server
        // itself and a signal sent to it reaches no mere wrapper shell. Each spec must carry a
        // readiness value, since it is dereferenced here without a check.
        std::string line = "(cd " + q(spec.working_dir.string()) + " && exec env";
        for (const auto& [k, v] : spec.env) line += " " + q(k + "=" + v);
        line += " " + command_line(spec.program, spec.args) + " </dev/null >/dev/null 2>&1) &\n";
        // The pid is written before the wait, so a server that never gets ready is still on the
        // list when run_script cleans up after a failure.
        s += line + "echo $! >> \"$PIDS\"\n";
        // The shell can only see that the socket file exists, not connect to it. Any spec without
        // a unix socket has to be a Tcp one, or std::get throws.
        if (const auto* sock = std::get_if<UnixSocket>(&*spec.readiness)) {
            s += fmt::format("until [ -S {} ]; do sleep 0.15; done\n", q(sock->path.string()));
        } else {
            s += fmt::format("wait_port {}\n", std::get<Tcp>(*spec.readiness).address.port);
        }
    }
    return s;
}

// Ends the servers a script left running and uses up its pid list. A missing list means that the
// script failed before it started any, which run_script's failure path can meet.
void kill_listed(const fs::path& pid_list) {
    if (!fs::exists(pid_list)) return;
    const std::string text = vornek::testing::read_file(pid_list);
    std::vector<pid_t> pids;
    // One pid per line, blank lines skipped, a last line without a newline accepted. "12\n34\n"
    // reads 12 from offset 0 and 34 from offset 3, then stops at 6.
    for (std::size_t at = 0; at < text.size();) {
        auto end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        if (end > at) pids.push_back(static_cast<pid_t>(std::stol(text.substr(at, end - at))));
        at = end + 1;
    }
    // Last started, first stopped: the web server and PHP are gone before the database they use.
    for (auto it = pids.rbegin(); it != pids.rend(); ++it) {
        ::kill(*it, SIGTERM);
        // The servers are children of the script's shell, not of this process, so their end is
        // polled for: up to 1000 checks 10 ms apart, about ten seconds for each.
        for (int i = 0; i < 1000 && platform::process_exists(static_cast<std::uint32_t>(*it)); ++i)
            ::usleep(10000);
    }
    // Scripts append to this file. Left in place, it would hand the next round old pids, which may
    // belong to other processes by then.
    fs::remove(pid_list);
}

// Returns the script's run time in milliseconds and leaves its servers running. The caller must
// follow with kill_listed, which keeps the shutdown out of the measured time.
double run_script(const fs::path& script, const fs::path& pid_list) {
    platform::SpawnOptions sh;
    sh.program = "/bin/bash";
    sh.args = {script.string()};
    sh.env = {{"PIDS", pid_list.string()}};
    sh.new_session = false;
    sh.die_with_parent = false;
    const auto t = Clock::now();
    // The script's polling loops would wait forever for a server that never comes up; this limit
    // covers the whole run.
    auto out = platform::run(sh, std::chrono::seconds(120));
    const double took = ms_since(t);
    if (!out || !out->status.success()) {
        // Whatever the script started before it failed must not outlive the benchmark.
        kill_listed(pid_list);
        throw std::runtime_error("the script failed: " +
                                 (out ? out->stdout_bytes + out->stderr_bytes : std::string()));
    }
    return took;
}

// One engine in a private folder downloading from the mirror tree, its front proxy on free ports.
struct Bench {
    // Members are destroyed in reverse order, so the engine state is released while the
    // environment, the mirror and the folder still exist, and the folder goes last.
    vornek::testing::TempDir dir{"vornek-bench-sites"};
    vornek::testing::MirrorServer mirror;
    vornek::testing::ScopedEnv env;
    std::shared_ptr<vornek::app::AppState> state;

    explicit Bench(const fs::path& tree) {
        for (const auto& e : fs::recursive_directory_iterator(tree)) {
            if (!e.is_regular_file()) continue;
            const std::string rel = fs::relative(e.path(), tree).generic_string();
            mirror.add_file("https://" + rel, e.path());
            if (e.path().filename() == "index.html")
                mirror.add_file("https://" + rel.substr(0, rel.size() - 10), e.path());
        }
        // All variables are set before open_engine_at, so anything the engine reads while opening
        // already points into the private folder.
        env.set("VORNEK_MIRROR", mirror.mirror_url());
        env.set("WP_CLI_CACHE_DIR", (dir / "wp-cli-cache").string());
        env.set("VORNEK_HOSTS_PATH", (dir / "hosts").string());
        vornek::testing::write_file(dir / "hosts", "127.0.0.1 localhost\n");
        // No helper: the hosts entry becomes a warning, as for a user who dismisses the prompt.
        env.set("VORNEK_HELPER", (dir / "no-helper").string());
        // A base of 20000 gives 20500 and 21500. The sums are cast back to 16 bits, so the base
        // must not exceed 64035.
        const std::uint16_t base = vornek::testing::free_site_port();
        auto opened = vornek::app::open_engine_at(
            vornek::core::Paths{dir / "data", dir / "config", dir / "cache"},
            static_cast<std::uint16_t>(base + 500), static_cast<std::uint16_t>(base + 1500));
        if (!opened) throw std::runtime_error(opened.error().message);
        state = *opened;
        state->config.http_port_base = vornek::testing::free_site_port();
        state->config.https_port_base =
            static_cast<std::uint16_t>(state->config.http_port_base + 5);
    }
    // Runs also when an exception unwinds a benchmark, and then deletes the site a round left
    // behind. Sites go first, while the front proxy is still up. Errors are ignored, as a
    // destructor must not throw.
    ~Bench() {
        if (auto sites = state->store.list_sites()) {
            for (const auto& s : *sites) (void)ops::delete_site(*state, s.id);
        }
        vornek::router::stop_front_proxy_at_close(state->router);
    }

    // Throws on failure, so a creation that went wrong never counts as a time. The title and admin
    // values must match those run_create_site gives the script, or the two sides install different
    // sites.
    vornek::app::SiteView create(const std::string& name) {
        vornek::app::CreateSiteOpts o;
        o.name = name;
        o.title = "Bench";
        o.admin_user = "admin";
        o.admin_password = "bench password";
        o.admin_email = "admin@example.test";
        auto made = ops::create_site(*state, o);
        if (!made) throw std::runtime_error(made.error().text());
        return *made;
    }

    // A site record that is never stored, for the script's own folder and ports.
    vornek::store::Site scratch_site(const std::string& name) {
        // As the store does not know this site, delete_site cannot clean up after it: the caller
        // has to end its servers and remove its folder.
        vornek::store::Site s;
        s.name = name;
        s.domain = name + ".local";
        s.php_version = state->config.default_php;
        s.web_server = "nginx";
        s.db_engine = "mariadb";
        s.db_version = state->config.default_mariadb;
        s.db_name = name;
        s.http_port = vornek::testing::free_site_port();
        s.https_port = static_cast<std::uint16_t>(s.http_port + 5);
        return s;
    }
};

// The path is made absolute, so the files registered with the mirror do not depend on the working
// directory.
fs::path mirror_arg(const std::vector<std::string>& args) {
    if (args.empty())
        throw std::runtime_error("usage: vornek-bench create-site|start-site MIRROR [rounds]");
    return fs::absolute(args[0]);
}

int run_create_site(const std::vector<std::string>& args) {
    const fs::path tree = mirror_arg(args);
    // Text that is not a number makes std::stoi throw. Zero or a negative count skips the loop,
    // and the medians print as 0.
    const int rounds = args.size() > 1 ? std::stoi(args[1]) : 5;
    Bench bench(tree);
    // The warm-up fills the runtime and WordPress caches; it is not measured.
    const auto warm = bench.create(fmt::format("warm"));
    (void)ops::delete_site(*bench.state, warm.id);

    // Looked up once, after the warm-up, so every round unpacks the same cached archive. Here and
    // below, value() throws if a lookup failed.
    const std::string wp_version =
        provision::resolve_wp_version(bench.state->paths, "latest").value();
    const fs::path core_dir = provision::wp_cli_cache_dir();
    const fs::path archive = provision::wordpress_archive_path(core_dir, wp_version).value();
    // The version is spelled out in this path, so it has to follow the one the runtimes folder
    // really holds.
    const fs::path phar = bench.state->paths.runtimes_dir() / "wp-cli" / "2.12.0" / "wp-cli.phar";

    std::vector<double> ours, theirs, ratios;
    for (int i = 0; i < rounds; ++i) {
        auto t = Clock::now();
        const auto view = bench.create(fmt::format("ours{}", i));
        const double a = ms_since(t);
        (void)ops::delete_site(*bench.state, view.id);

        // The script's site: its configuration files written beforehand, untimed.
        const auto site = bench.scratch_site(fmt::format("script{}", i));
        auto config = ops::site_service_config(*bench.state, site);
        const auto runtimes = ops::resolve_site_runtimes(*bench.state, site);
        if (auto w = vornek::services::write_site_configs(config, runtimes); !w)
            throw std::runtime_error(w.error().message());
        auto cli = provision::wp_cli_for_site(bench.state->paths, site, phar, wp_version, core_dir)
                       .value();
        auto install = provision::wp_install_for_site(bench.state->paths, site, wp_version,
                                                      ops::site_db_login(*bench.state))
                           .value();
        // WordPress reaches the scratch site's own database over TCP, on the port the script's
        // server listens on.
        install.db_host = fmt::format("127.0.0.1:{}", config.db_port);
        install.title = "Bench";
        install.admin_user = "admin";
        install.admin_password = "bench password";
        install.admin_email = "admin@example.test";
        // The script picks entries 1 and 2 by position, so a change to the order of these steps
        // has to be carried over here.
        const auto steps = provision::provision_steps(install, cli);

        // With set -e a failing step ends the script with an error, which run_script turns into an
        // exception instead of a short, flattering time.
        std::string s = "#!/bin/bash\nset -e\n";
        s += "mkdir -p " + q((config.site_dir / "db").string()) + " " + q(install.path.string()) +
             "\n";
        // Has to finish before the database starts on this folder. --defaults-file must come first
        // among the options for MariaDB's tools to accept it. The base folder is two levels above
        // the server: /opt/db/bin/mariadbd gives /opt/db. The "normal" root login is what lets the
        // client below connect without a password.
        s += command_line(runtimes.db_install,
                          {"--defaults-file=" + (config.site_dir / "conf/mariadb/my.cnf").string(),
                           "--basedir=" + runtimes.db_server.parent_path().parent_path().string(),
                           "--datadir=" + (config.site_dir / "db").string(),
                           "--auth-root-authentication-method=normal"}) +
             " >/dev/null 2>&1\n";
        s += start_lines(vornek::services::service_specs(config, runtimes));
        // A fresh folder's root logs in without a password over TCP.
        const std::vector<std::string> client = {"--protocol=TCP", "--host=127.0.0.1",
                                                 fmt::format("--port={}", config.db_port),
                                                 "--user=root"};
        // printf '%s' passes the SQL on unchanged, whatever percent signs or backslashes it holds.
        // The pipe's status is that of the client, so a failed statement stops the script.
        s += "printf '%s' " + q(vornek::services::provisioning_sql(config)) + " | " +
             command_line(runtimes.db_client, client) + "\n";
        // Drops the archive's top folder, so wordpress/wp-load.php lands as wp-load.php directly
        // in the site. tar -C needs the folder to exist, hence the mkdir above.
        s += "tar -xzf " + q(archive.string()) + " --strip-components=1 -C " +
             q(install.path.string()) + "\n";
        s += "cd " + q(install.path.string()) + "\n";
        // Only standard output is dropped. Error text still reaches run_script, which puts it into
        // its exception.
        s += command_line(cli.php, provision::wp_cli_command_line(cli, steps[1].args)) +
             " >/dev/null\n";
        s += "printf '%s' " + q(steps[2].input.stdin_bytes) + " | " +
             command_line(cli.php, provision::wp_cli_command_line(cli, steps[2].args)) +
             " >/dev/null\n";
        const fs::path script = bench.dir / fmt::format("create{}.sh", i);
        vornek::testing::write_file(script, s);
        const fs::path pids = bench.dir / "script.pids";
        const double b = run_script(script, pids);
        // The servers must be gone before their folder is removed, or they could still write into
        // it.
        kill_listed(pids);
        fs::remove_all(config.site_dir);

        ours.push_back(a);
        theirs.push_back(b);
        // Each ratio compares two runs made close together, so a slow spell of the machine affects
        // both sides. Their median can differ from the ratio of the medians: 100/200 and 300/400
        // give 0.625, while 200/300 is 0.667.
        ratios.push_back(a / b);
        fmt::print("round {}: ours {:.0f} ms, script {:.0f} ms, ratio {:.3f}\n", i, a, b, a / b);
    }
    fmt::print("median: ours {:.0f} ms, script {:.0f} ms\n", median(ours), median(theirs));
    fmt::print("{:.3f}\n", median(ratios));
    return 0;
}

int run_start_site(const std::vector<std::string>& args) {
    const fs::path tree = mirror_arg(args);
    const int rounds = args.size() > 1 ? std::stoi(args[1]) : 10;
    Bench bench(tree);
    const auto view = bench.create("started");
    // Creation leaves the site running, and both sides are to be timed from a stopped one.
    if (auto s = ops::stop_site(*bench.state, view.id); !s)
        throw std::runtime_error(s.error().text());
    const auto site = bench.state->store.get_site(view.id).value().value();
    const auto config = ops::site_service_config(*bench.state, site);
    const auto runtimes = ops::resolve_site_runtimes(*bench.state, site);
    // One script serves all rounds, as it starts this same site with the same ports and database
    // folder. The engine's servers and the script's must therefore never run together: each side
    // is stopped before the other starts.
    const fs::path script = bench.dir / "start.sh";
    vornek::testing::write_file(
        script,
        "#!/bin/bash\nset -e\n" + start_lines(vornek::services::service_specs(config, runtimes)));
    const fs::path pids = bench.dir / "script.pids";

    std::vector<double> ours, theirs, ratios;
    for (int i = 0; i < rounds; ++i) {
        auto t = Clock::now();
        auto started = ops::start_site(*bench.state, view.id);
        // Read before the error check and the stop, so that only the start counts.
        const double a = ms_since(t);
        if (!started) throw std::runtime_error(started.error().text());
        if (auto s = ops::stop_site(*bench.state, view.id); !s)
            throw std::runtime_error(s.error().text());

        const double b = run_script(script, pids);
        // Frees the ports and the database folder for the next start_site, and for the breakdown
        // after the last round.
        kill_listed(pids);
        ours.push_back(a);
        theirs.push_back(b);
        ratios.push_back(a / b);
        fmt::print("round {}: ours {:.0f} ms, script {:.0f} ms, ratio {:.3f}\n", i, a, b, a / b);
    }
    // Where our time goes, once: the runtime checks, the services, then access and the front proxy.
    {
        // The site is stopped at this point, so each part does its full work. Results are ignored
        // because these figures are only for information and do not enter the medians.
        auto t = Clock::now();
        (void)ops::ensure_site_runtimes(*bench.state, site);
        const double runtimes_ms = ms_since(t);
        t = Clock::now();
        (void)vornek::services::start_site_services(config, bench.state->supervisor, runtimes);
        const double services_ms = ms_since(t);
        t = Clock::now();
        (void)vornek::app::access::ensure_site_access(*bench.state, site);
        const double access_ms = ms_since(t);
        fmt::print("runtimes {:.0f} ms, services {:.0f} ms, access {:.0f} ms\n", runtimes_ms,
                   services_ms, access_ms);
        (void)ops::stop_site(*bench.state, view.id);
    }
    fmt::print("median: ours {:.0f} ms, script {:.0f} ms\n", median(ours), median(theirs));
    fmt::print("{:.3f}\n", median(ratios));
    return 0;
}

// The defaults in the usage texts are plain words: 5 and 10 must be kept equal to the fallbacks in
// run_create_site and run_start_site.
bench::Registration create_reg{"create-site", "MIRROR [rounds=5]", run_create_site};
bench::Registration start_reg{"start-site", "MIRROR [rounds=10]", run_start_site};

}  // namespace
