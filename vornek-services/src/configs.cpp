#include "vornek/services/configs.hpp"

#include "vornek/core/files.hpp"
#include "vornek/services/nginx_common.hpp"
#include "vornek/services/specs.hpp"
#include "site_lock.hpp"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <string_view>
#include <system_error>

#include <sys/random.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>


namespace vornek::services {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 14> kWindowsExtensions = {
    "php_openssl.dll", "php_curl.dll",  "php_mbstring.dll", "php_mysql.dll",    "php_mysqli.dll",
    "php_pdo.dll",     "php_pdo_mysql.dll", "php_gd2.dll",  "php_gd.dll",       "php_zip.dll",
    "php_fileinfo.dll", "php_exif.dll", "php_intl.dll",     "php_sodium.dll"};

constexpr std::array<std::string_view, 25> kBundleExtensions = {
    "phar.so",     "json.so",      "mysqlnd.so",   "mysql.so",      "mysqli.so",    "pdo.so",     "pdo_mysql.so",
    "mbstring.so", "ctype.so",     "iconv.so",     "tokenizer.so",  "curl.so",      "gd.so",      "xml.so",
    "dom.so",      "simplexml.so", "xmlreader.so", "xmlwriter.so",  "zip.so",       "exif.so",    "fileinfo.so",
    "sockets.so",  "ftp.so",       "intl.so",      "bcmath.so"};

struct FastCgiParam {
    std::string_view name;
    std::string_view value;
};

constexpr std::array<FastCgiParam, 18> kFastCgiParams = {{
    {"SCRIPT_FILENAME", "$document_root$fastcgi_script_name"},
    {"SCRIPT_NAME", "$fastcgi_script_name"},
    {"QUERY_STRING", "$query_string"},
    {"REQUEST_METHOD", "$request_method"},
    {"CONTENT_TYPE", "$content_type"},
    {"CONTENT_LENGTH", "$content_length"},
    {"REQUEST_URI", "$request_uri"},
    {"DOCUMENT_URI", "$document_uri"},
    {"DOCUMENT_ROOT", "$document_root"},
    {"SERVER_PROTOCOL", "$server_protocol"},
    {"GATEWAY_INTERFACE", "CGI/1.1"},
    {"SERVER_SOFTWARE", "nginx"},
    {"REMOTE_ADDR", "$remote_addr"},
    {"REMOTE_PORT", "$remote_port"},
    {"SERVER_ADDR", "$server_addr"},
    {"SERVER_PORT", "$server_port"},
    {"SERVER_NAME", "$server_name"},
    {"REDIRECT_STATUS", "200"},
}};

struct ApacheModule {
    std::string_view name;
    std::string_view file;
};

constexpr std::array<ApacheModule, 16> kApacheModules = {{
    {"mpm_event_module", "mod_mpm_event.so"},   {"authz_core_module", "mod_authz_core.so"},
    {"authz_host_module", "mod_authz_host.so"}, {"mime_module", "mod_mime.so"},
    {"dir_module", "mod_dir.so"},               {"alias_module", "mod_alias.so"},
    {"env_module", "mod_env.so"},               {"headers_module", "mod_headers.so"},
    {"setenvif_module", "mod_setenvif.so"},     {"rewrite_module", "mod_rewrite.so"},
    {"filter_module", "mod_filter.so"},         {"deflate_module", "mod_deflate.so"},
    {"expires_module", "mod_expires.so"},       {"proxy_module", "mod_proxy.so"},
    {"proxy_http_module", "mod_proxy_http.so"}, {"proxy_fcgi_module", "mod_proxy_fcgi.so"},
}};

struct StaticType {
    std::string_view extension;
    std::string_view type;
};

/// The content types that the site's nginx and PHP's router send with the files they serve, by
/// lower-case extension; any other file goes out as application/octet-stream.
constexpr std::array<StaticType, 35> kStaticTypes = {{
    {"css", "text/css"},          {"js", "text/javascript"},      {"mjs", "text/javascript"},
    {"json", "application/json"}, {"map", "application/json"},    {"html", "text/html"},
    {"htm", "text/html"},         {"txt", "text/plain"},          {"csv", "text/csv"},
    {"xml", "text/xml"},          {"svg", "image/svg+xml"},       {"png", "image/png"},
    {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},         {"gif", "image/gif"},
    {"webp", "image/webp"},       {"avif", "image/avif"},         {"ico", "image/x-icon"},
    {"bmp", "image/bmp"},         {"woff", "font/woff"},          {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},          {"otf", "font/otf"},            {"eot", "application/vnd.ms-fontobject"},
    {"mp4", "video/mp4"},         {"webm", "video/webm"},         {"ogv", "video/ogg"},
    {"mp3", "audio/mpeg"},        {"ogg", "audio/ogg"},           {"wav", "audio/wav"},
    {"m4a", "audio/mp4"},         {"pdf", "application/pdf"},     {"zip", "application/zip"},
    {"gz", "application/gzip"},   {"wasm", "application/wasm"},
}};

bool file_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::status(p, ec));
}

std::string slash(const fs::path& p) { return to_forward_slashes(p); }

/// The domain for a regular expression: its dots matched literally (a valid domain holds only
/// letters, digits, hyphens and dots).
std::string regex_escape_dots(std::string_view domain) {
    std::string out;
    for (char c : domain) {
        if (c == '.') out += '\\';
        out += c;
    }
    return out;
}

/// The text as a PHP single-quoted string's contents.
std::string php_single_quote(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\\' || c == '\'') out += '\\';
        out += c;
    }
    return out;
}

struct Lines {
    std::string text;
    void add(std::string_view line) {
        text.append(line);
        text.push_back('\n');
    }
    template <typename... Args>
    void addf(fmt::format_string<Args...> f, Args&&... args) {
        add(fmt::format(f, std::forward<Args>(args)...));
    }
};

/// Reads a dotted version part as an unsigned 32-bit decimal number with an optional "+".
std::optional<std::uint32_t> version_part(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint32_t value = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
    return value;
}

struct MajorMinor {
    std::uint32_t major = 0;
    std::optional<std::uint32_t> minor;
};

MajorMinor major_minor(std::string_view version) {
    MajorMinor mm;
    auto dot = version.find('.');
    mm.major = version_part(version.substr(0, dot)).value_or(0);
    if (dot != std::string_view::npos) {
        auto rest = version.substr(dot + 1);
        mm.minor = version_part(rest.substr(0, rest.find('.')));
    }
    return mm;
}

bool is_valid_host_name(std::string_view name) {
    if (name.empty() || name.size() > 253) return false;
    if (name.find('.') == std::string_view::npos) return false;
    std::size_t start = 0;
    while (true) {
        auto dot = name.find('.', start);
        auto label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (label.empty() || label.size() > 63) return false;
        if (label.front() == '-' || label.back() == '-') return false;
        for (unsigned char c : label) {
            bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
            if (!ok) return false;
        }
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

/// The characters that would end or change a quoted value in one of the generated formats: ":"
/// splits PHP's scan-folder list and "%" starts a back-reference in Apache's rewrite targets.
std::optional<char> unsafe_path_char(const fs::path& p) {
    for (char c : p.string()) {
        switch (c) {
            case '"': case '\'': case '$': case ';': case '\\': case '\n': case '\r': case ':': case '%': return c;
            default: break;
        }
    }
    return std::nullopt;
}

std::string describe_char(char c) {
    switch (c) {
        case '\n': return "a line break";
        case '\r': return "a carriage return";
        case '\\': return "a backslash";
        default: return fmt::format("the character {}", c);
    }
}

std::expected<void, ServiceError> check_path(std::string_view what, const fs::path& p) {
    if (auto c = unsafe_path_char(p)) {
        return std::unexpected(ServiceError::other(
            fmt::format("the {} {} holds {}, which cannot be written into the site's configuration files", what,
                        p.string(), describe_char(*c))));
    }
    return {};
}

std::expected<void, ServiceError> make_dirs(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(ServiceError::from_io(ec, dir.string()));
    return {};
}

/// Writes text to a temporary name beside the file, flushes it to disk and moves it over the
/// final name, so a server starting at the same time never reads half a file. Every write has a
/// temporary name of its own, made with O_EXCL: two writers of one file (two threads, or two
/// processes) never share one, so neither can truncate or remove what the other is writing.
std::expected<void, ServiceError> write_whole(const fs::path& path, std::string_view text, mode_t mode = 0644) {
    if (auto ec = core::replace_file(path, text, mode)) {
        return std::unexpected(ServiceError::from_io(ec, path.string()));
    }
    return {};
}

/// Creates a folder for the current user alone and checks that what is there is such a folder,
/// so a socket path in a shared place cannot be taken over by another user. With tighten, a
/// folder of this user that others may enter is narrowed to the user first.
std::expected<void, ServiceError> ensure_private_dir(const fs::path& dir, bool tighten = false) {
    if (dir.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(dir.parent_path(), ec);
        if (ec) return std::unexpected(ServiceError::from_io(ec, dir.parent_path().string()));
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::unexpected(ServiceError::from_io(std::error_code(errno, std::generic_category()), dir.string()));
    }
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
        return std::unexpected(ServiceError::from_io(std::error_code(errno, std::generic_category()), dir.string()));
    }
    // A site's own run/ folder made by an earlier version was open to everyone; ours is narrowed.
    if (tighten && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0 &&
        ::chmod(dir.c_str(), 0700) == 0) {
        st.st_mode &= ~static_cast<mode_t>(077);
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        return std::unexpected(ServiceError::other(
            fmt::format("the socket folder {} is not a private folder of this user", dir.string())));
    }
    return {};
}

/// The door key: 32 random bytes as 64 lower-case hexadecimal characters.
std::expected<std::string, ServiceError> new_door_key(const fs::path& path) {
    unsigned char bytes[32];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(ServiceError::from_io(std::error_code(errno, std::generic_category()), path.string()));
        }
        got += static_cast<std::size_t>(n);
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char b : bytes) {
        hex += kDigits[b >> 4];
        hex += kDigits[b & 0x0F];
    }
    return hex;
}

bool is_door_key(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

/// Returns the site's door key, made and written (0600) when the file is missing or does not hold
/// one. The key is kept across writes, so a PHP server still running with the old files and the
/// web server agree on it until both are restarted.
std::expected<std::string, ServiceError> ensure_door_key(const fs::path& site_dir) {
    const fs::path path = php_door_key_path(site_dir);
    // The reader never waits on a pipe planted at the name and never follows a link there; the
    // owner and mode come from the name itself, which then holds a regular file of ours.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & 077) == 0) {
        if (auto read = core::read_small_file(path, 128, core::FinalLink::Refuse)) {
            std::string_view text = *read;
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
            if (is_door_key(text)) return std::string(text);
        }
    }
    auto key = new_door_key(path);
    if (!key) return key;
    if (auto r = write_whole(path, *key + "\n", 0600); !r) return std::unexpected(r.error());
    return key;
}

}  // namespace

fs::path php_scan_dir(const fs::path& site_dir) { return site_dir / "conf" / "php" / "conf.d"; }

fs::path xdebug_ini_path(const fs::path& site_dir) { return php_scan_dir(site_dir) / "xdebug.ini"; }

fs::path db_root_option_file(const fs::path& site_dir) { return site_dir / "conf" / "mariadb" / "root.cnf"; }

fs::path php_door_key_path(const fs::path& site_dir) { return site_dir / "conf" / "php-door.key"; }

fs::path nginx_door_conf_path(const fs::path& site_dir) { return site_dir / "conf" / "nginx" / "door.conf"; }

fs::path apache_door_conf_path(const fs::path& site_dir) { return site_dir / "conf" / "apache" / "door.conf"; }

bool is_server_schema(std::string_view name) {
    std::string lower(name);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (std::string_view own : {"mysql", "sys", "performance_schema", "information_schema"}) {
        if (lower == own) return true;
    }
    return false;
}

std::expected<void, ServiceError> validate_site_config(const SiteServiceConfig& config) {
    if (config.name.empty()) return std::unexpected(ServiceError::other("the site name is empty"));
    // The site's login is granted everything in the site's database; the server's own schemas
    // hold its accounts and grants.
    if (is_server_schema(config.db_name)) {
        return std::unexpected(ServiceError::other(fmt::format(
            "the database name {} is one the database server keeps for itself, so no site can use it",
            config.db_name)));
    }
    for (char c : config.name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) {
            return std::unexpected(ServiceError::other(fmt::format(
                "the site name {:?} may hold only lower-case letters, digits and hyphens", config.name)));
        }
    }
    if (!is_valid_host_name(config.domain)) {
        return std::unexpected(ServiceError::other(fmt::format("the domain {:?} is not a valid host name", config.domain)));
    }
    if (auto r = check_path("site folder", config.site_dir); !r) return r;
    if (auto r = check_path("socket path", db_socket_path(config)); !r) return r;
    // A "|" would end the socket's part of Apache's handler name.
    if (auto php_socket = php_socket_path(config); php_socket.string().find('|') != std::string::npos) {
        return std::unexpected(ServiceError::other(fmt::format(
            "the PHP socket path {} holds the character |, which cannot be written into the site's configuration files",
            php_socket.string())));
    }
    if (auto r = check_path("PHP socket path", php_socket_path(config)); !r) return r;
    if (config.php_ext_dir) {
        if (auto r = check_path("PHP extension folder", *config.php_ext_dir); !r) return r;
    }
    return {};
}

std::expected<void, ServiceError> write_xdebug_ini(const fs::path& site_dir, bool on) {
    if (auto r = make_dirs(php_scan_dir(site_dir)); !r) return r;
    SiteLock lock(site_dir);
    return write_whole(xdebug_ini_path(site_dir), render_xdebug_ini(on));
}

std::expected<void, ServiceError> write_site_configs(const SiteServiceConfig& config, const SiteRuntimes& runtimes) {
    if (auto r = validate_site_config(config); !r) return r;
    if (runtimes.mailpit) {
        if (auto r = check_path("Mailpit program path", *runtimes.mailpit); !r) return r;
    }
    if (runtimes.apache) {
        for (const auto* p : {&runtimes.apache->root, &runtimes.apache->modules_dir, &runtimes.apache->mime_types}) {
            if (auto r = check_path("Apache path", *p); !r) return r;
        }
    }

    const fs::path& site = config.site_dir;
    for (const char* sub : {"conf/nginx", "conf/php/conf.d", "conf/mariadb", "app", "logs", "temp"}) {
        if (auto r = make_dirs(site / sub); !r) return r;
    }
    // run/ holds the database's and php-cgi's sockets: only the site's user may enter it, or any
    // local user could log in to the database or have php-cgi run a script of their choosing.
    if (auto r = make_dirs(site); !r) return r;
    if (auto r = ensure_private_dir(site / "run", true); !r) return r;
    SiteLock lock(site);
    for (const auto& [what, socket] : {std::pair{"database", db_socket_path(config)}, std::pair{"PHP", php_socket_path(config)}}) {
        if (socket.parent_path() == site / "run") continue;
        // Even the short fallback folder can be too long for a socket with a long site name.
        if (socket.string().size() >= sizeof(sockaddr_un{}.sun_path)) {
            return std::unexpected(ServiceError::other(fmt::format(
                "the {} socket path {} is longer than a socket path may be ({} bytes); give the site a "
                "shorter name or set XDG_RUNTIME_DIR to a shorter folder",
                what, socket.string(), sizeof(sockaddr_un{}.sun_path) - 1)));
        }
        if (auto r = ensure_private_dir(socket.parent_path()); !r) return r;
    }

    // PHP's built-in server listens on a port every local user (and every page that points a
    // name of its own at 127.0.0.1) can reach, so it answers only requests that carry this key,
    // which the site's own web server adds. The key lives only in files of the site's user.
    auto door = ensure_door_key(site);
    if (!door) return std::unexpected(door.error());
    if (auto r = write_whole(nginx_door_conf_path(site), fmt::format("proxy_set_header {} \"{}\";\n", kPhpDoorHeader, *door), 0600);
        !r) {
        return r;
    }
    if (auto r = write_whole(site / "conf/nginx/site.conf", render_site_nginx_conf(config)); !r) return r;
    if (runtimes.apache) {
        if (auto r = make_dirs(site / "conf/apache"); !r) return r;
        if (auto r = write_whole(apache_door_conf_path(site), fmt::format("RequestHeader set {} \"{}\"\n", kPhpDoorHeader, *door), 0600);
            !r) {
            return r;
        }
        if (auto r = write_whole(site / "conf/apache/httpd.conf", render_httpd_conf(config, *runtimes.apache)); !r) {
            return r;
        }
    }
    std::optional<fs::path> php_dir;
    if (runtimes.php_cli.has_parent_path()) php_dir = runtimes.php_cli.parent_path();
    if (auto r = write_whole(site / "conf/php/php.ini", render_php_ini(config, php_dir, runtimes.mailpit)); !r) return r;
    // Rendered from the stored switch, so a restart keeps the debugger the user turned on.
    if (auto r = write_xdebug_ini(site, config.xdebug_enabled); !r) return r;
    if (auto r = write_whole(site / "conf/mariadb/my.cnf", render_my_cnf(config)); !r) return r;
    if (auto r = write_whole(site / "app/router.php", render_router_php(config.https, php_door_key_path(site))); !r) return r;
    return {};
}

std::string render_my_cnf(const SiteServiceConfig& config) { return render_my_cnf(config, ::geteuid() == 0); }

std::string render_my_cnf(const SiteServiceConfig& config, bool running_as_root) {
    const fs::path& site = config.site_dir;
    Lines out;
    out.add("[mysqld]");
    out.addf("port={}", config.db_port);
    out.addf("datadir=\"{}\"", slash(site / "db"));
    out.add("bind-address=127.0.0.1");
    out.addf("socket=\"{}\"", slash(db_socket_path(config)));
    out.addf("pid-file=\"{}/db.pid\"", slash(site / "run"));
    out.add("innodb_buffer_pool_size=256M");
    // Every server removes the "#sql" files it finds in its temporary folder when it starts, so
    // servers sharing the system's /tmp delete each other's temporary tables: two sites starting
    // at once fail. Each site keeps its own.
    out.addf("tmpdir=\"{}\"", slash(site / "temp"));
    // Both servers refuse to run as root unless told so; any other user runs them as itself.
    if (running_as_root) out.add("user=root");
    if (!is_mysql(config.db_engine)) {
        // Linux servers have no named pipes (mariadbd refuses the option), and on a case-sensitive
        // file system they only accept 0 here: 2 is replaced by 0 with a warning at every start.
        out.add("lower_case_table_names=0");
        out.add("skip-name-resolve=ON");
        return out.text;
    }
    out.addf("log-error=\"{}/mysql-error.log\"", slash(site / "logs"));
    out.add("mysqlx=OFF");
    out.add("lower_case_table_names=0");
    auto v = major_minor(config.db_version);
    bool from_8_4 = v.major > 8 || (v.major == 8 && v.minor && *v.minor >= 4);
    if (v.major >= 9) {
        // MySQL 9.0 removed mysql_native_password; naming it stops the server from starting.
    } else if (from_8_4) {
        out.add("mysql_native_password=ON");
    } else {
        out.add("default_authentication_plugin=mysql_native_password");
    }
    return out.text;
}

std::string render_php_ini(const SiteServiceConfig& config, const std::optional<fs::path>& php_dir,
                           const std::optional<fs::path>& mailpit) {
    Lines out;
    out.addf("; Vornek php.ini for {}", config.name);
    if (config.php_ext_dir) {
        const fs::path& ext = *config.php_ext_dir;
        out.addf("extension_dir = \"{}\"", slash(ext));
        for (auto name : kBundleExtensions) {
            if (file_exists(ext / name)) out.addf("extension={}", name);
        }
        if (file_exists(ext / "opcache.so")) out.add("zend_extension=opcache.so");
    } else if (php_dir && (file_exists(*php_dir / "ext" / "php_mysqli.dll") ||
                           file_exists(*php_dir / "ext" / "php_mysql.dll"))) {
        fs::path ext = *php_dir / "ext";
        out.addf("extension_dir = \"{}\"", slash(ext));
        for (auto name : kWindowsExtensions) {
            if (file_exists(ext / name)) out.addf("extension={}", name);
        }
    } else {
        out.add("; extensions statically compiled into the bundled PHP.");
    }
    out.add("cgi.fix_pathinfo=1");
    out.add("cgi.force_redirect=0");
    out.add("upload_max_filesize=256M");
    out.add("post_max_size=256M");
    out.add("memory_limit=512M");
    out.add("max_execution_time=300");
    out.add("date.timezone=UTC");
    out.add("");
    out.add("; Mail is captured by this site's own Mailpit.");
    out.add("SMTP=127.0.0.1");
    out.addf("smtp_port={}", config.smtp_port);
    out.addf("sendmail_from=wordpress@{}", config.domain);
    if (mailpit) {
        out.addf("sendmail_path=\"'{}' sendmail -S 127.0.0.1:{} -t\"", slash(*mailpit), config.smtp_port);
    } else {
        out.addf("sendmail_path=\"\" ; Mailpit not installed for {}", config.name);
    }
    return out.text;
}

std::string render_xdebug_ini(bool on) {
    if (!on) return "; Xdebug disabled\n";
    return "zend_extension=xdebug\n"
           "xdebug.mode=debug,develop\n"
           "xdebug.start_with_request=trigger\n"
           "xdebug.client_port=9003\n";
}

std::string render_site_nginx_conf(const SiteServiceConfig& config) {
    return render_site_nginx_conf(config, ::geteuid() == 0);
}

std::string render_site_nginx_conf(const SiteServiceConfig& config, bool running_as_root) {
    const fs::path& site = config.site_dir;
    Lines out;
    out.add("# generated by Vornek — do not edit");
    out.add("daemon off;");
    if (auto user = nginx_user_directive(running_as_root)) out.add(*user);
    out.add("worker_processes 1;");
    out.addf("error_log \"{}/nginx-error.log\";", slash(site / "logs"));
    out.add("pid nginx.pid;");
    out.add("events { worker_connections 1024; }");
    out.add("http {");
    out.add("    default_type application/octet-stream;");
    // nginx knows only a few types of its own; a stylesheet sent as octet-stream is one a
    // browser will not apply. The files go out with the types PHP's router gives them.
    out.add("    types {");
    for (const auto& t : kStaticTypes) out.addf("        {} {};", t.type, t.extension);
    out.add("    }");
    out.add("    sendfile on;");
    for (const auto& line : nginx_http_directives(site / "logs" / "nginx-access.log")) out.addf("    {}", line);
    // A page on any name that resolves to 127.0.0.1 reaches this port from the user's browser
    // (DNS rebinding); only the site's own names are answered, every other Host meets 421.
    out.add("    server {");
    out.addf("        listen 127.0.0.1:{} default_server;", config.http_port);
    out.add("        return 421;");
    out.add("    }");
    out.add("    server {");
    out.addf("        listen 127.0.0.1:{};", config.http_port);
    out.addf("        server_name {} *.{} localhost 127.0.0.1;", config.domain, config.domain);
    out.add("        client_max_body_size 256M;");
    if (config.has_php_cgi) {
        out.addf("        root \"{}\";", slash(site / "app"));
        out.add("        index index.php;");
        out.add("        location / {");
        out.add("            try_files $uri $uri/ /index.php?$args;");
        out.add("        }");
        out.add("        location ~ \\.php$ {");
        out.addf("            fastcgi_pass \"unix:{}\";", slash(php_socket_path(config)));
        out.add("            fastcgi_index index.php;");
        if (config.https) out.add("            fastcgi_param HTTPS on;");
        for (const auto& p : kFastCgiParams) out.addf("            fastcgi_param {} {};", p.name, p.value);
        out.add("            fastcgi_read_timeout 300s;");
        out.add("        }");
    } else {
        out.add("        location / {");
        out.addf("            proxy_pass http://127.0.0.1:{};", config.php_port);
        out.add("            proxy_set_header Host $host;");
        out.add("            proxy_set_header X-Real-IP $remote_addr;");
        out.addf("            proxy_set_header X-Forwarded-Proto {};", config.https ? "https" : "http");
        out.add("            proxy_connect_timeout 10s;");
        out.add("            proxy_read_timeout    300s;");
        out.addf("            include {};", nginx_quote(slash(nginx_door_conf_path(site))));
        out.add("        }");
    }
    out.add("    }");
    out.add("}");
    return out.text;
}

std::string render_httpd_conf(const SiteServiceConfig& config, const runtime::ApacheLayout& apache) {
    const fs::path& site = config.site_dir;
    const std::string app = slash(site / "app");
    Lines out;
    out.add("# generated by Vornek — do not edit");
    out.addf("ServerRoot \"{}\"", slash(apache.root));
    out.addf("ServerName {}", config.domain);
    out.addf("Listen 127.0.0.1:{}", config.http_port);
    out.addf("PidFile \"{}/httpd.pid\"", slash(site / "run"));
    out.addf("DefaultRuntimeDir \"{}\"", slash(site / "run"));
    out.addf("ErrorLog \"{}/apache-error.log\"", slash(site / "logs"));
    // Apache knows no format by the name "common" until it is given one; without this line
    // every access-log line reads just "common".
    out.add("LogFormat \"%h %l %u %t \\\"%r\\\" %>s %b\" common");
    out.addf("CustomLog \"{}/apache-access.log\" common", slash(site / "logs"));
    out.add("LogLevel warn");
    for (const auto& m : kApacheModules) {
        if (file_exists(apache.modules_dir / m.file)) {
            out.addf("LoadModule {} \"{}/{}\"", m.name, slash(apache.modules_dir), m.file);
        }
    }
    out.addf("TypesConfig \"{}\"", slash(apache.mime_types));
    out.addf("DocumentRoot \"{}\"", app);
    out.add("DirectoryIndex index.php index.html");
    out.add("LimitRequestBody 268435456");
    out.addf("<Directory \"{}\">", app);
    out.add("    Options FollowSymLinks");
    out.add("    AllowOverride All");
    out.add("    Require all granted");
    out.add("</Directory>");
    out.addf("RequestHeader set X-Forwarded-Proto \"{}\"", config.https ? "https" : "http");
    out.add("ProxyPreserveHost On");
    out.add("ProxyTimeout 300");
    out.add("RewriteEngine On");
    // Only the site's own names are answered, as nginx does; see render_site_nginx_conf.
    out.addf("RewriteCond %{{HTTP_HOST}} !^(([a-z0-9-]+\\.)*{}|localhost|127\\.0\\.0\\.1)(:[0-9]+)?$ [NC]",
             regex_escape_dots(config.domain));
    out.add("RewriteRule ^ - [R=421,L]");
    if (config.has_php_cgi) {
        // php-cgi is not PHP-FPM: without this mod_proxy_fcgi hands it a SCRIPT_FILENAME of
        // "proxy:fcgi://...", and every page answers "No input file specified."
        out.add("ProxyFCGIBackendType GENERIC");
        // Folders are skipped as well as files, as WordPress's own rules do: /wp-admin/ must
        // reach its index.php through DirectoryIndex, not the front page.
        out.add("RewriteCond %{DOCUMENT_ROOT}%{REQUEST_URI} !-f");
        out.add("RewriteCond %{DOCUMENT_ROOT}%{REQUEST_URI} !-d");
        out.add("RewriteRule ^ /index.php [DPI]");
        // php-cgi listens on a socket in the site's private folder, never on a port.
        out.add("<FilesMatch \"\\.php$\">");
        out.addf("    SetHandler \"proxy:unix:{}|fcgi://localhost\"", slash(php_socket_path(config)));
        out.add("</FilesMatch>");
    } else {
        out.addf("Include \"{}\"", slash(apache_door_conf_path(site)));
        out.addf("RewriteRule \\.php(/|$) http://127.0.0.1:{}%{{REQUEST_URI}} [P,L]", config.php_port);
        // Folders go to PHP's router too, with the address as asked: it finds their index.php
        // itself, where Apache's DirectoryIndex would hand WordPress "/index.php" and a
        // redirect back to "/".
        out.add("RewriteCond %{DOCUMENT_ROOT}%{REQUEST_URI} !-f");
        out.addf("RewriteRule ^ http://127.0.0.1:{}%{{REQUEST_URI}} [P,L]", config.php_port);
    }
    return out.text;
}

std::string render_router_php(bool https, const fs::path& door_key) {
    std::string out =
        "<?php\n"
        "// Vornek router for PHP's built-in server — URL routing plus scheme detection.\n"
        "\n"
        "// The server's port is open to every local user: only requests that came through the\n"
        "// site's own web server, which adds the site's key, are answered.\n"
        "$door = @file_get_contents('" + php_single_quote(slash(door_key)) + "');\n"
        "$given = isset($_SERVER['HTTP_" + std::string(kPhpDoorServerVariable) + "']) ? (string) $_SERVER['HTTP_" +
        std::string(kPhpDoorServerVariable) + "'] : '';\n"
        "unset($_SERVER['HTTP_" + std::string(kPhpDoorServerVariable) + "']);\n"
        "if ($door === false || strlen(trim($door)) < 32 || !hash_equals(trim($door), $given)) {\n"
        "    http_response_code(403);\n"
        "    header('Content-Type: text/plain; charset=utf-8');\n"
        "    echo \"Forbidden\\n\";\n"
        "    return true;\n"
        "}\n"
        "unset($door, $given);\n"
        "\n"
        "// A request is confined by its path as written, as nginx and Apache confine it: the\n"
        "// request line's path (never parse_url, which reads \"//name/...\" as a host), decoded\n"
        "// once, its empty and \".\" segments dropped and each \"..\" taking back the segment\n"
        "// before it; a NUL byte, or a \"..\" with nothing left to take back, is refused. Only the\n"
        "// document folder joined with that path is ever run or served, so the links the owner\n"
        "// placed inside the folder are followed, as the web servers follow them, while no \"..\"\n"
        "// reaches the folders around a link's target.\n"
        "// (A closure, not a function: this file may be asked for as a script of its own.)\n"
        "$vornek_confine = function ($uri) {\n"
        "    $written = rawurldecode(substr($uri, 0, strcspn($uri, '?')));\n"
        "    if (substr($written, 0, 1) !== '/' || strpos($written, \"\\0\") !== false) {\n"
        "        return false;\n"
        "    }\n"
        "    $segments = array();\n"
        "    foreach (explode('/', $written) as $segment) {\n"
        "        if ($segment === '..') {\n"
        "            if (array_pop($segments) === null) {\n"
        "                return false;\n"
        "            }\n"
        "        } else if ($segment !== '' && $segment !== '.') {\n"
        "            $segments[] = $segment;\n"
        "        }\n"
        "    }\n"
        "    // A path that ended at a folder keeps saying so: /wp-admin/ runs, /wp-admin redirects.\n"
        "    $last = substr($written, strrpos($written, '/') + 1);\n"
        "    $folder = $segments && in_array($last, array('', '.', '..'), true);\n"
        "    return '/' . implode('/', $segments) . ($folder ? '/' : '');\n"
        "};\n"
        "$path = $vornek_confine((string) $_SERVER['REQUEST_URI']);\n"
        "unset($vornek_confine);\n"
        "if ($path === false) {\n"
        "    http_response_code(400);\n"
        "    header('Content-Type: text/plain; charset=utf-8');\n"
        "    echo \"Bad Request\\n\";\n"
        "    return true;\n"
        "}\n"
        "$file = __DIR__ . $path;\n"
        "\n";
    if (https) {
        out += "$_SERVER['HTTPS'] = 'on';\n"
               "$_SERVER['HTTP_X_FORWARDED_PROTO'] = 'https';\n"
               "$_SERVER['SERVER_PORT'] = 443;\n";
    } else {
        out += "unset($_SERVER['HTTPS']);\n"
               "$_SERVER['HTTP_X_FORWARDED_PROTO'] = 'http';\n";
    }
    out +=
        "\n"
        "if ($path !== '/' && file_exists($file)) {\n"
        "    // A directory has its own front controller — /wp-admin/ is a real directory\n"
        "    // with a real index.php — and must not fall through to the site's, which\n"
        "    // would answer every admin URL with the blog's home page.\n"
        "    if (is_dir($file)) {\n"
        "        $index = rtrim($file, '/') . '/index.php';\n"
        "        if (file_exists($index)) {\n"
        "            // Served at /wp-admin, relative admin links resolve to the site root.\n"
        "            if (substr($path, -1) !== '/') {\n"
        "                // The path was decoded once; the address sent back is encoded again.\n"
        "                $location = implode('/', array_map('rawurlencode', explode('/', $path))) . '/';\n"
        "                $query = strpos($_SERVER['REQUEST_URI'], '?');\n"
        "                $query = $query === false ? '' : substr($_SERVER['REQUEST_URI'], $query + 1);\n"
        "                header('Location: ' . $location . ($query !== '' ? '?' . $query : ''), true, 301);\n"
        "                return true;\n"
        "            }\n"
        "            $rel = rtrim($path, '/') . '/index.php';\n"
        "            $_SERVER['SCRIPT_FILENAME'] = $index;\n"
        "            $_SERVER['SCRIPT_NAME'] = $rel;\n"
        "            $_SERVER['PHP_SELF'] = $rel;\n"
        "            chdir(dirname($index));\n"
        "            require $index;\n"
        "            return true;\n"
        "        }\n"
        "    } else if (substr($file, -4) === '.php') {\n"
        "        $_SERVER['SCRIPT_FILENAME'] = $file;\n"
        "        $_SERVER['SCRIPT_NAME'] = $path;\n"
        "        $_SERVER['PHP_SELF'] = $path;\n"
        "        chdir(dirname($file));\n"
        "        require $file;\n"
        "        return true;\n"
        "    } else {\n"
        "        // Any other file is sent from here, from the path checked above: handed back, the\n"
        "        // built-in server would read the request line anew and serve what it finds there.\n"
        "        $stream = is_file($file) ? @fopen($file, 'rb') : false;\n"
        "        if ($stream === false) {\n"
        "            http_response_code(404);\n"
        "            return true;\n"
        "        }\n"
        "        $types = array(\n";
    for (const auto& t : kStaticTypes) out += fmt::format("            '{}' => '{}',\n", t.extension, t.type);
    out +=
        "        );\n"
        "        $type = strtolower(pathinfo($file, PATHINFO_EXTENSION));\n"
        "        $stat = fstat($stream);\n"
        "        header('Content-Type: ' . (isset($types[$type]) ? $types[$type] : 'application/octet-stream'));\n"
        "        header('Content-Length: ' . $stat['size']);\n"
        "        if ($_SERVER['REQUEST_METHOD'] !== 'HEAD') {\n"
        "            fpassthru($stream);\n"
        "        }\n"
        "        fclose($stream);\n"
        "        return true;\n"
        "    }\n"
        "}\n"
        "\n"
        "$_SERVER['SCRIPT_FILENAME'] = __DIR__ . '/index.php';\n"
        "$_SERVER['SCRIPT_NAME'] = '/index.php';\n"
        "$_SERVER['PHP_SELF'] = '/index.php';\n"
        "chdir(__DIR__);\n"
        "require __DIR__ . '/index.php';\n";
    return out;
}

}  // namespace vornek::services
