// Site reachability over real parts: the diagnosis over loopback sockets, the front proxy as
// Debian's nginx on free high ports, a real store and CA, and a stand-in helper that records
// every action it is asked for.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vornek/app/access/site_access.hpp"
#include "vornek/core/unique_fd.hpp"
#include "vornek/store/store.hpp"
#include "vornek/supervisor/platform.hpp"
#include "vornek/testing/http_server.hpp"
#include "vornek/testing/scoped_env.hpp"
#include "vornek/testing/seeded_runtimes.hpp"
#include "vornek/testing/temp_dir.hpp"

namespace vornek::app::access {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

const std::string kBegin = "# BEGIN vornek managed block\n";
const std::string kEnd = "# END vornek managed block\n";

// Flattens a report into one line, so a single comparison covers all these fields and a mismatch
// prints the complete state. The messages are joined in order, which makes their order part of the
// check.
std::string describe(const SiteAccess& r) {
    return fmt::format(
        "domain={} running={} hostsEntry={} resolves={} routerUp={} backendUp={} needsPortGrant={} "
        "ok={} "
        "messages=[{}]",
        r.domain, r.running, r.hosts_entry, r.resolves, r.router_up, r.backend_up,
        r.needs_port_grant, r.ok, fmt::join(r.messages, " | "));
}

// A loopback port that accepts connections while the owner lives, or one that refuses them.
struct Port {
    core::UniqueFd fd;
    std::uint16_t number = 0;
};

// Binds to port 0 so the kernel picks a free number, then reads it back. With listening false the
// socket stays bound but connections are refused, and nobody else can take the port meanwhile.
Port port(bool listening) {
    Port p{core::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(p.fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(p.fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
    p.number = ntohs(address.sin_port);
    if (listening) ::listen(p.fd.get(), 16);
    return p;
}

// Builds a record by hand, without a store. The id 7 agrees with the site:7 tag in the fixture
// block, and the name mysite is what the "not started" message quotes, while the hosts messages
// quote the domain.
store::Site site_record(std::string domain, bool https, store::SiteStatus status,
                        std::uint16_t http_port) {
    store::Site site;
    site.id = 7;
    site.name = "mysite";
    site.domain = std::move(domain);
    site.https = https;
    site.status = status;
    site.http_port = http_port;
    return site;
}

// Checks the diagnosis alone, with no helper and no nginx. In the table ok is true in just two
// rows, the first and the HTTPS one, where the site runs, its name resolves and both of its ports
// answer; those are also the rows without messages.
TEST(AccessDiagnosis, RealSocketsTable) {
    const auto running = store::SiteStatus::Running;
    const auto stopped = store::SiteStatus::Stopped;
    // The system resolver knows nothing of this fixture and uses the machine's own configuration.
    // That is how nowhere.invalid can be listed in the block and still not resolve, while
    // localhost resolves even in the row where the block is absent.
    const std::string in_block =
        kBegin + "127.0.0.1 localhost # site:7\n127.0.0.1 nowhere.invalid # site:8\n" + kEnd;
    // The placeholder is filled in per row, because the port is not known until that row's sockets
    // are bound.
    const std::string not_ready = "the front proxy is not serving on {}";
    struct Case {
        std::string what;
        std::string hosts;
        std::string domain;
        bool https;
        store::SiteStatus status;
        bool http_up, https_up, backend_up;
        bool hosts_entry, resolves, router_up, ok;
        std::vector<std::string> messages;  // "{}" stands for the front-proxy port of the site
    };
    // After the status come seven booleans: the plain, TLS and backend listeners, then the
    // expected hosts entry, resolution, front proxy and ok. The second row reads true, true, true
    // for the listeners and true, false, true, false for the outcome: everything answers, but the
    // name does not resolve.
    const std::vector<Case> cases = {
        {"all up: ok clears even the outside-line message",
         "127.0.0.1 localhost\n" + in_block,
         "localhost",
         false,
         running,
         true,
         false,
         true,
         true,
         true,
         true,
         true,
         {}},
        {"in the block but not resolved",
         in_block,
         "nowhere.invalid",
         false,
         running,
         true,
         true,
         true,
         true,
         false,
         true,
         false,
         {"nowhere.invalid is in the hosts file but the system resolver has not picked it up yet"}},
        {"front proxy and backend down, in that order",
         in_block,
         "localhost",
         false,
         running,
         false,
         true,
         false,
         true,
         true,
         false,
         false,
         {not_ready, "the site itself is not running (start it first)"}},
        {"a stopped site is probed but never ok",
         in_block,
         "localhost",
         false,
         stopped,
         true,
         true,
         false,
         true,
         true,
         true,
         false,
         {"mysite is not started \u2014 press Start"}},
        {"outside the block only: both hosts messages, then the stop",
         "127.0.0.1 localhost\n",
         "localhost",
         false,
         stopped,
         false,
         false,
         false,
         false,
         true,
         false,
         false,
         {"localhost is not in the hosts file, so the browser cannot resolve it",
          "the hosts file maps localhost outside Vornek's block (\u201c127.0.0.1 localhost\u201d) "
          "\u2014 that line is "
          "not ours to change, and while it is above Vornek's entries it is the one the resolver "
          "answers from",
          "mysite is not started \u2014 press Start"}},
        {"an HTTPS site is served on the TLS port",
         in_block,
         "localhost",
         true,
         running,
         false,
         true,
         true,
         true,
         true,
         true,
         true,
         {}},
        {"an HTTPS site with only the plain port up",
         in_block,
         "localhost",
         true,
         running,
         true,
         false,
         true,
         true,
         true,
         false,
         false,
         {not_ready}},
    };
    TempDir dir("vornek-diagnosis");
    for (const auto& c : cases) {
        write_file(dir / "hosts", c.hosts);
        ScopedEnv env;
        env.set("VORNEK_HOSTS_PATH", (dir / "hosts").string());
        // These three must stay alive until the diagnosis returns; a closed socket would turn an
        // expected listener into a refused port.
        Port http = port(c.http_up);
        Port tls = port(c.https_up);
        Port backend = port(c.backend_up);
        const store::Site site = site_record(c.domain, c.https, c.status, backend.number);
        // The pair holds the front proxy's ports, plain first and TLS second. The backend port
        // travels in the site record instead.
        SiteAccess got = diagnose_site_access(site, {http.number, tls.number});

        SiteAccess want;
        want.domain = c.domain;
        want.running = c.status == running;
        want.hosts_entry = c.hosts_entry;
        want.resolves = c.resolves;
        // The scheme of the site decides which front-proxy port matters. In the last row the plain
        // port is up and the TLS port down, so the HTTPS site is expected to have no front proxy.
        want.router_up = c.https ? c.https_up : c.http_up;
        want.backend_up = c.backend_up;
        want.ok = c.ok;
        for (const auto& m : c.messages) {
            // The format text comes from the table, so fmt must be told to parse it at run time.
            // Messages without a placeholder pass through unchanged, since fmt ignores surplus
            // arguments; a message with literal braces would need them doubled.
            want.messages.push_back(
                fmt::format(fmt::runtime(m), c.https ? tls.number : http.number));
        }
        EXPECT_EQ(describe(got), describe(want)) << c.what;
    }
}

// The pieces of one engine around a real store, CA and front proxy on free high ports, and a
// helper stand-in that appends each action line to a log and answers ok unless told otherwise.
class AccessEngine : public ::testing::Test {
  protected:
    // Everything lives under one temporary directory. The order matters: the runtimes must be
    // seeded before the nginx path is taken from them, and the program and ports must be known
    // before the router is built. The hosts file starts without a managed block, so a test that
    // needs an entry writes its own.
    void SetUp() override {
        const fs::path data = dir_.path() / "data";
        runtimes_ = testing::seed_debian_runtimes(data / "runtimes");
        auto opened = store::open_store(data / "vornek.sqlite3");
        ASSERT_TRUE(opened.has_value());
        store_ = std::make_unique<store::Store>(std::move(*opened));
        auto ca = tls::ensure_root_ca(data / "ca");
        ASSERT_TRUE(ca.has_value()) << ca.error().message();
        ca_ = *ca;
        proxy_program_ = runtimes_.nginx_dir / "nginx";
        // The router's two ports lie 1000 and 2000 above a free base, so a base of 20000 gives
        // 21000 and 22000. Both are above the privileged range, which lets an ordinary user run
        // the real nginx.
        const std::uint16_t base = testing::free_site_port();
        router_ = std::make_unique<router::Router>(proxy_program_, data / "run" / "router",
                                                   base + 1000, base + 2000);
        write_file(hosts_, "127.0.0.1 localhost\n");
        env_.set("VORNEK_HOSTS_PATH", hosts_.string());
        // Takes effect in builds with VORNEK_TEST_HOOKS; without them the granted copy is looked
        // up in a fixed system directory, as the last test shows.
        env_.set("VORNEK_GRANT_DIR", (dir_ / "granted").string());
        env_.set("VORNEK_HELPER", helper_.string());
        helper_answers("");
    }
    // A test may have left an nginx running. It has to be stopped here, while the router and the
    // temporary directory still exist, because the fixture's members are destroyed after TearDown.
    void TearDown() override { router::stop_front_proxy_at_close(*router_); }

    // The stand-in helper: the action named in `failing` answers hosts_io, every other ok; an
    // allow-port-bind first runs `on_grant`.
    void helper_answers(const std::string& failing, const std::string& on_grant = "") {
        // The script logs its arguments before it decides on an answer, so refused actions are
        // counted too. The JSON closes its single quotes around $1 so that the shell inserts the
        // action's name. With no on_grant the branch holds a colon, the shell's no-op, because an
        // empty then-branch is a syntax error. Rewriting the script leaves the log alone, so calls
        // add up over a whole test.
        write_file(
            helper_,
            "#!/bin/sh\n"
            "printf '%s\\n' \"$*\" >> '" +
                log_.string() +
                "'\n"
                "if [ \"$1\" = '" +
                failing +
                "' ]; then\n"
                "  echo "
                "'{\"status\":\"error\",\"action\":\"'$1'\",\"code\":\"hosts_io\",\"message\":"
                "\"disk full\"}'; exit 4\n"
                "fi\n"
                "if [ \"$1\" = allow-port-bind ]; then " +
                (on_grant.empty() ? ":" : on_grant) +
                "; fi\n"
                "echo "
                "'{\"status\":\"ok\",\"action\":\"'$1'\",\"changed\":true,\"detail\":null}'\n");
        // The runner starts the script as a program, so it needs the execute bit, which a newly
        // written text file does not normally have.
        fs::permissions(helper_, fs::perms::owner_all);
    }

    // The front proxy's program becomes one that is refused the privileged ports, the way an
    // unprivileged nginx without the grant is, until the marker file exists.
    void proxy_needs_grant() {
        // The member itself changes, because context() hands it on and the expected
        // allow-port-bind command line has to name this script, not the seeded nginx.
        proxy_program_ = dir_ / "proxy" / "nginx";
        // Calls with -t, -v or -V go to the real nginx, so configuration tests and version queries
        // still succeed and just the start is refused. Without the marker the loop finds the word
        // after -e, so "-e err.log" gives err.log, appends the line nginx writes when a bind is
        // denied, and exits with 1. Once the marker exists, the real nginx runs with the same
        // arguments.
        write_file(
            proxy_program_,
            "#!/bin/sh\n"
            "for a in \"$@\"; do case \"$a\" in -t|-v|-V) exec /usr/sbin/nginx \"$@\";; esac; "
            "done\n"
            "[ -e '" +
                marker_.string() +
                "' ] && exec /usr/sbin/nginx \"$@\"\n"
                "log=; prev=; for a in \"$@\"; do [ \"$prev\" = -e ] && log=$a; prev=$a; done\n"
                "echo '2026/12/31 12:00:00 [emerg] 1#1: bind() to 127.0.0.1:80 failed (13: "
                "Permission denied)' >> \"$log\"\n"
                "exit 1\n");
        fs::permissions(proxy_program_, fs::perms::owner_all);
        // The router was built in SetUp with the earlier path, so it must be told as well;
        // otherwise it would go on starting the real nginx.
        router_->set_bin(proxy_program_);
    }

    std::string grant_creates_marker() const { return "touch '" + marker_.string() + "'"; }

    // Built anew for each call, so a program path changed by proxy_needs_grant is picked up by the
    // next command.
    AccessContext context() {
        return AccessContext{*store_,        ca_,    dir_.path() / "data" / "ca", *router_,
                             proxy_program_, runner_};
    }

    // Running here is just a status in the store: no process is started, and a test that wants the
    // site to answer must have its own server on http_port. The HTTPS port is taken as the next
    // number up, so http_port must leave room for it.
    store::Site add_site(const std::string& name, const std::string& domain,
                         std::uint16_t http_port, bool https, bool running) {
        store::NewSite n;
        n.name = name;
        n.domain = domain;
        n.path = (dir_ / name).string();
        n.php_version = "8.2.0";
        n.web_server = "nginx";
        n.db_engine = "mariadb";
        n.db_version = "11.8.8";
        n.db_name = name;
        n.http_port = http_port;
        n.https_port = static_cast<std::uint16_t>(http_port + 1);
        n.https = https;
        auto site = store_->insert_site(n);
        EXPECT_TRUE(site.has_value());
        if (running) {
            // A new site is inserted without a status, so it is set in a second step. The returned
            // record was read before that and is adjusted by hand to agree with the store.
            EXPECT_TRUE(store_->set_site_status(site->id, store::SiteStatus::Running).has_value());
            site->status = store::SiteStatus::Running;
        }
        return *site;
    }

    // Returns one entry per helper run since the start of the test, in order. A missing log means
    // that no helper has run.
    std::vector<std::string> helper_calls() const {
        std::vector<std::string> calls;
        if (!fs::exists(log_)) return calls;
        std::string text = testing::read_file(log_);
        // For the text "a\nb\n" the loop takes "a" from 0 to 1, then "b" from 2 to 3, and at 4
        // finds no newline and ends. Text after the last newline would be left out, which loses
        // nothing here because the script ends each entry with one.
        for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos;
             at = end + 1) {
            calls.push_back(text.substr(at, end - at));
        }
        return calls;
    }

    std::string fetch(const std::string& host) {
        supervisor::platform::SpawnOptions options;
        options.program = "curl";
        options.args = {"-s",
                        "--max-time",
                        "5",
                        "--resolve",
                        fmt::format("{}:{}:127.0.0.1", host, router_->http_port()),
                        fmt::format("http://{}:{}/", host, router_->http_port())};
        auto run = supervisor::platform::run(options, std::chrono::seconds(10));
        return run ? run->stdout_bytes : std::string("curl failed");
    }

    // Declared first because the paths below are built from it in declaration order. It is also
    // destroyed last, so the directory outlasts the store and the router that use it.
    TempDir dir_{"vornek-access"};
    ScopedEnv env_;
    fs::path hosts_ = dir_ / "hosts";
    fs::path helper_ = dir_ / "helper" / "vornek-helper";
    fs::path log_ = dir_ / "helper.log";
    // Absent until a grant creates it; its existence is the whole state of the pretended port
    // permission.
    fs::path marker_ = dir_ / "granted.marker";
    testing::SeededRuntimes runtimes_;
    std::unique_ptr<store::Store> store_;
    tls::LocalCa ca_;
    fs::path proxy_program_;
    // A pointer, since the router can be built only in SetUp, when the program and the free ports
    // are known.
    std::unique_ptr<router::Router> router_;
    elevate::HelperRunner runner_{elevate::ElevationMethod::Direct};
};

// Walks one site through three states of the hosts entry: present, missing with a helper that
// claims success, and missing with a helper that fails. The backend is a real HTTP server, so the
// fetch goes through nginx to the site and back.
TEST_F(AccessEngine, FixSiteAccessAsksTheHelperOnlyForWhatIsMissing) {
    testing::HttpServer backend;
    backend.serve_bytes("/", "site one", "text/plain");
    write_file(hosts_, "127.0.0.1 localhost\n" + kBegin + "127.0.0.1 one.test # site:1\n" + kEnd);
    const store::Site site = add_site("one", "one.test", backend.port(), false, true);
    // Expected even when all else is right: the entry exists in the fixture file, but the system
    // resolver does not read that file and does not know one.test.
    const std::string not_resolved =
        "one.test is in the hosts file but the system resolver has not picked it up yet";

    // The entry is there and the front proxy applies cleanly: no helper runs at all.
    auto report = fix_site_access(context(), site.id);
    ASSERT_TRUE(report.has_value());
    EXPECT_TRUE(report->hosts_entry && report->router_up && report->backend_up)
        << describe(*report);
    EXPECT_EQ(report->messages, std::vector<std::string>{not_resolved});
    // The list of calls is printed on failure, so an unwanted action can be identified at once.
    EXPECT_TRUE(helper_calls().empty()) << fmt::format("{}", fmt::join(helper_calls(), " | "));
    EXPECT_EQ(fetch("one.test"), "site one");

    // Without the entry the helper is asked for exactly that, and the report says why it is
    // still missing (the stand-in changed nothing).
    write_file(hosts_, "127.0.0.1 localhost\n");
    report = fix_site_access(context(), site.id);
    ASSERT_TRUE(report.has_value());
    // Exactly one call, with the site's id, its domain and the loopback address. No
    // allow-port-bind appears, because the proxy's high ports need no permission.
    EXPECT_EQ(helper_calls(),
              std::vector<std::string>{fmt::format(
                  "add-hosts-entry --site-id {} --hostname one.test --ip 127.0.0.1", site.id)});
    EXPECT_EQ(report->messages,
              std::vector<std::string>{
                  "one.test is not in the hosts file, so the browser cannot resolve it"});

    // A failing helper puts its warning in front of the report's own messages.
    helper_answers("add-hosts-entry");
    report = fix_site_access(context(), site.id);
    ASSERT_TRUE(report.has_value());
    // The warning combines the error code, the helper's own message and the same command with sudo
    // for running by hand. The extra parentheses around the vector keep the commas in its braces
    // from splitting the macro's arguments.
    EXPECT_EQ(
        report->messages,
        (std::vector<std::string>{
            "hosts file: HostsIo: disk full \u2014 run this once: sudo " + helper_.string() +
                fmt::format(" add-hosts-entry --site-id {} --hostname one.test --ip 127.0.0.1",
                            site.id),
            "one.test is not in the hosts file, so the browser cannot resolve it"}));

    auto unknown = fix_site_access(context(), 999);
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error(), CmdError::not_found("site 999"));
    // The two calls are the successful and the failed add-hosts-entry from above. The unknown site
    // adds none, so the id is looked up before any helper is asked.
    EXPECT_EQ(helper_calls().size(), 2u);
}

// Takes the front proxy through the stages of the port grant: not allowed to ask, asked and
// refused, granted without effect, and granted with effect. The hosts entry is present from the
// start, so the helper log holds nothing but port grants.
TEST_F(AccessEngine, PortPermissionIsGrantedAndAppliedAgain) {
    testing::HttpServer backend;
    backend.serve_bytes("/", "granted site", "text/plain");
    write_file(hosts_, kBegin + "127.0.0.1 site.test # site:1\n" + kEnd);
    const store::Site site = add_site("one", "site.test", backend.port(), false, true);
    proxy_needs_grant();
    const std::string needs =
        "binding ports 80/443 needs permission the bundled nginx does not have";

    // Without the grant allowed, the refresh only says how to get it.
    EXPECT_EQ(
        refresh_front_proxy(context(), false),
        Warnings{
            needs +
            " \u2014 use \u201cFix site access\u201d to grant it (asks for your password once)"});
    // ensure_site_access gives the same hint as a refresh that may not ask: it reports the missing
    // permission but does not request it.
    EXPECT_EQ(
        ensure_site_access(context(), site),
        Warnings{
            needs +
            " \u2014 use \u201cFix site access\u201d to grant it (asks for your password once)"});
    EXPECT_TRUE(helper_calls().empty());

    // A refused grant stops there; a grant that does not help is reported after the second try.
    helper_answers("allow-port-bind");
    Warnings refused = refresh_front_proxy(context(), true);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0],
              "could not grant nginx the privileged ports: HostsIo: disk full \u2014 run this "
              "once: sudo " +
                  helper_.string() + " allow-port-bind --exe " + proxy_program_.string());
    helper_answers("");
    // The helper now answers ok but creates no marker, so the second start is refused just like
    // the first. The wording "still cannot start" sets this apart from a refused grant.
    EXPECT_EQ(refresh_front_proxy(context(), true),
              Warnings{"front proxy still cannot start: " + needs});

    // A grant that works is followed at once by a second apply, which serves the site.
    helper_answers("", grant_creates_marker());
    auto report = fix_site_access(context(), site.id);
    ASSERT_TRUE(report.has_value());
    EXPECT_TRUE(report->router_up) << describe(*report);
    // One call each from the refused, the useless and the working grant. The two earlier attempts
    // that were not allowed to ask left no trace, and the working one needed no second request.
    EXPECT_EQ(helper_calls(),
              (std::vector<std::string>{"allow-port-bind --exe " + proxy_program_.string(),
                                        "allow-port-bind --exe " + proxy_program_.string(),
                                        "allow-port-bind --exe " + proxy_program_.string()}));
    EXPECT_EQ(fetch("site.test"), "granted site");
}

// Shows that asking for a site's state can itself start the front proxy: the first report already
// describes the state after the refresh.
TEST_F(AccessEngine, SiteAccessRefreshesAFrontProxyThatShouldBeUp) {
    testing::HttpServer backend;
    backend.serve_bytes("/", "fresh", "text/plain");
    write_file(hosts_, kBegin + "127.0.0.1 one.test # site:1\n" + kEnd);
    const store::Site site = add_site("one", "one.test", backend.port(), false, true);

    // Nothing runs yet; the command starts the front proxy and reports the fresh state.
    auto report = site_access(context(), site.id);
    ASSERT_TRUE(report.has_value());
    EXPECT_TRUE(report->router_up && report->backend_up) << describe(*report);
    EXPECT_EQ(fetch("one.test"), "fresh");

    // When the refresh fails the report taken before it is the answer.
    router::stop_front_proxy_at_close(*router_);
    // The real nginx has been stopped first, since a running one would still answer on the port.
    // The configuration test of the new program passes but its start is refused, so the refresh
    // fails.
    proxy_needs_grant();
    report = site_access(context(), site.id);
    ASSERT_TRUE(report.has_value());
    EXPECT_FALSE(report->router_up);
    // Just the two findings of the diagnosis appear. The hint about the missing port permission,
    // which refresh_front_proxy would return, is not added to this report.
    EXPECT_EQ(report->messages,
              (std::vector<std::string>{
                  "one.test is in the hosts file but the system resolver has not picked it up yet",
                  fmt::format("the front proxy is not serving on {}", router_->http_port())}));
    // Even with the permission missing, this command does not turn to the helper; the grant is
    // left to fix_site_access.
    EXPECT_TRUE(helper_calls().empty());

    EXPECT_EQ(site_access(context(), 42).error(), CmdError::not_found("site 42"));
}

// The hosts file from SetUp has no entry for the domain, so the helper is asked and its failure
// becomes the single warning. The site is stopped and nothing listens on its port, yet neither
// fact is reported, since this command returns warnings and not a diagnosis.
TEST_F(AccessEngine, EnsureSiteAccessWarnsWhenTheEntryCannotBeAdded) {
    const store::Site site = add_site("one", "one.test", testing::free_site_port(), false, false);
    helper_answers("add-hosts-entry");
    Warnings warnings = ensure_site_access(context(), site);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0],
              "one.test will not resolve \u2014 HostsIo: disk full \u2014 run this once: sudo " +
                  helper_.string() +
                  fmt::format(" add-hosts-entry --site-id {} --hostname one.test --ip 127.0.0.1",
                              site.id));
    // The entry present: no helper run.
    write_file(hosts_, kBegin + "127.0.0.1 one.test # site:1\n" + kEnd);
    EXPECT_TRUE(ensure_site_access(context(), site).empty());
    // Still the one failed call from above: an entry already in the block is enough to leave the
    // helper alone.
    EXPECT_EQ(helper_calls().size(), 1u);
}

// With no sites there are no routes. The refresh then returns without warnings, and an empty list
// of routes is a success and not an error.
TEST_F(AccessEngine, EmptyStoreAppliesNothingAndWarnsOfNothing) {
    EXPECT_TRUE(refresh_front_proxy(context(), false).empty());
    auto routes = load_router_routes(context());
    ASSERT_TRUE(routes.has_value());
    EXPECT_TRUE(routes->empty());
}

// Routes are where certificates are kept up to date: building one for an HTTPS site issues a pair
// if the present one is absent, incomplete or signed by another root. Both the names and the order
// of insertion put the plain site first, so the indices below hold under either ordering.
TEST_F(AccessEngine, RoutesReissueCertificatesThatNoLongerHold) {
    const store::Site plain = add_site("a-plain", "plain.test", 31001, false, false);
    const store::Site secure = add_site("b-secure", "secure.test", 31003, true, false);
    const fs::path ca_dir = dir_.path() / "data" / "ca";
    const fs::path cert = tls::site_cert_path(ca_dir, "secure.test");
    const fs::path key = tls::site_key_path(ca_dir, "secure.test");

    auto routes = load_router_routes(context());
    ASSERT_TRUE(routes.has_value());
    // Both sites are stopped and still get a route, so the list does not depend on a site's
    // status. Nothing listens on 31001 or 31003 either; the ports are just copied from the
    // records.
    ASSERT_EQ(routes->size(), 2u);
    EXPECT_EQ((*routes)[0].server_name, "plain.test");
    EXPECT_EQ((*routes)[0].upstream_port, 31001);
    EXPECT_EQ((*routes)[0].http_port, 31001);
    EXPECT_EQ((*routes)[0].site_id, plain.id);
    EXPECT_FALSE((*routes)[0].https);
    // A plain HTTP site must not cause a certificate to be issued.
    EXPECT_FALSE(fs::exists(tls::site_cert_path(ca_dir, "plain.test")));
    EXPECT_EQ((*routes)[1].cert_path, cert);
    EXPECT_EQ((*routes)[1].key_path, key);
    EXPECT_EQ((*routes)[1].site_id, secure.id);
    EXPECT_TRUE((*routes)[1].https);
    ASSERT_TRUE(tls::site_certificate_current(ca_, ca_dir, "secure.test"));
    // Kept as a fingerprint: a certificate issued again differs in its bytes, so comparing the
    // file tells a kept pair from a renewed one.
    const std::string first = testing::read_file(cert);

    // A current pair is kept as it is.
    (void)route_for_site(context(), secure);
    EXPECT_EQ(testing::read_file(cert), first);

    // A lost key, and a pair signed by another root, are both issued again.
    fs::remove(key);
    (void)route_for_site(context(), secure);
    EXPECT_TRUE(tls::site_certificate_current(ca_, ca_dir, "secure.test"));
    // Only the key was deleted, yet the certificate changed as well: the two are issued together,
    // because a new key would not fit the old certificate.
    EXPECT_NE(testing::read_file(cert), first);

    TempDir other("vornek-other-ca");
    auto foreign = tls::ensure_root_ca(other.path());
    ASSERT_TRUE(foreign.has_value());
    // Signed by the foreign root but written into this engine's directory, over its own pair. Both
    // files exist and belong together, so what gives them away is the signature and not a missing
    // file.
    ASSERT_TRUE(tls::issue_site_certificate(*foreign, ca_dir, "secure.test").has_value());
    // Confirms the starting point; if the foreign pair counted as current, the check after the
    // next call would pass without anything having been issued.
    ASSERT_FALSE(tls::site_certificate_current(ca_, ca_dir, "secure.test"));
    (void)route_for_site(context(), secure);
    EXPECT_TRUE(tls::site_certificate_current(ca_, ca_dir, "secure.test"));
}

// The front proxy may run from a separate copy that holds the port permission, but only while that
// copy has the same bytes as the bundled program. Otherwise the bundled one is chosen, so an
// updated bundle is not shadowed by an outdated copy.
TEST_F(AccessEngine, TheGrantedCopyRunsOnlyWhileItMatches) {
    const fs::path bundled = dir_ / "bundle" / "nginx";
    write_file(bundled, "bundled program bytes");
    const fs::path granted = granted_program_path(bundled);
    EXPECT_TRUE(granted.filename().string().starts_with("nginx-"));
    EXPECT_EQ(front_proxy_binary(bundled), bundled);  // no copy yet
#if defined(VORNEK_TEST_HOOKS)
    // The copy lives in a directory named after the user id, so each user has a separate one.
    EXPECT_EQ(granted.parent_path(), dir_ / "granted" / std::to_string(::getuid()));
    write_file(granted, "bundled program bytes");
    EXPECT_EQ(front_proxy_binary(bundled), granted);
    // The path is unchanged and the file still exists, so falling back to the bundled program
    // shows that the content is compared and not just the presence of a copy.
    write_file(granted, "something else");
    EXPECT_EQ(front_proxy_binary(bundled), bundled);
#else
    // Here the location is fixed and the variable set in SetUp has no effect. The test checks just
    // the path and writes nothing, as this is a real system directory.
    EXPECT_EQ(granted.parent_path(),
              fs::path("/usr/local/libexec/vornek") / std::to_string(::getuid()));
#endif
}

}  // namespace
}  // namespace vornek::app::access
