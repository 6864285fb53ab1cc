#pragma once

// What every nginx this system starts needs on Linux, shared by a site's web server and the
// front proxy: a root-started server keeps its workers as root, the access log and temporary
// folders stay under the server's own prefix instead of /var, the start-up error log is moved
// there with -e, and builds before 1.25.1 switch HTTP/2 on in the listen directive.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornek::services {

/// Returns "user root;" for a server started by root (its workers would otherwise run as
/// nobody, who cannot enter root's 0700 data folder), else none.
std::optional<std::string> nginx_user_directive(bool running_as_root);

/// Returns the http-context lines (unindented) naming the access log and the five *_temp_path
/// folders below the prefix's temp folder.
std::vector<std::string> nginx_http_directives(const std::filesystem::path& access_log);

/// Returns the command-line arguments that send nginx's start-up errors to error_log.
std::vector<std::string> nginx_error_log_args(const std::filesystem::path& error_log);

/// True when this nginx version takes "http2 on;" (1.25.1 and later); an unreadable version
/// counts as current.
bool nginx_has_http2_directive(std::string_view version);

/// Returns the lines (unindented) that make a server listen with TLS (and HTTP/2) on address:
/// "listen <address> ssl;" and "http2 on;", or "listen <address> ssl http2;" for older builds.
std::vector<std::string> nginx_tls_listen_lines(std::string_view address, bool http2_directive);

/// Returns the version in nginx -v output ("nginx version: nginx/1.22.1" gives "1.22.1"), or none.
std::optional<std::string> parse_nginx_version(std::string_view output);

/// Returns the version the program reports with -v, or none when it cannot be run or read.
std::optional<std::string> nginx_version(const std::filesystem::path& program);

/// Returns value between double quotes with every " and \ escaped, as nginx reads it back.
std::string nginx_quote(std::string_view value);

}  // namespace vornek::services
