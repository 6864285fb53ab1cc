#pragma once

// What the real front-proxy tests share: the seeded nginx, one certificate authority, one
// echoing backend, a proxy on free ports, and curl.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "vornek/router/router.hpp"
#include "vornek/supervisor/platform.hpp"
#include "vornek/testing/http_server.hpp"
#include "vornek/testing/seeded_runtimes.hpp"
#include "vornek/testing/temp_dir.hpp"
#include "vornek/tls/ca.hpp"

namespace vornek::router_test {

namespace fs = std::filesystem;
namespace platform = vornek::supervisor::platform;
using namespace std::chrono_literals;
using router::Route;
using router::RouterError;
using vornek::testing::TempDir;
using vornek::testing::write_file;

/// What every test shares: the seeded nginx, one authority with certificates for shop.test and
/// blog.test, a garbage certificate for bad.test, and one backend that echoes what it was sent.
struct Shared {
    TempDir dir{"vornek-router-test"};
    fs::path nginx;
    fs::path ca_dir;
    tls::LocalCa ca;
    vornek::testing::HttpServer backend;

    Shared() {
        nginx = vornek::testing::seed_debian_runtimes(dir / "runtimes").nginx_dir / "nginx";
        ca_dir = dir / "ca";
        ca = tls::ensure_root_ca(ca_dir).value();
        for (const char* name : {"shop.test", "blog.test"}) {
            if (!tls::issue_site_certificate(ca, ca_dir, name))
                throw std::runtime_error("cannot issue");
        }
        write_file(tls::site_cert_path(ca_dir, "bad.test"),
                   "-----BEGIN CERTIFICATE-----\nnot a certificate\n");
        write_file(tls::site_key_path(ca_dir, "bad.test"), "garbage\n");
        backend.handle("/", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(fmt::format("backend host={} proto={}", req.get_header_value("Host"),
                                        req.get_header_value("X-Forwarded-Proto")),
                            "text/plain");
        });
    }
    fs::path root_pem() const { return tls::root_ca_cert_path(ca_dir); }
};

inline Shared* g_shared = nullptr;

/// Builds the shared fixture once per program and removes it (backend, folder) at the end.
class SharedEnvironment : public ::testing::Environment {
  public:
    void SetUp() override { g_shared = new Shared(); }
    void TearDown() override {
        delete g_shared;
        g_shared = nullptr;
    }
};

inline Shared& shared() {
    return *g_shared;
}

inline Route route(std::string domain, std::uint16_t port, bool https) {
    Route r;
    r.server_name = domain;
    r.cert_path = tls::site_cert_path(shared().ca_dir, domain);
    r.key_path = tls::site_key_path(shared().ca_dir, domain);
    r.upstream_port = port;
    r.http_port = port;
    r.https = https;
    return r;
}

/// A port on 127.0.0.1 with nothing listening on it.
inline std::uint16_t dead_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

/// A listening socket on 127.0.0.1:port, closed when dropped.
struct Listener {
    int fd = -1;
    explicit Listener(std::uint16_t port) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(fd, 4) != 0) {
            throw std::runtime_error("cannot listen");
        }
    }
    ~Listener() { ::close(fd); }
};

struct Reply {
    int status = 0;
    std::string body;
    std::string location;
};

/// One request with curl: host resolved to 127.0.0.1, TLS verified against the root.
inline Reply curl(const std::string& scheme, const std::string& host, std::uint16_t port) {
    platform::SpawnOptions o;
    o.program = "curl";
    o.args = {"-sS",
              "--max-time",
              "10",
              "--resolve",
              fmt::format("{}:{}:127.0.0.1", host, port),
              "--cacert",
              shared().root_pem().string(),
              "-o",
              "-",
              "-w",
              "\n%{http_code} %{redirect_url}",
              fmt::format("{}://{}:{}/", scheme, host, port)};
    auto out = platform::run(o, 20s);
    if (!out) return Reply{-1, out.error().message(), {}};
    if (!out->status.success()) return Reply{-1, out->stderr_bytes, {}};
    Reply r;
    auto nl = out->stdout_bytes.rfind('\n');
    r.body = out->stdout_bytes.substr(0, nl);
    auto tail = out->stdout_bytes.substr(nl + 1);
    r.status = std::stoi(tail.substr(0, tail.find(' ')));
    r.location = tail.substr(tail.find(' ') + 1);
    return r;
}

/// Polls until the request answers with status, at most timeout.
inline Reply curl_until(int status, const std::string& scheme, const std::string& host,
                        std::uint16_t port, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    Reply r;
    while (true) {
        r = curl(scheme, host, port);
        if (r.status == status || std::chrono::steady_clock::now() > deadline) return r;
        std::this_thread::sleep_for(50ms);
    }
}

/// A front proxy of its own on two free high ports, in a prefix of its own.
struct Proxy {
    TempDir prefix{"vornek-router-prefix"};
    std::uint16_t http;
    std::uint16_t https;
    std::unique_ptr<router::Router> router;

    Proxy() {
        http = vornek::testing::free_site_port();
        https = static_cast<std::uint16_t>(http + 1000);
        router = std::make_unique<router::Router>(shared().nginx, prefix.path(), http, https);
    }
    ~Proxy() { router::stop_front_proxy_at_close(*router); }
};

inline std::string show(const std::expected<void, RouterError>& r) {
    return r ? "ok" : r.error().message();
}

}  // namespace vornek::router_test
