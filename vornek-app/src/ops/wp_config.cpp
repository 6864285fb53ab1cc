#include "vornek/app/ops/wp_config.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <filesystem>

#include "vornek/app/ops/site_views.hpp"
#include "vornek/app/state/app_state.hpp"
#include "vornek/core/files.hpp"
#include "vornek/core/text.hpp"

namespace vornek::app::ops {

namespace fs = std::filesystem;

namespace {

bool identifier_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           u >= 0x80;
}

// The end of the PHP comment or string literal that begins at i, or i when none begins there.
std::size_t skip_comment_or_string(std::string_view t, std::size_t i) {
    if (t[i] == '#' || t.substr(i).starts_with("//")) {
        const auto nl = t.find('\n', i);
        return nl == std::string_view::npos ? t.size() : nl;
    }
    if (t.substr(i).starts_with("/*")) {
        const auto close = t.find("*/", i + 2);
        return close == std::string_view::npos ? t.size() : close + 2;
    }
    if (t[i] == '\'' || t[i] == '"') {
        const char quote = t[i];
        for (std::size_t j = i + 1; j < t.size(); ++j) {
            if (t[j] == '\\') {
                ++j;
            } else if (t[j] == quote) {
                return j + 1;
            }
        }
        return t.size();
    }
    return i;
}

// The position after white space and comments from i.
std::size_t skip_blank(std::string_view t, std::size_t i) {
    while (i < t.size()) {
        const char c = t[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
            ++i;
            continue;
        }
        if (c == '#' || t.substr(i).starts_with("//") || t.substr(i).starts_with("/*")) {
            i = skip_comment_or_string(t, i);
            continue;
        }
        break;
    }
    return i;
}

bool starts_with_ascii_nocase(std::string_view t, std::size_t at, std::string_view word) {
    if (t.size() - at < word.size()) return false;
    for (std::size_t k = 0; k < word.size(); ++k) {
        char c = t[at + k];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != word[k]) return false;
    }
    return true;
}

// A definition call that begins with the word "define" at i: the index of the constant it
// defines among names, and where the call ends (after its closing parenthesis and the semicolon
// when there is one); none when the code there is not a definition of one of them.
struct Definition {
    std::size_t name = 0;
    std::size_t end = 0;
};

std::optional<Definition> definition_at(std::string_view t, std::size_t i,
                                        const std::vector<std::string_view>& names) {
    std::size_t j = skip_blank(t, i + 6);
    if (j >= t.size() || t[j] != '(') return std::nullopt;
    j = skip_blank(t, j + 1);
    if (j >= t.size() || (t[j] != '\'' && t[j] != '"')) return std::nullopt;
    const char quote = t[j];
    // The constant's name is a plain literal: a name built at run time is not one we can know.
    const auto close = t.find(quote, j + 1);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view literal = t.substr(j + 1, close - j - 1);
    std::optional<std::size_t> which;
    for (std::size_t k = 0; k < names.size(); ++k) {
        if (literal == names[k]) which = k;
    }
    if (!which) return std::nullopt;
    j = skip_blank(t, close + 1);
    if (j >= t.size() || t[j] != ',') return std::nullopt;
    // The value is any expression; the call ends at the parenthesis that closes it.
    int depth = 0;
    for (++j; j < t.size();) {
        const std::size_t skipped = skip_comment_or_string(t, j);
        if (skipped != j) {
            j = skipped;
            continue;
        }
        if (t[j] == '(') {
            ++depth;
        } else if (t[j] == ')') {
            if (depth == 0) break;
            --depth;
        }
        ++j;
    }
    if (j >= t.size()) return std::nullopt;
    const std::size_t after = skip_blank(t, j + 1);
    return Definition{*which, after < t.size() && t[after] == ';' ? after + 1 : j + 1};
}

std::string with_lf_line_ends(std::string_view text) {
    std::string lf;
    lf.reserve(text.size() + 1);
    for (std::size_t start = 0; start < text.size();) {
        const auto end = text.find('\n', start);
        std::string_view line = text.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        start = end == std::string_view::npos ? text.size() : end + 1;
        if (end != std::string_view::npos && !line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lf += line;
        lf += '\n';
    }
    return lf;
}

// Rewrites the site's wp-config.php through rewrite, keeping the file's mode; false when the
// file is missing or unreadable, or rewrite answers none.
template <typename Rewrite>
std::expected<bool, CmdError> rewrite_site_wp_config(const AppState& state, const store::Site& site,
                                                     Rewrite rewrite) {
    auto app_dir = state.paths.site_app_dir(site.name);
    if (!app_dir) return false;
    const fs::path path = *app_dir / "wp-config.php";
    auto text = core::read_small_file(path, 16 * 1024 * 1024, core::FinalLink::Follow);
    if (!text) return false;
    std::optional<std::string> rewritten = rewrite(*text);
    if (!rewritten) return false;
    struct stat st {};
    const mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
    // A new file renamed over the old one: a wp-config.php that is a link is replaced by the
    // site's own file, and the file it led to is never written.
    if (auto ec = core::replace_file(path, *rewritten, mode)) {
        return std::unexpected(
            CmdError::internal(fmt::format("{}: {}", path.string(), ec.message())));
    }
    return true;
}

}  // namespace

DefinitionRewrite rewrite_definitions(
    std::string_view text, const std::vector<std::pair<std::string_view, std::string>>& values) {
    std::vector<std::string_view> names;
    for (const auto& [name, value] : values) names.push_back(name);
    // Line ends become LF first, as the file is written back with LF line ends throughout.
    const std::string lf = with_lf_line_ends(text);
    // Every definition in code is replaced, whatever its quotes, spacing, the case of "define"
    // or the bytes around it; comments and strings are passed over untouched.
    DefinitionRewrite out;
    out.text.reserve(lf.size() + 64);
    const std::string_view t = lf;
    std::size_t copied = 0;
    for (std::size_t i = 0; i < t.size();) {
        const std::size_t skipped = skip_comment_or_string(t, i);
        if (skipped != i) {
            i = skipped;
            continue;
        }
        const bool word_start = i == 0 || (!identifier_char(t[i - 1]) && t[i - 1] != '$' &&
                                           t[i - 1] != '>' && t[i - 1] != ':');
        if (word_start && starts_with_ascii_nocase(t, i, "define") &&
            (i + 6 >= t.size() || !identifier_char(t[i + 6]))) {
            if (auto found = definition_at(t, i, names)) {
                out.text += t.substr(copied, i - copied);
                // A definition that begins its line starts at column one afterwards.
                const auto line_start = out.text.find_last_of('\n') + 1;
                if (out.text.find_first_not_of(" \t", line_start) == std::string::npos)
                    out.text.erase(line_start);
                const auto& [name, value] = values[found->name];
                out.text += fmt::format("define('{}', '{}');", name, value);
                ++out.rewritten;
                i = copied = found->end;
                continue;
            }
        }
        ++i;
    }
    out.text += t.substr(copied);
    return out;
}

DbHostRewrite rewrite_db_host(std::string_view text, std::string_view host) {
    return rewrite_definitions(text, {{"DB_HOST", std::string(host)}});
}

std::optional<std::string> rewrite_wp_config_urls(std::string_view text, std::string_view url) {
    auto rewritten = rewrite_definitions(
        text, {{"WP_HOME", std::string(url)}, {"WP_SITEURL", std::string(url)}});
    if (rewritten.rewritten == 0) return std::nullopt;
    return std::move(rewritten.text);
}

std::expected<bool, CmdError> set_wp_config_db_host(const AppState& state,
                                                    const store::Site& site) {
    const std::string host =
        fmt::format("127.0.0.1:{}", static_cast<std::uint16_t>(site.http_port + 2000));
    // Read as bytes: a file in another encoding keeps every byte but the definition.
    return rewrite_site_wp_config(state, site, [&](const std::string& text) {
        auto rewritten = rewrite_db_host(text, host);
        return rewritten.rewritten == 0 ? std::nullopt
                                        : std::optional<std::string>(std::move(rewritten.text));
    });
}

std::expected<bool, CmdError> set_wp_config_urls(const AppState& state, const store::Site& site) {
    const std::string url = site_url(site);
    return rewrite_site_wp_config(state, site, [&](const std::string& text) {
        return core::valid_utf8(text) ? rewrite_wp_config_urls(text, url) : std::nullopt;
    });
}

}  // namespace vornek::app::ops
