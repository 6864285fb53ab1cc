#pragma once

// Loopback HTTP servers for tests: a cpp-httplib server on a free 127.0.0.1 port whose routes
// can be added at any time and whose requests are counted, a mirror laid out as VORNEK_MIRROR
// expects, and a raw server that writes a scripted byte stream for answers no well-behaved
// server gives (odd headers, early close, a stall).

#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vornek::testing {

class HttpServer {
public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    /// Starts serving on a free 127.0.0.1 port; throws when it cannot.
    HttpServer();
    virtual ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    std::uint16_t port() const { return port_; }
    /// "http://127.0.0.1:<port>".
    std::string base_url() const;
    /// The base URL followed by the path (which starts with "/").
    std::string url(std::string_view path) const;

    /// Answers GET path with the bytes and a Content-Length.
    void serve_bytes(const std::string& path, std::string body,
                     std::string content_type = "application/octet-stream");
    /// Answers GET path with the file's bytes, streamed, with a Content-Length.
    void serve_file(const std::string& path, const std::filesystem::path& file);
    /// Answers GET path with the bytes in chunked transfer encoding (no Content-Length).
    void serve_chunked(const std::string& path, std::string body, std::size_t chunk = 4096);
    /// Answers GET path with a redirect to location (no Location header when it is empty).
    void redirect(const std::string& path, const std::string& location, int status = 302);
    /// Answers GET path with the handler.
    void handle(const std::string& path, Handler handler);

    /// The number of requests received, in all or for one path.
    std::size_t request_count() const;
    std::size_t request_count(const std::string& path) const;

private:
    void dispatch(const httplib::Request& req, httplib::Response& res);

    httplib::Server server_;
    std::thread thread_;
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    std::map<std::string, Handler> routes_;
    std::map<std::string, std::size_t> counts_;
    std::size_t total_ = 0;
};

/// A loopback server laid out as VORNEK_MIRROR expects: upstream https://host/path is served at
/// <mirror>/host/path.
class MirrorServer : public HttpServer {
public:
    /// The value for VORNEK_MIRROR.
    std::string mirror_url() const { return base_url(); }
    /// The path on this server for an upstream URL ("/host/path").
    static std::string mirror_path(std::string_view upstream_url);
    /// Serves the bytes for an upstream URL.
    void add(std::string_view upstream_url, std::string body);
    /// Serves a file for an upstream URL.
    void add_file(std::string_view upstream_url, const std::filesystem::path& file);
    /// The number of requests for an upstream URL.
    std::size_t requests_for(std::string_view upstream_url) const { return request_count(mirror_path(upstream_url)); }
};

/// One step of a raw answer: bytes to write, then a pause.
struct RawStep {
    std::string bytes;
    std::chrono::milliseconds pause{0};
};

/// A TCP server on 127.0.0.1 that reads a request head from each connection and writes the
/// steps; then it closes the connection, or with `hold_open` keeps it silent until the server
/// is dropped.
class RawHttpServer {
public:
    explicit RawHttpServer(std::vector<RawStep> steps, bool hold_open = false);
    ~RawHttpServer();
    RawHttpServer(const RawHttpServer&) = delete;
    RawHttpServer& operator=(const RawHttpServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string url(std::string_view path) const;
    std::size_t connections() const;

private:
    void run();
    void answer(int fd);

    std::vector<RawStep> steps_;
    bool hold_open_;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::size_t connections_ = 0;
    std::vector<std::thread> workers_;
};

}  // namespace vornek::testing
