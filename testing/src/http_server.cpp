/*
 * Runs loopback HTTP servers on their own threads for tests, each on a free port. HttpServer sends
 * every GET through one catch-all route to a table guarded by a mutex, so tests may add routes and
 * read request counts while it serves. The serving methods differ in the handler they store, and
 * MirrorServer keys the table by upstream host and path. RawHttpServer works on plain sockets and
 * replays fixed bytes and pauses, whatever was asked; a pipe tells its threads to stop.
 */
#include "vornek/testing/http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <stdexcept>

namespace vornek::testing {

namespace fs = std::filesystem;

HttpServer::HttpServer() {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res); });
    int port = server_.bind_to_any_port("127.0.0.1");
    if (port <= 0) throw std::runtime_error("test HTTP server: cannot bind 127.0.0.1");
    port_ = static_cast<std::uint16_t>(port);
    // Binding came first, so the port is known before the thread starts. Waiting until the server
    // runs lets a test send its first request as soon as the constructor returns.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

HttpServer::~HttpServer() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
}

std::string HttpServer::base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::string HttpServer::url(std::string_view path) const { return base_url() + std::string(path); }

void HttpServer::dispatch(const httplib::Request& req, httplib::Response& res) {
    Handler handler;
    {
        // Unknown paths are counted too. The handler is copied out and run after the lock is
        // released, so it may itself call handle or request_count, and a slow one does not hold up
        // other requests.
        std::lock_guard lock(mutex_);
        ++total_;
        ++counts_[req.path];
        auto it = routes_.find(req.path);
        if (it != routes_.end()) handler = it->second;
    }
    if (!handler) {
        res.status = 404;
        res.set_content("not found", "text/plain");
        return;
    }
    handler(req, res);
}

void HttpServer::handle(const std::string& path, Handler handler) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(handler);
}

void HttpServer::serve_bytes(const std::string& path, std::string body, std::string content_type) {
    auto shared = std::make_shared<std::string>(std::move(body));
    handle(path, [shared, content_type](const httplib::Request&, httplib::Response& res) {
        res.set_content(*shared, content_type.c_str());
    });
}

void HttpServer::serve_file(const std::string& path, const fs::path& file) {
    handle(path, [file](const httplib::Request&, httplib::Response& res) {
        // Size and content are read anew for each request, so a file replaced between two requests
        // is served in its new form. The stream and buffer are shared pointers because the
        // provider runs after this handler has returned.
        auto size = static_cast<std::size_t>(fs::file_size(file));
        auto in = std::make_shared<std::ifstream>(file, std::ios::binary);
        auto buffer = std::make_shared<std::vector<char>>(256 * 1024);
        res.set_content_provider(size, "application/octet-stream",
                                 [in, buffer](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                     in->seekg(static_cast<std::streamoff>(offset));
                                     // One call sends at most 256 KiB and the library calls again
                                     // from the next offset: 600 KiB go out as 256, 256 and 88. If
                                     // nothing could be read, the false result ends the response
                                     // early.
                                     std::size_t n = std::min(length, buffer->size());
                                     in->read(buffer->data(), static_cast<std::streamsize>(n));
                                     auto got = static_cast<std::size_t>(in->gcount());
                                     return got > 0 && sink.write(buffer->data(), got);
                                 });
    });
}

void HttpServer::serve_chunked(const std::string& path, std::string body, std::size_t chunk) {
    auto shared = std::make_shared<std::string>(std::move(body));
    handle(path, [shared, chunk](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream",
                                         [shared, chunk](std::size_t offset, httplib::DataSink& sink) {
                                             // With a body of 10 bytes and a chunk of 4, the
                                             // writes are 4, 4 and 2 bytes; the call at offset 10
                                             // then ends the body.
                                             if (offset >= shared->size()) {
                                                 sink.done();
                                                 return true;
                                             }
                                             std::size_t n = std::min(chunk, shared->size() - offset);
                                             return sink.write(shared->data() + offset, n);
                                         });
    });
}

void HttpServer::redirect(const std::string& path, const std::string& location, int status) {
    handle(path, [location, status](const httplib::Request&, httplib::Response& res) {
        res.status = status;
        if (!location.empty()) res.set_header("Location", location);
        res.set_content("moved", "text/plain");
    });
}

std::size_t HttpServer::request_count() const {
    std::lock_guard lock(mutex_);
    return total_;
}

std::size_t HttpServer::request_count(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = counts_.find(path);
    return it == counts_.end() ? 0 : it->second;
}

// Drops the scheme and keeps the rest: host h with path /a.zip becomes /h/a.zip, so the http and
// https forms share one route.
std::string MirrorServer::mirror_path(std::string_view upstream_url) {
    auto sep = upstream_url.find("://");
    if (sep == std::string_view::npos) throw std::invalid_argument("mirror: not a URL");
    return "/" + std::string(upstream_url.substr(sep + 3));
}

void MirrorServer::add(std::string_view upstream_url, std::string body) {
    serve_bytes(mirror_path(upstream_url), std::move(body));
}

void MirrorServer::add_file(std::string_view upstream_url, const fs::path& file) {
    serve_file(mirror_path(upstream_url), file);
}

RawHttpServer::RawHttpServer(std::vector<RawStep> steps, bool hold_open)
    : steps_(std::move(steps)), hold_open_(hold_open) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::runtime_error("raw server: socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose; getsockname below reads the choice back.
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0) {
        ::close(listen_fd_);
        throw std::runtime_error("raw server: bind");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("raw server: pipe");
    thread_ = std::thread([this] { run(); });
}

RawHttpServer::~RawHttpServer() {
    // The byte is never read, so the pipe stays readable and wakes the accept loop and every
    // worker polling it. The accept loop is joined first because it alone adds to workers_, and
    // the descriptors are closed once these threads have ended.
    char c = 1;
    [[maybe_unused]] auto n = ::write(wake_[1], &c, 1);
    if (thread_.joinable()) thread_.join();
    for (auto& w : workers_) {
        if (w.joinable()) w.join();
    }
    ::close(listen_fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

std::string RawHttpServer::url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

std::size_t RawHttpServer::connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
}

void RawHttpServer::run() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents != 0) return;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        {
            std::lock_guard lock(mutex_);
            ++connections_;
        }
        workers_.emplace_back([this, fd] { answer(fd); });
    }
}

void RawHttpServer::answer(int fd) {
    // Read the request head; its content does not matter.
    std::string head;
    char buf[4096];
    // The end mark may be split between two reads, so the search covers all that has come so far.
    while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
    }
    for (const auto& step : steps_) {
        std::size_t off = 0;
        while (off < step.bytes.size()) {
            // send may take only part of the bytes. MSG_NOSIGNAL turns a vanished client into an
            // error return instead of a SIGPIPE, which by default ends the whole test program.
            ssize_t n = ::send(fd, step.bytes.data() + off, step.bytes.size() - off, MSG_NOSIGNAL);
            if (n <= 0) break;
            off += static_cast<std::size_t>(n);
        }
        if (step.pause.count() > 0) {
            // Polling the pipe makes a pause that shutdown can cut short; a wake-up also skips the
            // remaining steps.
            pollfd p{wake_[0], POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(step.pause.count())) > 0) break;
        }
    }
    if (hold_open_) {
        // Keeps the connection open and silent until the destructor writes to the pipe.
        pollfd p{wake_[0], POLLIN, 0};
        ::poll(&p, 1, -1);
    }
    ::close(fd);
}

}  // namespace vornek::testing
