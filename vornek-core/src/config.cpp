#include "vornek/core/config.hpp"
#include "vornek/core/files.hpp"
#include "vornek/core/text.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <toml++/toml.h>

#include <cerrno>
#include <cstdint>
#include <utility>

namespace vornek::core {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() {
    return std::error_code(errno, std::generic_category());
}

/// A TOML basic string: every version text comes out as itself in double quotes; quotes,
/// backslashes and control characters are escaped so any text reads back unchanged.
std::string toml_string(std::string_view text) {
    std::string out = "\"";
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        switch (ch) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += fmt::format("\\u{:04X}", c);
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

std::string_view type_name(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::string:
            return "a string";
        case toml::node_type::integer:
            return "an integer";
        case toml::node_type::floating_point:
            return "a float";
        case toml::node_type::boolean:
            return "a boolean";
        case toml::node_type::table:
            return "a table";
        case toml::node_type::array:
            return "an array";
        case toml::node_type::date:
            return "a date";
        case toml::node_type::time:
            return "a time";
        case toml::node_type::date_time:
            return "a date-time";
        case toml::node_type::none:
            break;
    }
    return "nothing";
}

std::string at(const toml::node& node) {
    const auto& begin = node.source().begin;
    return fmt::format("at line {}, column {}", begin.line, begin.column);
}

std::expected<std::string, ConfigError> read_text(std::string_view key, const toml::node& node) {
    if (const auto* s = node.as_string()) return s->get();
    return std::unexpected(ConfigError::toml_de(fmt::format(
        "invalid type for `{}`: {}, expected a string {}", key, type_name(node), at(node))));
}

std::expected<std::uint16_t, ConfigError> read_port(std::string_view key, const toml::node& node) {
    const auto* i = node.as_integer();
    if (i == nullptr) {
        return std::unexpected(ConfigError::toml_de(fmt::format(
            "invalid type for `{}`: {}, expected an integer {}", key, type_name(node), at(node))));
    }
    const std::int64_t v = i->get();
    if (v < 0 || v > 65535) {
        return std::unexpected(ConfigError::toml_de(fmt::format(
            "invalid value for `{}`: {}, expected a port from 0 to 65535 {}", key, v, at(node))));
    }
    return static_cast<std::uint16_t>(v);
}

std::expected<RouterMode, ConfigError> read_router_mode(const toml::node& node) {
    auto text = read_text("router_mode", node);
    if (!text) return std::unexpected(text.error());
    if (*text == "site-domains") return RouterMode::SiteDomains;
    if (*text == "localhost") return RouterMode::Localhost;
    return std::unexpected(ConfigError::toml_de(fmt::format(
        "unknown variant {:?} for `router_mode`, expected `site-domains` or `localhost` {}", *text,
        at(node))));
}

/// Reads the known keys of the top-level table into a record that starts from the defaults.
std::expected<GlobalConfig, ConfigError> from_table(const toml::table& table) {
    GlobalConfig config;
    for (auto&& [key, node] : table) {
        const std::string_view k = key.str();
        std::expected<void, ConfigError> ok;
        auto set_text = [&](std::string& field) {
            auto v = read_text(k, node);
            if (v)
                field = std::move(*v);
            else
                ok = std::unexpected(v.error());
        };
        auto set_port = [&](std::uint16_t& field) {
            auto v = read_port(k, node);
            if (v)
                field = *v;
            else
                ok = std::unexpected(v.error());
        };
        if (k == "router_mode") {
            auto v = read_router_mode(node);
            if (v)
                config.router_mode = *v;
            else
                ok = std::unexpected(v.error());
        } else if (k == "default_php") {
            set_text(config.default_php);
        } else if (k == "default_mariadb") {
            set_text(config.default_mariadb);
        } else if (k == "default_nginx") {
            set_text(config.default_nginx);
        } else if (k == "mailpit_smtp_port") {
            set_port(config.mailpit_smtp_port);
        } else if (k == "mailpit_ui_port") {
            set_port(config.mailpit_ui_port);
        } else if (k == "http_port_base") {
            set_port(config.http_port_base);
        } else if (k == "https_port_base") {
            set_port(config.https_port_base);
        } else if (k == "db_login") {
            set_text(config.db_login);
        }
        // Keys of the user's own are skipped whatever their value; they stay in the file
        // because it is never rewritten.
        if (!ok) return std::unexpected(ok.error());
    }
    return config;
}

/// Whether the settings file exists: only "does not exist" (ENOENT, ENOTDIR) counts as missing;
/// any other failure to examine it is an error, so unreadable settings are never silently
/// replaced by defaults.
std::expected<bool, ConfigError> settings_exist(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return true;
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return std::unexpected(ConfigError::from_io(last_error(), path.string()));
}

std::expected<std::string, ConfigError> read_whole(const fs::path& path) {
    // A settings file is eight lines; the bound only stops a runaway file from being loaded.
    auto text = read_small_file(path, 1024 * 1024, FinalLink::Follow);
    if (!text) return std::unexpected(ConfigError::from_io(text.error(), path.string()));
    return std::move(*text);
}

std::expected<void, ConfigError> make_parents(const fs::path& dir) {
    if (dir.empty()) return {};
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(ConfigError::from_io(ec, dir.string()));
    return {};
}

/// Where a write to path lands: path itself, or, when it is a link (a dotfiles set-up whose
/// target may not exist yet), the file the chain of links leads to, so the link stays a link.
std::expected<fs::path, ConfigError> write_target(const fs::path& path) {
    fs::path target = path;
    // The kernel's own limit on links followed in one lookup.
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        const fs::file_status status = fs::symlink_status(target, ec);
        if (ec && ec != std::errc::no_such_file_or_directory) {
            return std::unexpected(ConfigError::from_io(ec, target.string()));
        }
        if (!fs::is_symlink(status)) return target;
        const fs::path next = fs::read_symlink(target, ec);
        if (ec) return std::unexpected(ConfigError::from_io(ec, target.string()));
        target = next.is_absolute() ? next : target.parent_path() / next;
    }
    return std::unexpected(ConfigError::from_io(
        std::make_error_code(std::errc::too_many_symbolic_link_levels), path.string()));
}

}  // namespace

std::string_view router_mode_text(RouterMode mode) {
    return mode == RouterMode::Localhost ? "localhost" : "site-domains";
}

std::expected<std::string, ConfigError> render_global_config(const GlobalConfig& c) {
    for (const std::string* text : {&c.default_php, &c.default_mariadb, &c.default_nginx}) {
        if (!valid_utf8(*text)) {
            return std::unexpected(
                ConfigError::toml_ser(fmt::format("{:?} is not valid UTF-8", *text)));
        }
    }
    return fmt::format(
        "router_mode = {}\n"
        "default_php = {}\n"
        "default_mariadb = {}\n"
        "default_nginx = {}\n"
        "mailpit_smtp_port = {}\n"
        "mailpit_ui_port = {}\n"
        "http_port_base = {}\n"
        "https_port_base = {}\n",
        toml_string(router_mode_text(c.router_mode)), toml_string(c.default_php),
        toml_string(c.default_mariadb), toml_string(c.default_nginx), c.mailpit_smtp_port,
        c.mailpit_ui_port, c.http_port_base, c.https_port_base);
}

std::expected<GlobalConfig, ConfigError> load_global_config(const fs::path& path) {
    auto exists = settings_exist(path);
    if (!exists) return std::unexpected(exists.error());
    if (!*exists) return GlobalConfig::defaults();

    auto text = read_whole(path);
    if (!text) return std::unexpected(text.error());
    if (!valid_utf8(*text)) {
        return std::unexpected(ConfigError::from_io(
            std::make_error_code(std::errc::illegal_byte_sequence), path.string()));
    }
    try {
        toml::table table = toml::parse(*text, path.string());
        return from_table(table);
    } catch (const toml::parse_error& e) {
        const auto& begin = e.source().begin;
        return std::unexpected(ConfigError::toml_de(
            fmt::format("{} at line {}, column {}", e.description(), begin.line, begin.column)));
    }
}

std::expected<void, ConfigError> save_global_config(const GlobalConfig& config,
                                                    const fs::path& path) {
    if (auto ok = make_parents(path.parent_path()); !ok) return ok;
    auto text = render_global_config(config);
    if (!text) return std::unexpected(text.error());
    auto target = write_target(path);
    if (!target) return std::unexpected(target.error());
    const fs::path dir = target->parent_path();
    if (auto ok = make_parents(dir); !ok) return ok;

    // A crash or a full disk must never leave a truncated settings file that fails every later
    // start, so the text goes to a temporary name of its own in the same folder first. The file
    // is the user's alone, as the folders holding it are.
    if (auto ec = replace_file(*target, *text, 0600)) {
        return std::unexpected(ConfigError::from_io(ec, target->string()));
    }
    return {};
}

std::expected<GlobalConfig, ConfigError> load_or_init_global_config(const fs::path& path) {
    auto exists = settings_exist(path);
    if (!exists) return std::unexpected(exists.error());
    auto config = load_global_config(path);
    if (!config) return config;
    if (!*exists) {
        if (auto ok = save_global_config(*config, path); !ok) return std::unexpected(ok.error());
    }
    return config;
}

}  // namespace vornek::core
