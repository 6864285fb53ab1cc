#include "vornek/app/ops/site_views.hpp"

#include <fmt/format.h>


#include "vornek/app/ops/runtimes.hpp"
#include "vornek/app/state/app_state.hpp"
#include "vornek/core/files.hpp"
#include "vornek/services/site_config.hpp"
#include "vornek/core/text.hpp"

namespace vornek::app::ops {

namespace {

using core::trim_ascii_space;

}  // namespace

std::string site_url(const store::Site& site) {
    return fmt::format("{}://{}", site.https ? "https" : "http", site.domain);
}

SiteView base_site_view(const store::Site& site, std::string_view db_login) {
    SiteView v;
    v.id = site.id;
    v.name = site.name;
    v.domain = site.domain;
    v.php_version = site.php_version;
    v.db_engine = site.db_engine;
    v.db_version = site.db_version;
    v.web_server = site.web_server;
    v.status = std::string(store::site_status_text(site.status));
    v.url = site_url(site);
    v.admin_url = fmt::format("{}/wp-admin", v.url);
    v.https = site.https;
    v.xdebug_enabled = site.xdebug_enabled;
    v.created_at = site.created_at;
    v.wp_version = std::string(kNoVersion);
    v.db_name = site.db_name;
    v.db_user = std::string(db_login);
    // The same offset the service layer gives the database server.
    services::SiteServiceConfig ports;
    services::set_ports_from_http(ports, site.http_port);
    v.db_port = ports.db_port;
    return v;
}

std::string read_wp_version(const std::filesystem::path& app_dir) {
    auto text = core::read_small_file(app_dir / "wp-includes" / "version.php", 1024 * 1024,
                                      core::FinalLink::Follow);
    if (!text || !core::valid_utf8(*text)) return std::string(kNoVersion);
    std::string_view rest = *text;
    while (!rest.empty()) {
        auto lf = rest.find('\n');
        std::string_view line = trim_ascii_space(rest.substr(0, lf));
        rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
        if (!line.starts_with("$wp_version")) continue;
        auto open = line.find('\'');
        if (open == std::string_view::npos) continue;
        auto close = line.find('\'', open + 1);
        if (close == std::string_view::npos) continue;
        return std::string(line.substr(open + 1, close - open - 1));
    }
    return std::string(kNoVersion);
}

SiteView site_view(const AppState& state, const store::Site& site) {
    SiteView v = base_site_view(site, site_db_login(state));
    // A name that is not one plain folder name has no folder of its own to read.
    if (auto app = state.paths.site_app_dir(site.name)) v.wp_version = read_wp_version(*app);
    return v;
}

std::expected<std::vector<SiteView>, CmdError> load_site_views(const AppState& state) {
    auto sites = state.store.list_sites();
    if (!sites) return std::unexpected(CmdError::from_store_error(sites.error()));
    std::vector<SiteView> views;
    views.reserve(sites->size());
    for (const auto& site : *sites) views.push_back(site_view(state, site));
    return views;
}

}  // namespace vornek::app::ops
