#pragma once

// The JSON records exchanged with the page. Each writer produces the exact keys in the exact
// order; keys are lower camel case except in Blueprint, which keeps the store's column names.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "vornek/store/store.hpp"

namespace vornek::app {

/// A site as the page shows it. No member is ever absent or null; texts that are not UTF-8 are
/// written with U+FFFD in place of each bad sequence.
struct SiteView {
    std::int64_t id = 0;
    std::string name;
    std::string domain;
    std::string php_version;
    std::string db_engine;
    std::string db_version;
    std::string web_server;
    std::string status;
    std::string url;
    std::string admin_url;
    bool https = false;
    bool xdebug_enabled = false;
    std::string created_at;
    std::string wp_version;
    std::vector<std::string> warnings;
    // What an outside database client needs to connect, as the site's server really runs.
    std::string db_name;
    std::string db_user;  ///< the configured database login, also its password
    std::uint16_t db_port = 0;

    friend bool operator==(const SiteView&, const SiteView&) = default;
};

/// The options of a new site; the optional members are none when absent or null.
struct CreateSiteOpts {
    std::string name;
    std::optional<std::string> domain;
    std::optional<std::string> php_version;
    std::optional<std::string> wp_version;
    std::string title;
    std::string admin_user;
    std::string admin_password;
    std::string admin_email;

    friend bool operator==(const CreateSiteOpts&, const CreateSiteOpts&) = default;
};

/// One entry of the database-engine picker.
struct DbEngineOption {
    std::string id;
    std::string label;
    bool available = false;
    std::string note;
};

/// One entry of the web-server picker; version is written as null when none.
struct WebServerOption {
    std::string id;
    std::string label;
    std::optional<std::string> version;
    bool available = false;
    std::string note;
};

/// The reachability report of one site.
struct SiteAccess {
    std::string domain;
    bool running = false;
    bool hosts_entry = false;
    bool resolves = false;
    bool router_up = false;
    bool backend_up = false;
    bool needs_port_grant = false;
    bool ok = false;
    std::vector<std::string> messages;
};

void to_json(nlohmann::ordered_json& j, const SiteView& v);
void to_json(nlohmann::ordered_json& j, const CreateSiteOpts& v);
void to_json(nlohmann::ordered_json& j, const DbEngineOption& v);
void to_json(nlohmann::ordered_json& j, const WebServerOption& v);
void to_json(nlohmann::ordered_json& j, const SiteAccess& v);

/// Returns the options read from a JSON value, or the reader's reason ("invalid type: ...",
/// "duplicate field `name`", "missing field `title`", "invalid length 7, expected ...").
std::expected<CreateSiteOpts, std::string> read_create_site_opts(
    const nlohmann::ordered_json& value);

}  // namespace vornek::app

namespace vornek::store {
/// Writes a blueprint with the store's column names as keys.
void to_json(nlohmann::ordered_json& j, const Blueprint& v);
}  // namespace vornek::store
