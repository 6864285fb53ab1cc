#pragma once

// The per-site input of the service layer: what a site's services are set to, and which programs
// run them. Both are plain records filled by the site operations (and by tests) before every start.

#include "vornek/runtime/apache_layout.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace vornek::services {

/// The database login a site's WordPress uses unless the settings name another.
inline constexpr const char* kDefaultDbUser = "wordpress";
/// The password of that login unless the settings name another.
inline constexpr const char* kDefaultDbPassword = "wordpress";

/// One site's service settings; read, never changed, by the service layer.
struct SiteServiceConfig {
    std::string name;                  ///< the site's name, also the name of its folder
    std::string domain;
    std::filesystem::path site_dir;    ///< the data folder's sites folder joined with name
    std::string php_version;
    std::string db_engine;             ///< "mariadb" or "mysql"
    std::string db_version;
    std::string db_name;
    std::string db_user;               ///< the login of the site's WordPress
    std::string db_password;
    std::string web_server;            ///< "nginx" or "apache"
    std::optional<std::filesystem::path> php_ext_dir;  ///< extension folder of a bundle PHP
    std::uint16_t http_port = 0;
    std::uint16_t db_port = 0;         ///< http_port + 2000
    std::uint16_t php_port = 0;        ///< http_port + 1000
    std::uint16_t smtp_port = 0;       ///< http_port + 3000
    std::uint16_t mailpit_ui_port = 0; ///< http_port + 4000
    bool has_php_cgi = false;
    bool https = false;
    bool xdebug_enabled = false;       ///< the site's stored Xdebug switch
};

/// Sets http_port and the four ports that sit at fixed offsets from it (modulo 65536).
void set_ports_from_http(SiteServiceConfig& config, std::uint16_t http_port);

/// The programs of one site.
struct SiteRuntimes {
    std::filesystem::path db_server;   ///< mariadbd or mysqld
    std::filesystem::path db_install;  ///< the data-folder initialisation tool
    std::filesystem::path db_client;   ///< mariadb or mysql
    std::filesystem::path db_dump;     ///< mariadb-dump or mysqldump
    std::filesystem::path php_cli;
    std::filesystem::path nginx;
    std::optional<std::string> db_lib_path;
    std::optional<std::string> php_lib_path;
    std::optional<std::filesystem::path> php_cgi;
    std::optional<runtime::ApacheLayout> apache;
    std::optional<std::filesystem::path> mailpit;
};

/// True when the engine text names MySQL ("mysql" in any letter case); anything else is MariaDB.
bool is_mysql(std::string_view db_engine);

}  // namespace vornek::services
