#pragma once

// The front proxy's single configuration file, <prefix>/conf/router.conf: one nginx that
// listens on 127.0.0.1 and forwards each request, by host name, to the site's own web server.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "vornek/router/error.hpp"

namespace vornek::router {

/// One site as the front proxy sees it.
struct Route {
    std::string server_name;  ///< the site's domain; also the not-running page's title
    std::string upstream_host = "127.0.0.1";
    std::filesystem::path cert_path;  ///< the site certificate, whether or not it exists
    std::filesystem::path key_path;   ///< its key, whether or not it exists
    std::int64_t site_id = 0;
    std::uint16_t upstream_port = 0;  ///< the site's HTTP port
    std::uint16_t http_port = 0;      ///< the same value as upstream_port
    bool https = false;

    bool operator==(const Route&) const = default;
};

/// How the file is rendered for the nginx that will read it.
struct RenderOptions {
    std::uint16_t http_port = 80;
    std::uint16_t https_port = 443;
    /// nginx 1.25.1 and later take "http2 on;"; older builds take "listen ... ssl http2;".
    bool http2_directive = true;
    /// A root-started nginx keeps its workers as root, so they can reach the 0700 data folder.
    bool running_as_root = false;
};

/// True when the route is served over TLS: HTTPS on, both files present, and both paths safe to
/// write into the file.
bool is_tls_route(const Route& route);

/// Returns the configuration text for the routes in list order; routes whose server name is not
/// a domain are left out with a warning. Cannot fail.
std::string render_router_conf(const std::vector<Route>& routes, const RenderOptions& options = {});

/// Renders the routes and writes prefix/conf/router.conf through a temporary file of its own
/// (fsynced, then renamed), creating conf, logs and temp first; returns the file's path or Io.
std::expected<std::filesystem::path, RouterError> write_router_conf(
    const std::filesystem::path& prefix, const std::vector<Route>& routes,
    const RenderOptions& options = {});

/// Appends the block that answers a bad gateway with the site's not-running page.
void write_not_running_block(std::string& text, std::string_view server_name);

/// Returns the path as text for the file; the identity here, where a backslash is an ordinary
/// file-name character.
std::string to_forward_slashes(const std::filesystem::path& path);

/// Returns prefix/conf/router.conf.
std::filesystem::path router_conf_path(const std::filesystem::path& prefix);
/// Returns prefix/logs/error.log.
std::filesystem::path router_error_log_path(const std::filesystem::path& prefix);
/// Returns prefix/logs/nginx.pid.
std::filesystem::path router_pid_path(const std::filesystem::path& prefix);

}  // namespace vornek::router
