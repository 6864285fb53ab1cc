/*
 * Converts records to JSON for the page and reads one of them back. The to_json overloads write
 * their keys in a fixed order, and an optional text without a value becomes null rather than a
 * missing key. read_create_site_opts goes the other way for CreateSiteOpts: it takes an object or
 * an array, passes each known value through set_field, and returns either the filled record or the
 * text of the first problem found.
 */
#include "vornek/app/commands/records.hpp"

#include <fmt/format.h>

#include <array>
#include <string_view>

#include "vornek/app/commands/args.hpp"
#include "vornek/core/text.hpp"

namespace vornek::app {

using Json = nlohmann::ordered_json;

namespace {
// A stored name or a warning built from one need not be UTF-8 (the store keeps what it was
// given); the page still gets the record, with U+FFFD where the bytes were bad, rather than an
// error for the whole answer.
Json text(const std::string& s) {
    return Json(core::decode_utf8_lossy(s));
}
}  // namespace

// The texts pass through text() because run_command dumps results strictly: one bad byte in one
// site would otherwise turn the whole list of sites into an error.
void to_json(Json& j, const SiteView& v) {
    j = Json::object();
    j["id"] = v.id;
    j["name"] = text(v.name);
    j["domain"] = text(v.domain);
    j["phpVersion"] = text(v.php_version);
    j["dbEngine"] = text(v.db_engine);
    j["dbVersion"] = text(v.db_version);
    j["webServer"] = text(v.web_server);
    j["status"] = text(v.status);
    j["url"] = text(v.url);
    j["adminUrl"] = text(v.admin_url);
    j["https"] = v.https;
    j["xdebugEnabled"] = v.xdebug_enabled;
    j["createdAt"] = text(v.created_at);
    j["wpVersion"] = text(v.wp_version);
    Json warnings = Json::array();
    for (const auto& w : v.warnings) warnings.push_back(text(w));
    j["warnings"] = std::move(warnings);
    j["dbName"] = text(v.db_name);
    j["dbUser"] = text(v.db_user);
    j["dbPort"] = v.db_port;
}

namespace {
// Keeps the key in the record, with null for no value. The text goes in unrepaired; the parameter
// also hides the function text() here.
Json optional_text(const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
}
}  // namespace

// Writes the same eight keys that read_create_site_opts accepts, in the order of kOptsFields. An
// absent option survives the round trip because the reader takes null for it.
void to_json(Json& j, const CreateSiteOpts& v) {
    j = Json::object();
    j["name"] = v.name;
    j["domain"] = optional_text(v.domain);
    j["phpVersion"] = optional_text(v.php_version);
    j["wpVersion"] = optional_text(v.wp_version);
    j["title"] = v.title;
    j["adminUser"] = v.admin_user;
    j["adminPassword"] = v.admin_password;
    j["adminEmail"] = v.admin_email;
}

void to_json(Json& j, const DbEngineOption& v) {
    j = Json::object();
    j["id"] = v.id;
    j["label"] = v.label;
    j["available"] = v.available;
    j["note"] = v.note;
}

void to_json(Json& j, const WebServerOption& v) {
    j = Json::object();
    j["id"] = v.id;
    j["label"] = v.label;
    j["version"] = optional_text(v.version);
    j["available"] = v.available;
    j["note"] = v.note;
}

void to_json(Json& j, const SiteAccess& v) {
    j = Json::object();
    j["domain"] = v.domain;
    j["running"] = v.running;
    j["hostsEntry"] = v.hosts_entry;
    j["resolves"] = v.resolves;
    j["routerUp"] = v.router_up;
    j["backendUp"] = v.backend_up;
    j["needsPortGrant"] = v.needs_port_grant;
    j["ok"] = v.ok;
    j["messages"] = v.messages;
}

namespace {

// The eight keys in the record's order; the last bit says whether the key must be present.
struct OptsField {
    std::string_view key;
    bool required;
};
// A row's position is also the case number in set_field and the place of its value in the array
// form, so moving or adding a row means changing the switch and the "8 elements" text as well.
constexpr std::array<OptsField, 8> kOptsFields = {{{"name", true},
                                                   {"domain", false},
                                                   {"phpVersion", false},
                                                   {"wpVersion", false},
                                                   {"title", true},
                                                   {"adminUser", true},
                                                   {"adminPassword", true},
                                                   {"adminEmail", true}}};

// Stores one value into its member, or returns the reader's reason.
std::expected<void, std::string> set_field(CreateSiteOpts& opts, std::size_t index,
                                           const Json& value) {
    const bool required = kOptsFields[index].required;
    // A required field takes a string only, an optional one takes null too: a null title is
    // refused, a null domain is accepted.
    if (required ? !value.is_string() : !(value.is_string() || value.is_null())) {
        return std::unexpected(invalid_type_reason(value, "a string"));
    }
    // Stays empty only for a null, which the check above lets through for optional fields alone,
    // so the required cases can dereference it.
    std::optional<std::string> text;
    if (value.is_string()) text = value.get<std::string>();
    switch (index) {
        case 0:
            opts.name = *text;
            break;
        case 1:
            opts.domain = text;
            break;
        case 2:
            opts.php_version = text;
            break;
        case 3:
            opts.wp_version = text;
            break;
        case 4:
            opts.title = *text;
            break;
        case 5:
            opts.admin_user = *text;
            break;
        case 6:
            opts.admin_password = *text;
            break;
        case 7:
            opts.admin_email = *text;
            break;
    }
    return {};
}

}  // namespace

std::expected<CreateSiteOpts, std::string> read_create_site_opts(const Json& value) {
    CreateSiteOpts opts;
    if (value.is_array()) {
        if (value.size() < kOptsFields.size()) {
            return std::unexpected(fmt::format(
                "invalid length {}, expected struct CreateSiteOpts with 8 elements", value.size()));
        }
        // The values are read before the upper length check, so in a nine-element array a wrong
        // type among the first eight is reported rather than the length.
        for (std::size_t i = 0; i < kOptsFields.size(); ++i) {
            if (auto set = set_field(opts, i, value[i]); !set) return std::unexpected(set.error());
        }
        if (value.size() > kOptsFields.size()) {
            return std::unexpected(
                fmt::format("invalid length {}, expected fewer elements in array", value.size()));
        }
        return opts;
    }
    if (!value.is_object())
        return std::unexpected(invalid_type_reason(value, "struct CreateSiteOpts"));

    // Marks the keys that were given, a null one included; the check for missing fields relies on
    // it.
    std::array<bool, 8> seen{};
    // Keys are taken in the order given, so the first problem in the text is the one reported.
    for (const auto& [key, v] : value.items()) {
        // The table size stands for "no match"; such keys are skipped without an error.
        std::size_t index = kOptsFields.size();
        for (std::size_t i = 0; i < kOptsFields.size(); ++i) {
            if (kOptsFields[i].key == key) index = i;
        }
        if (index == kOptsFields.size()) continue;
        if (seen[index]) return std::unexpected(fmt::format("duplicate field `{}`", key));
        seen[index] = true;
        if (auto set = set_field(opts, index, v); !set) return std::unexpected(set.error());
    }
    // Reached only after the given values were accepted, and run in table order: with both title
    // and adminUser left out, title is the one named. Optional keys may be left out.
    for (std::size_t i = 0; i < kOptsFields.size(); ++i) {
        if (kOptsFields[i].required && !seen[i]) {
            return std::unexpected(fmt::format("missing field `{}`", kOptsFields[i].key));
        }
    }
    return opts;
}

}  // namespace vornek::app

namespace vornek::store {

// Sits in the record's own namespace so that nlohmann::json finds it by argument-dependent lookup.
// Its keys use underscores, unlike the records above, and plugins_json and settings_json are not
// parsed here.
void to_json(nlohmann::ordered_json& j, const Blueprint& v) {
    j = nlohmann::ordered_json::object();
    j["id"] = v.id;
    j["name"] = v.name;
    j["php_version"] = v.php_version;
    j["wp_version"] = v.wp_version;
    j["plugins_json"] = v.plugins_json;
    j["settings_json"] = v.settings_json;
}

}  // namespace vornek::store
