#pragma once

// The launch record of one supervised program and the rule that says when it counts as started.

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vornek::supervisor {

/// An IPv4 socket address; every service listens on loopback.
struct SocketAddr {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;

    friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
};

namespace readiness {

/// Ready once a TCP connection to address succeeds.
struct Tcp {
    std::chrono::milliseconds timeout;
    SocketAddr address;
    friend bool operator==(const Tcp&, const Tcp&) = default;
};

/// Ready once an output line matches pattern (an ECMAScript regular expression).
struct LogLine {
    std::string pattern;
    std::chrono::milliseconds timeout;
    friend bool operator==(const LogLine&, const LogLine&) = default;
};

/// Ready once both a matching line was seen and a connection succeeds.
struct TcpAndLogLine {
    std::string pattern;
    std::chrono::milliseconds timeout;
    SocketAddr address;
    friend bool operator==(const TcpAndLogLine&, const TcpAndLogLine&) = default;
};

/// Ready once a connection to the unix stream socket at path succeeds (FastCGI in the site's
/// private folder).
struct UnixSocket {
    std::chrono::milliseconds timeout;
    std::filesystem::path path;
    friend bool operator==(const UnixSocket&, const UnixSocket&) = default;
};

}  // namespace readiness

using Readiness = std::variant<readiness::Tcp, readiness::LogLine, readiness::TcpAndLogLine,
                               readiness::UnixSocket>;

/// Everything needed to launch one service.
struct ServiceSpec {
    std::string name;                   ///< the job name, "site:{site}/{service}"
    std::filesystem::path program;      ///< the program to run
    std::vector<std::string> args;      ///< arguments, in order
    std::filesystem::path working_dir;  ///< the site's folder
    std::vector<std::pair<std::string, std::string>> env;  ///< added to the inherited environment
    std::optional<std::filesystem::path> pid_file;  ///< where the started process is recorded
    std::optional<Readiness> readiness;             ///< when the service counts as started
    /// Time between SIGTERM and SIGKILL at a stop; unset means 10 s for "/mariadb" jobs, else 3 s.
    std::optional<std::chrono::milliseconds> stop_grace;

    friend bool operator==(const ServiceSpec&, const ServiceSpec&) = default;
};

}  // namespace vornek::supervisor
