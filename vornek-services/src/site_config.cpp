/*
 * Derives a site's ports from its HTTP port and recognises the MySQL engine name.
 */
#include "vornek/services/site_config.hpp"

namespace vornek::services {

void set_ports_from_http(SiteServiceConfig& config, std::uint16_t http_port) {
    // The offsets wrap at 65536 like the 16-bit ports they are added to.
    auto at = [&](unsigned offset) { return static_cast<std::uint16_t>((http_port + offset) & 0xFFFFu); };
    config.http_port = http_port;
    // HTTP port 8080 gives 9080, 10080, 11080 and 12080; 65000 wraps here to 464.
    config.php_port = at(1000);
    config.db_port = at(2000);
    config.smtp_port = at(3000);
    config.mailpit_ui_port = at(4000);
}

bool is_mysql(std::string_view db_engine) {
    // The length check keeps the indexing below in range; "MySQL" matches, "mysql8" does not.
    if (db_engine.size() != 5) return false;
    static constexpr std::string_view kMysql = "mysql";
    for (std::size_t i = 0; i < 5; ++i) {
        char c = db_engine[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kMysql[i]) return false;
    }
    return true;
}

}  // namespace vornek::services
