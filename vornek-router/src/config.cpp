#include "vornek/router/config.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "vornek/core/files.hpp"
#include "vornek/core/log.hpp"
#include "vornek/core/text.hpp"
#include "vornek/services/nginx_common.hpp"
#include "vornek/tls/ca.hpp"

namespace vornek::router {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "vornek_router";

constexpr std::string_view kPageStyle =
    "body{font:15px/1.6 system-ui,sans-serif;margin:15vh auto;max-width:34em;padding:0 "
    "1.5em;color:#1c2b23}"
    "h1{font-size:19px;margin:0 0 .4em}p{color:#4a5b52}";

struct Lines {
    std::string& text;
    void add(std::string_view line) {
        text.append(line);
        text.push_back('\n');
    }
    template <typename... Args>
    void addf(fmt::format_string<Args...> f, Args&&... args) {
        add(fmt::format(f, std::forward<Args>(args)...));
    }
};

bool file_exists(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

/// Why a path cannot be written into an nginx directive, or nothing when it can. nginx expands
/// "$" in ssl_certificate (a variable there loads the file per handshake), and control
/// characters would end the quoted value.
std::optional<std::string_view> unsafe_path_reason(const fs::path& p) {
    const std::string& s = p.native();
    if (!core::valid_utf8(s)) return "is not valid UTF-8";
    for (unsigned char c : s) {
        if (c == '$') return "holds a \"$\"";
        if (c < 0x20 || c == 0x7f) return "holds a control character";
    }
    return std::nullopt;
}

/// An upstream host is written unquoted into proxy_pass: an address or a host name only.
bool safe_upstream_host(std::string_view host) {
    if (host.empty()) return false;
    for (unsigned char c : host) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
        if (!ok) return false;
    }
    return true;
}

bool renderable(const Route& route) {
    return tls::valid_domain_name(route.server_name) && safe_upstream_host(route.upstream_host);
}

std::string no_certificate_page() {
    return fmt::format(
        "<!doctype html><html><head><meta charset=utf-8><title>No certificate for this "
        "address</title><style>{}"
        "</style></head><body><h1>This address has no certificate</h1><p>Vornek is serving this "
        "site over plain HTTP "
        "because its certificate is missing. Open Vornek, turn HTTPS off and on again for the site "
        "to re-issue it, "
        "then reload.</p></body></html>",
        kPageStyle);
}

std::string not_running_page(std::string_view server_name) {
    return fmt::format(
        "<!doctype html><html><head><meta charset=utf-8><title>{0} is not "
        "running</title><style>{1}</style></head>"
        "<body><h1>{0} is not running</h1><p>Vornek is routing this address, but the site&#39;s "
        "own services are not "
        "answering right now. Open Vornek and press <strong>Start</strong> for this site, then "
        "reload.</p></body>"
        "</html>",
        server_name, kPageStyle);
}

void certificate_lines(Lines& out, const Route& route) {
    out.addf("    ssl_certificate     {};",
             services::nginx_quote(to_forward_slashes(route.cert_path)));
    out.addf("    ssl_certificate_key {};",
             services::nginx_quote(to_forward_slashes(route.key_path)));
}

void proxy_location(Lines& out, const Route& route, std::string_view scheme) {
    out.add("    location / {");
    out.addf("      proxy_pass http://{}:{};", route.upstream_host, route.upstream_port);
    out.add("      proxy_set_header Host $host;");
    out.add("      proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;");
    out.addf("      proxy_set_header X-Forwarded-Proto {};", scheme);
    out.add("      proxy_http_version 1.1;");
    out.add("    }");
}

/// Logs why an HTTPS route falls back to plain HTTP when the reason is one the user can mend
/// only by moving files (missing files are the renderer's ordinary case and stay silent).
void warn_unsafe_paths(const Route& route) {
    if (!route.https) return;
    for (const fs::path* p : {&route.cert_path, &route.key_path}) {
        if (auto why = unsafe_path_reason(*p)) {
            log::warn(kTarget,
                      "certificate path cannot be written into the front proxy's configuration; "
                      "serving the "
                      "site over plain HTTP",
                      {log::field("domain", route.server_name),
                       log::field("path", core::decode_utf8_lossy(p->native())),
                       log::field("reason", *why)});
        }
    }
}

}  // namespace

std::string to_forward_slashes(const fs::path& path) {
    return path.string();
}

fs::path router_conf_path(const fs::path& prefix) {
    return prefix / "conf" / "router.conf";
}
fs::path router_error_log_path(const fs::path& prefix) {
    return prefix / "logs" / "error.log";
}
fs::path router_pid_path(const fs::path& prefix) {
    return prefix / "logs" / "nginx.pid";
}

bool is_tls_route(const Route& route) {
    return route.https && renderable(route) && !unsafe_path_reason(route.cert_path) &&
           !unsafe_path_reason(route.key_path) && file_exists(route.cert_path) &&
           file_exists(route.key_path);
}

void write_not_running_block(std::string& text, std::string_view server_name) {
    Lines out{text};
    out.add("    error_page 502 = @vornek_not_running;");
    out.add("    location @vornek_not_running {");
    out.add("      default_type text/html;");
    out.addf("      return 503 \"{}\";", not_running_page(server_name));
    out.add("    }");
}

std::string render_router_conf(const std::vector<Route>& routes, const RenderOptions& options) {
    std::string text;
    Lines out{text};
    out.add("# generated by Vornek \u2014 do not edit");
    out.add("daemon off;");
    if (auto user = services::nginx_user_directive(options.running_as_root)) out.add(*user);
    out.add("worker_processes 1;");
    out.add("error_log logs/error.log;");
    out.add("pid logs/nginx.pid;");
    out.add("events { worker_connections 1024; }");
    out.add("http {");
    out.add("  default_type application/octet-stream;");
    out.add("  sendfile on;");
    out.add("  server_tokens off;");
    for (const auto& line : services::nginx_http_directives("logs/access.log"))
        out.addf("  {}", line);
    out.add("");

    std::vector<const Route*> kept;
    std::vector<bool> tls;
    for (const auto& route : routes) {
        if (!renderable(route)) {
            log::warn(kTarget, "route left out of the front proxy: its server name is not a domain",
                      {log::field("site_id", route.site_id),
                       log::field("server_name", core::decode_utf8_lossy(route.server_name))});
            continue;
        }
        warn_unsafe_paths(route);
        kept.push_back(&route);
        tls.push_back(is_tls_route(route));
    }

    const std::string http_listen = fmt::format("127.0.0.1:{}", options.http_port);
    const std::string https_listen = fmt::format("127.0.0.1:{}", options.https_port);
    if (!kept.empty()) {
        // Without a default server an unknown host name would be served by the first site.
        out.add("  server {");
        out.addf("    listen {} default_server;", http_listen);
        out.add("    server_name _;");
        out.add("    return 404;");
        out.add("  }");
    }
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (!tls[i]) continue;
        out.add("  server {");
        out.addf("    listen {} ssl default_server;", https_listen);
        out.add("    server_name _;");
        certificate_lines(out, *kept[i]);
        out.add("    default_type text/html;");
        out.addf("    return 503 \"{}\";", no_certificate_page());
        out.add("  }");
        break;
    }
    const std::string redirect =
        options.https_port == 443 ? std::string("https://$host$request_uri")
                                  : fmt::format("https://$host:{}$request_uri", options.https_port);
    // Each site also answers for its subdomains, which its certificate covers (*.domain).
    for (std::size_t i = 0; i < kept.size(); ++i) {
        const Route& route = *kept[i];
        if (tls[i]) {
            out.add("  server {");
            out.addf("    listen {};", http_listen);
            out.addf("    server_name {0} *.{0};", route.server_name);
            out.addf("    return 301 {};", redirect);
            out.add("  }");
            out.add("  server {");
            for (const auto& line :
                 services::nginx_tls_listen_lines(https_listen, options.http2_directive)) {
                out.addf("    {}", line);
            }
            out.addf("    server_name {0} *.{0};", route.server_name);
            certificate_lines(out, route);
            proxy_location(out, route, "https");
        } else {
            out.add("  server {");
            out.addf("    listen {};", http_listen);
            out.addf("    server_name {0} *.{0};", route.server_name);
            proxy_location(out, route, "http");
        }
        write_not_running_block(text, route.server_name);
        out.add("  }");
    }
    out.add("}");
    return text;
}

std::expected<fs::path, RouterError> write_router_conf(const fs::path& prefix,
                                                       const std::vector<Route>& routes,
                                                       const RenderOptions& options) {
    const std::string text = render_router_conf(routes, options);
    for (const char* sub : {"conf", "logs", "temp"}) {
        std::error_code ec;
        fs::create_directories(prefix / sub, ec);
        if (ec) return std::unexpected(RouterError::from_io(ec, (prefix / sub).string()));
    }
    const fs::path path = router_conf_path(prefix);
    // A failed replacement leaves the previous file in place, so the running proxy keeps its
    // routes.
    if (auto ec = core::replace_file(path, text, 0644)) {
        return std::unexpected(RouterError::from_io(ec, path.string()));
    }
    return path;
}

}  // namespace vornek::router
