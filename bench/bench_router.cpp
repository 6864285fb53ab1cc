// proxy-refresh: with the front proxy running over N routes (a quarter of them HTTPS), how long
// one router_apply takes that adds a route (render, write, nginx -t, reload) until the new site
// answers through the proxy, against a shell script that writes the same file, runs the same
// nginx -t, signals the reload by hand and polls for the new site. Both poll every 5 ms. Runs
// alternate, each round with a new site name; the last line is the median ratio ours / script.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "registry.hpp"
#include "vornek/router/router.hpp"
#include "vornek/supervisor/platform.hpp"
#include "vornek/testing/http_server.hpp"
#include "vornek/testing/seeded_runtimes.hpp"
#include "vornek/testing/temp_dir.hpp"
#include "vornek/tls/ca.hpp"

namespace {

namespace fs = std::filesystem;
namespace platform = vornek::supervisor::platform;
namespace router = vornek::router;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
    // With rounds=0 the lists stay empty, and the summary prints 0 instead of indexing past the
    // end.
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    // An even count averages the two middle values: 1, 2, 3 and 10 give 2.5.
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

/// One HTTP/1.0 request for host on 127.0.0.1:port; true when the status is 200.
bool answers(std::uint16_t port, const std::string& host) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = false;
    // A refused connection is an ordinary false here, because wait_answers simply tries again.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        // The Host line is what selects the site within the proxy, as all sites share one address
        // and port.
        std::string request = fmt::format("GET / HTTP/1.0\r\nHost: {}\r\n\r\n", host);
        if (::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
            char buffer[64] = {};
            ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
            // In "HTTP/1.1 200 OK" the version fills the first 8 characters, so the five from
            // index 8 are " 200 ". At least 13 bytes must have arrived for that range to be
            // complete; a shorter read counts as no answer.
            ok = n > 12 &&
                 std::string_view(buffer, static_cast<std::size_t>(n)).substr(8, 5) == " 200 ";
        }
    }
    ::close(fd);
    return ok;
}

void wait_answers(std::uint16_t port, const std::string& host) {
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!answers(port, host)) {
        // Checked only after a failed attempt, so the site is tried at least once.
        if (Clock::now() > deadline)
            throw std::runtime_error(host + " never answered through the proxy");
        // The same pause as the script's sleep, so that neither side gains from finer polling.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

/// The script: the file written through a temporary name and synced, nginx -t, the reload
/// signalled to the pid in the pid file, then a 5 ms poll until the new site answers.
std::string refresh_script() {
    // With set -e a failing write, test or signal ends the script with an error, which run_script
    // turns into an exception. Failed attempts in the until condition are exempt from that. Each
    // attempt runs in a subshell, so its descriptor 3 is closed with it. The loop has no limit of
    // its own and relies on the 60 seconds the caller allows.
    return "#!/bin/bash\n"
           "set -e\n"
           "cat \"$NEXT\" > \"$CONF.tmp\"\n"
           "sync \"$CONF.tmp\"\n"
           "mv -f \"$CONF.tmp\" \"$CONF\"\n"
           "\"$NGINX\" -p \"$PREFIX\" -c \"$CONF\" -e \"$ERRLOG\" -t 2>/dev/null\n"
           "kill -HUP \"$(head -n 1 \"$PIDFILE\")\"\n"
           "until (exec 3<>\"/dev/tcp/127.0.0.1/$PORT\" && printf 'GET / HTTP/1.0\\r\\nHost: "
           "%s\\r\\n\\r\\n' \"$HOST\" >&3 "
           "&& read -r status <&3 && [[ $status == *' 200 '* ]]) 2>/dev/null; do sleep 0.005; "
           "done\n";
}

int run_proxy_refresh(const std::vector<std::string>& args) {
    int sites = 200;
    int rounds = 10;
    for (const auto& a : args) {
        // rfind with position 0 is a prefix test. "sites=50" and a bare "50" both set the number
        // of sites, and a later argument overrides an earlier one.
        if (a.rfind("sites=", 0) == 0)
            sites = std::stoi(a.substr(6));
        else if (a.rfind("rounds=", 0) == 0)
            rounds = std::stoi(a.substr(7));
        else
            sites = std::stoi(a);
    }
    vornek::testing::TempDir data("vornek-bench-proxy");
    const fs::path nginx =
        vornek::testing::seed_debian_runtimes(data / "runtimes").nginx_dir / "nginx";
    auto ca = vornek::tls::ensure_root_ca(data / "ca");
    if (!ca) throw std::runtime_error(ca.error().message());
    // One server stands behind all routes, so the answer shows that the proxy knows the host, not
    // which backend it chose.
    vornek::testing::HttpServer backend;
    backend.handle("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("ok", "text/plain");
    });

    auto make_route = [&](const std::string& domain, bool https) {
        router::Route r;
        r.server_name = domain;
        // The certificate paths are filled in for plain HTTP routes too, although files are issued
        // only for the HTTPS ones.
        r.cert_path = vornek::tls::site_cert_path(data / "ca", domain);
        r.key_path = vornek::tls::site_key_path(data / "ca", domain);
        r.upstream_port = backend.port();
        r.http_port = backend.port();
        r.https = https;
        return r;
    };
    std::vector<router::Route> routes;
    for (int i = 0; i < sites; ++i) {
        const std::string domain = fmt::format("site{:03}.test", i);
        // Routes 0, 4, 8 and so on use HTTPS, which is 50 of the default 200.
        const bool https = i % 4 == 0;
        if (https) {
            // Has to happen before the first router_apply, since nginx loads the certificate files
            // a configuration names when it tests or starts with it.
            if (auto r = vornek::tls::issue_site_certificate(*ca, data / "ca", domain); !r) {
                throw std::runtime_error(r.error().message());
            }
        }
        routes.push_back(make_route(domain, https));
    }

    const std::uint16_t http_port = vornek::testing::free_site_port();
    router::Router proxy(nginx, data / "run/router", http_port,
                         static_cast<std::uint16_t>(http_port + 1000));
    // Brings the proxy up with the base routes, so that every later run measures a change to a
    // running proxy and not a start.
    if (auto r = router::router_apply(proxy, routes); !r)
        throw std::runtime_error(r.error().message());

    const fs::path script = data / "refresh.sh";
    const fs::path next = data / "next.conf";
    vornek::testing::write_file(script, refresh_script());
    auto run_script = [&](const std::string& host) {
        // Starts from the base list each time, so the host added by the previous run drops out and
        // every run handles exactly one route more than sites.
        std::vector<router::Route> with_new = routes;
        with_new.push_back(make_route(host, false));
        vornek::testing::write_file(
            next, router::render_router_conf(with_new, router::render_options(proxy)));
        platform::SpawnOptions sh;
        sh.program = "/bin/bash";
        sh.args = {script.string()};
        // The script takes all its paths from these variables. CONF and PIDFILE belong to the
        // running proxy, so the script replaces the file that proxy was started with and signals
        // that same process.
        sh.env = {{"NEXT", next.string()},
                  {"CONF", router::router_conf_path(proxy.prefix()).string()},
                  {"NGINX", nginx.string()},
                  {"PREFIX", proxy.prefix().string()},
                  {"ERRLOG", router::router_error_log_path(proxy.prefix()).string()},
                  {"PIDFILE", router::router_pid_path(proxy.prefix()).string()},
                  {"PORT", std::to_string(http_port)},
                  {"HOST", host}};
        // The configuration is already rendered at this point, so the script is not charged for
        // rendering, whereas router_apply does that work inside its own timing.
        auto t = Clock::now();
        auto out = platform::run(sh, std::chrono::seconds(60));
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
        if (!out || !out->status.success()) {
            throw std::runtime_error("the refresh script failed: " +
                                     (out ? out->stderr_bytes : out.error().message()));
        }
        return ms;
    };
    auto run_ours = [&](const std::string& host) {
        std::vector<router::Route> with_new = routes;
        with_new.push_back(make_route(host, false));
        // Covers the apply and the wait together, matching the script, whose run also ends only
        // when the new site answers.
        auto t = Clock::now();
        if (auto r = router::router_apply(proxy, with_new); !r)
            throw std::runtime_error(r.error().message());
        wait_answers(http_port, host);
        return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
    };

    // One unmeasured round of each warms the page cache and nginx's first reload.
    run_ours("warm-ours.test");
    run_script("warm-script.test");
    std::vector<double> ours, theirs, ratios;
    for (int i = 0; i < rounds; ++i) {
        // A name used before might still be answered by a worker with an older configuration,
        // which would end the wait too early, so each run gets its own.
        double a = run_ours(fmt::format("new-ours-{}.test", i));
        double b = run_script(fmt::format("new-script-{}.test", i));
        ours.push_back(a);
        theirs.push_back(b);
        // The ratio is formed within a round, where both runs met similar conditions, and the
        // median is taken over these ratios: 30 ms against 40 ms gives 0.750.
        ratios.push_back(a / b);
        fmt::print("round {}: ours {:.1f} ms, script {:.1f} ms, ratio {:.3f}\n", i + 1, a, b,
                   a / b);
    }
    // The proxy's prefix lies in the temporary folder, so it is stopped while that folder still
    // exists.
    router::stop_front_proxy_at_close(proxy);
    fmt::print("median over {} routes: ours {:.1f} ms, script {:.1f} ms\n", sites, median(ours),
               median(theirs));
    // Printed alone on the last line so that it is easy to pick out; below 1 means router_apply
    // was faster than the script.
    fmt::print("{:.3f}\n", median(ratios));
    return 0;
}

bench::Registration reg{"proxy-refresh", "[sites=200] [rounds=10]", run_proxy_refresh};

}  // namespace
