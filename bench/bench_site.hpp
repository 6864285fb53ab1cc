#pragma once

// The one site the service benchmarks start: nginx in front of PHP and MariaDB 10.11 from the
// seeded Debian runtimes, on free ports, with its folder below data.

#include <filesystem>

#include "vornek/services/configs.hpp"
#include "vornek/services/specs.hpp"
#include "vornek/testing/seeded_runtimes.hpp"

namespace bench {

/// The benchmark site's configuration; has_php_cgi chooses php-cgi over PHP's built-in server.
inline vornek::services::SiteServiceConfig bench_site_config(const std::filesystem::path& data,
                                                             bool has_php_cgi) {
    namespace services = vornek::services;
    services::SiteServiceConfig config;
    config.name = "bench";
    config.domain = "bench.local";
    config.site_dir = data / "sites" / "bench";
    config.db_engine = "mariadb";
    config.db_version = "10.11";
    config.db_name = "bench";
    config.db_user = services::kDefaultDbUser;
    config.db_password = services::kDefaultDbPassword;
    config.web_server = "nginx";
    config.has_php_cgi = has_php_cgi;
    services::set_ports_from_http(config, vornek::testing::free_site_port());
    return config;
}

}  // namespace bench
