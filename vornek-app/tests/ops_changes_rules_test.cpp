// The rules of the site changes that need no running server: what each input means, which
// requests change nothing at all, how wp-config.php is rewritten, which version and domain
// texts are refused, and the command table's entries of the changes.

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "app_fixture.hpp"
#include "vornek/app/ops/wp_config.hpp"
#include "vornek/app/ops/changes.hpp"
#include "vornek/app/ops/tools.hpp"
#include "vornek/app/ops/wp_version.hpp"
#include "vornek/app/state/app_state.hpp"
#include "vornek/runtime/install.hpp"
#include "vornek/runtime/manifests.hpp"
#include "vornek/services/configs.hpp"
#include "vornek/testing/scoped_env.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vornek;
using app::CmdError;

// Binary mode keeps CRLF pairs and bytes that are not UTF-8 as they are on disk, so the
// comparisons below are byte for byte. A file that cannot be opened reads as an empty string
// instead of throwing.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Missing parent folders are made first and old content is dropped, so a test can call this
// repeatedly on one path. The stream closes on return, so the text is on disk before the operation
// under test reads it.
void write_file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

// GoogleTest builds a new fixture for each test, so every test starts with its own engine and an
// empty event list. The sink goes in before the test body runs, which means that events raised
// while a test adds its sites are counted too.
class ChangeRules : public ::testing::Test {
  protected:
    void SetUp() override {
        app::install_progress_sink(*engine_.state, [this](app::ProgressEvent e) {
            // Takes the same mutex as event_count(), so a report may arrive on another thread
            // while the test is counting.
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(e));
        });
    }
    std::size_t event_count() {
        std::lock_guard lock(mutex_);
        return events_.size();
    }
    app::test::Engine engine_;
    std::mutex mutex_;
    std::vector<app::ProgressEvent> events_;
};

// Each request that asks for what the site already has answers the view unchanged, without a
// progress report, a certificate, a store write or a started service.
TEST_F(ChangeRules, RequestsForWhatTheSiteHasChangeNothing) {
    auto& state = *engine_.state;
    const store::Site plain = engine_.add_site("plain");
    // The second argument makes this a site that already has https, the counterpart needed for the
    // "https on" case.
    const store::Site secure = engine_.add_site("secure", true);
    struct Case {
        const char* what;
        // The call is wrapped rather than made while the table is built, so it runs inside the
        // loop, under the trace that names its case.
        std::function<std::expected<app::SiteView, CmdError>()> run;
        // The record as it was before the call; the loop compares both the returned view and the
        // stored row with it.
        store::Site site;
    };
    // The domain and server texts are normalised before they are compared with the site: "
    // plain.test. " loses its blanks and final dot, "PLAIN.Test" its capitals, and " NGINX\t" both
    // blanks and capitals. Without that, these cases would look like real changes. The lambdas
    // capture by reference, which holds because the sites and the state outlive the table.
    const std::vector<Case> cases = {
        {"https off on a site without it",
         [&] { return app::ops::set_site_https(state, plain.id, false); }, plain},
        {"https on on a site with it",
         [&] { return app::ops::set_site_https(state, secure.id, true); }, secure},
        {"the same domain", [&] { return app::ops::change_domain(state, plain.id, "plain.test"); },
         plain},
        {"the domain in capitals",
         [&] { return app::ops::change_domain(state, plain.id, "PLAIN.Test"); }, plain},
        {"the domain with blanks and a dot",
         [&] { return app::ops::change_domain(state, plain.id, "  plain.test. "); }, plain},
        {"nginx on an nginx site",
         [&] { return app::ops::change_web_server(state, plain.id, "nginx"); }, plain},
        {"NGINX with blanks",
         [&] { return app::ops::change_web_server(state, plain.id, " NGINX\t"); }, plain},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto view = c.run();
        // An ASSERT leaves the whole test here, because the lines below read through view, which
        // has no value after an error.
        ASSERT_TRUE(view.has_value()) << view.error().text();
        EXPECT_EQ(view->domain, c.site.domain);
        EXPECT_EQ(view->https, c.site.https);
        EXPECT_EQ(view->web_server, "nginx");
        EXPECT_EQ(view->status, "stopped");
        EXPECT_TRUE(view->warnings.empty());
        // The first value() opens the store's result, the second the site that it may hold. Either
        // throws when there is nothing inside, which fails the test.
        auto stored = state.store.get_site(c.site.id).value().value();
        // A row saved again with identical values would not show in the view, so the time stamp is
        // compared as well.
        EXPECT_EQ(stored.updated_at, c.site.updated_at);
    }
    // Counted once after the loop, so a single report from any of the cases fails it.
    EXPECT_EQ(event_count(), 0u);
    // A certificate would have its folder here, named after the domain. The folder of secure.test
    // must be absent as well: asking for https that is already on issues nothing.
    EXPECT_FALSE(fs::exists(state.ca_dir / "sites" / "plain.test"));
    EXPECT_FALSE(fs::exists(state.ca_dir / "sites" / "secure.test"));
}

TEST_F(ChangeRules, WebServerTexts) {
    struct Case {
        const char* text;
        const char* id;  // empty: refused
    };
    // Blanks, tabs and line feeds around the text are dropped, case is ignored, and "httpd" is a
    // second name for apache: "  HTTPD " becomes "httpd", then "apache". The whole text has to
    // match, so "nginx2" and "apache httpd" are refused although each contains a known name.
    for (const Case& c : std::vector<Case>{{"nginx", "nginx"},
                                           {"  HTTPD ", "apache"},
                                           {"Apache", "apache"},
                                           {"\tapache\n", "apache"},
                                           {"httpd", "apache"},
                                           {"lighttpd", ""},
                                           {"", ""},
                                           {"nginx2", ""},
                                           {"apache httpd", ""}}) {
        SCOPED_TRACE(c.text);
        auto id = app::ops::parse_web_server(c.text);
        // Looks at the first character, since comparing the pointer with "" would not compare the
        // text.
        if (*c.id == '\0') {
            ASSERT_FALSE(id.has_value());
            EXPECT_EQ(id.error().kind, CmdError::Kind::Validation);
        } else {
            ASSERT_TRUE(id.has_value());
            EXPECT_EQ(*id, c.id);
        }
    }
    // The message quotes the cleaned text, not the input: " LightTPD " is reported as lighttpd.
    EXPECT_EQ(app::ops::parse_web_server(" LightTPD ").error().text(),
              "validation: lighttpd is not a web server Vornek can run");
    EXPECT_EQ(app::ops::web_server_label("apache"), "Apache");
    EXPECT_EQ(app::ops::web_server_label("nginx"), "nginx");
}

TEST_F(ChangeRules, UnknownWebServerChangesNothing) {
    const store::Site site = engine_.add_site("blog");
    auto refused = app::ops::change_web_server(*engine_.state, site.id, "lighttpd");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), "validation: lighttpd is not a web server Vornek can run");
    EXPECT_EQ(event_count(), 0u);
    // The test adds a single site, so this id belongs to none. "apache" is a valid server, which
    // leaves the unknown id as the only reason to refuse.
    auto missing = app::ops::change_web_server(*engine_.state, site.id + 99, "apache");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().text(), "not found: site " + std::to_string(site.id + 99));
}

// Apache is offered exactly when a bundle with packages is known for this platform.
TEST_F(ChangeRules, WebServerChoices) {
    const vornek::testing::TempDir manifests("vornek-manifests");
    // The raw string is closed before the digest so that 64 letters, the length of a SHA-256 in
    // hex, can be put in without typing them. The key under "sha256" repeats the address in "debs"
    // exactly, as that is what ties a digest to its package. The test only lists the choices, so
    // the address need not answer.
    write_file(manifests / "apache.json",
               R"({"version":"2.4.18","exe":"usr/sbin/apache2","modules":"usr/lib/apache2/modules",
                   "mime_types":"etc/mime.types","debs":["http://h/a/apache2-bin_2.4.18_amd64.deb"],
                   "sha256":{"http://h/a/apache2-bin_2.4.18_amd64.deb":")" +
                   std::string(64, 'a') + "\"}}");
    struct Case {
        bool bundled;
        const char* label;
        // Empty when there is no bundle; the label then carries no number either.
        std::optional<std::string> version;
        const char* note;
    };
    for (const Case& c :
         std::vector<Case>{{false, "Apache", std::nullopt, "Not bundled for this platform yet."},
                           {true, "Apache 2.4.18", "2.4.18",
                            "Serves the webroot itself, so the site's .htaccess applies. "
                            "Downloaded on first use."}}) {
        SCOPED_TRACE(c.label);
        vornek::testing::ScopedEnv env;
        if (c.bundled) {
            env.set("VORNEK_BUNDLE_MANIFESTS", manifests.path().string());
        } else {
            // Unset explicitly, because a value inherited from the shell that runs the tests could
            // offer Apache in the round that expects it to be missing.
            env.unset("VORNEK_BUNDLE_MANIFESTS");
        }
        const auto options = app::ops::web_server_choices(*engine_.state);
        // Must stop the test on a mismatch, since the lines below index both entries. Their order
        // is part of the check: nginx first, apache second.
        ASSERT_EQ(options.size(), 2u);
        EXPECT_EQ(options[0].id, "nginx");
        EXPECT_EQ(options[0].label, "nginx");
        EXPECT_EQ(options[0].version, engine_.state->config.default_nginx);
        EXPECT_TRUE(options[0].available);
        EXPECT_EQ(options[0].note, "Fast, and what every site starts on. PHP runs behind it.");
        EXPECT_EQ(options[1].id, "apache");
        EXPECT_EQ(options[1].label, c.label);
        EXPECT_EQ(options[1].version, c.version);
        // Apache stays in the list without a bundle and is only marked unavailable, so the page
        // can show it together with the note that says why.
        EXPECT_EQ(options[1].available, c.bundled);
        EXPECT_EQ(options[1].note, c.note);
        auto answer = engine_.call("list_web_servers", "{}");
        ASSERT_TRUE(answer.ok) << answer.json;
        // The closing quote is part of the search text. Without it, "Apache" would also be found
        // inside "Apache 2.4.18", and the round without a bundle would prove less.
        EXPECT_NE(answer.json.find(std::string("\"label\":\"") + c.label + "\""), std::string::npos)
            << answer.json;
    }
}

TEST_F(ChangeRules, WpConfigUrlRewrites) {
    const std::string url = "https://blog.test";
    struct Case {
        const char* what;
        std::string in;
        // Empty means that no definition was found, which callers can tell apart from a rewritten
        // text without comparing the two.
        std::optional<std::string> out;
    };
    // A match is replaced as a whole statement in one fixed form, so indentation, double quotes,
    // inner comments and line breaks inside it are lost. A rewrite also turns every CRLF into LF
    // and ends the text with a line feed. PHP function names ignore case, so DEFINE matches, while
    // the constant's name must match exactly. The no-break space is a literal of its own because
    // the d, e and f of "define" are hex digits and would be read as part of the \xA0 escape.
    const std::vector<Case> cases = {
        {"both definitions",
         "<?php\ndefine('WP_HOME', 'http://old');\ndefine('WP_SITEURL', 'http://old');\n",
         "<?php\ndefine('WP_HOME', 'https://blog.test');\ndefine('WP_SITEURL', "
         "'https://blog.test');\n"},
        {"WordPress's own coding style",
         "<?php\ndefine( 'WP_HOME', 'http://old' );\n",
         "<?php\ndefine('WP_HOME', 'https://blog.test');\n"},
        {"double quotes", "define(\"WP_SITEURL\", \"http://old\");\n",
         "define('WP_SITEURL', 'https://blog.test');\n"},
        {"upper-case define over several lines, other definitions untouched",
         "DEFINE (\n  'WP_HOME', // the live address\n  'http://old'\n) ;\ndefine( 'DB_HOST', 'x' );\n",
         "define('WP_HOME', 'https://blog.test');\ndefine( 'DB_HOST', 'x' );\n"},
        {"CRLF and an indented WP_SITEURL",
         "<?php\r\n    define('WP_SITEURL', 'http://old');\r\n$x = 1;\r\n",
         "<?php\ndefine('WP_SITEURL', 'https://blog.test');\n$x = 1;\n"},
        {"no final line feed", "<?php\ndefine('WP_HOME','x');",
         "<?php\ndefine('WP_HOME', 'https://blog.test');\n"},
        {"every matching line", "define('WP_HOME', 'a');\ndefine('WP_HOME', 'b');\n",
         "define('WP_HOME', 'https://blog.test');\ndefine('WP_HOME', 'https://blog.test');\n"},
        {"a tab before it", "\tdefine('WP_HOME', 'a');\n", "define('WP_HOME', 'https://blog.test');\n"},
        // PHP reads the bytes of a no-break space as part of a name, so this calls another function.
        {"a no-break space before it is part of the name",
         "\xC2\xA0"
         "define('WP_HOME', 'a');\n",
         std::nullopt},
        {"a string that names it is not a definition", "$s = \"define('WP_HOME', 'a');\";\n",
         std::nullopt},
        {"a comment naming it is not a definition", "// define('WP_HOME', 'a');\n", std::nullopt},
        {"lower case is not the constant", "define('wp_home', 'a');\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(app::ops::rewrite_wp_config_urls(c.in, url), c.out);
    }
}

TEST_F(ChangeRules, WpConfigFileOnDisk) {
    auto& state = *engine_.state;
    const store::Site site = engine_.add_site("blog", true);
    const fs::path config = state.paths.site_app_dir("blog").value() / "wp-config.php";

    // Three outcomes are kept apart here: an error, true for a file that was rewritten, and false
    // for nothing to do. A site without wp-config.php is the last of these, and the file is not
    // created for it.
    auto missing = app::ops::set_wp_config_urls(state, site);
    ASSERT_TRUE(missing.has_value());
    EXPECT_FALSE(*missing);
    EXPECT_FALSE(fs::exists(config));

    write_file(config, "<?php\ndefine( 'WP_HOME', 'http://blog.test' );\n");
    auto spaced = app::ops::set_wp_config_urls(state, site);
    ASSERT_TRUE(spaced.has_value());
    EXPECT_TRUE(*spaced);
    EXPECT_EQ(read_file(config), "<?php\ndefine('WP_HOME', 'https://blog.test');\n");

    write_file(config, "<?php\n$x = 1;\n");
    auto none = app::ops::set_wp_config_urls(state, site);
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(*none);
    EXPECT_EQ(read_file(config), "<?php\n$x = 1;\n") << "a file without the definitions is not written";

    // The file has CRLF line ends before the call and LF after it, on the opening line too, which
    // read_file shows because it does not translate line ends.
    write_file(config, "<?php\r\n  define('WP_SITEURL', 'http://blog.test');\r\n");
    auto rewritten = app::ops::set_wp_config_urls(state, site);
    ASSERT_TRUE(rewritten.has_value());
    EXPECT_TRUE(*rewritten);
    EXPECT_EQ(read_file(config), "<?php\ndefine('WP_SITEURL', 'https://blog.test');\n");

    // The two bytes cannot occur in UTF-8. The WP_HOME definition after them would match on its
    // own, so false here can only come from the check of the encoding.
    write_file(config, "<?php\n// \xFF\xFE\ndefine('WP_HOME', 'x');\n");
    auto invalid = app::ops::set_wp_config_urls(state, site);
    ASSERT_TRUE(invalid.has_value());
    EXPECT_FALSE(*invalid) << "text that is not UTF-8 is left alone";
}

// Version texts become folder names, so only dotted versions pass once aliases are resolved.
TEST_F(ChangeRules, OnlyDottedVersionsPass) {
    struct Case {
        const char* text;
        bool dotted;
    };
    for (const Case& c : std::vector<Case>{{"8", true},
                                           {"8.3", true},
                                           {"8.3.30", true},
                                           {"6.8.1.2", true},
                                           {"", false},
                                           {"8.", false},
                                           {".8", false},
                                           {"8..3", false},
                                           {"8.3.30.1.2", false},
                                           {"../../etc", false},
                                           {"8.3/../../x", false},
                                           {"8.3-rc1", false},
                                           {"latest", false},
                                           {"8.3 ", false},
                                           {"1234567890", false}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(app::ops::is_dotted_version(c.text), c.dotted);
    }
    auto short_form = app::ops::resolve_requested_php("8.3");
    ASSERT_TRUE(short_form.has_value());
    // The expected value comes from the runtime's own lookup for this platform, so the test holds
    // when the patch release behind "8.3" moves on.
    EXPECT_EQ(*short_form, runtime::resolve_php_version("8.3", runtime::host_platform()));
    // The resolved text is what ends up in a folder name, so it has to pass the same check as
    // typed input.
    EXPECT_TRUE(app::ops::is_dotted_version(*short_form));
    // None of these is an alias that could resolve to a version, and the empty text does not fall
    // back to a default.
    for (const char* bad : {"../../../tmp/x", "8.3/../..", "", "8.3; rm -rf /"}) {
        SCOPED_TRACE(bad);
        auto refused = app::ops::resolve_requested_php(bad);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().kind, CmdError::Kind::Validation);
    }
}

TEST_F(ChangeRules, APhpVersionThatIsNotAVersionChangesNothing) {
    auto& state = *engine_.state;
    const store::Site site = engine_.add_site("blog");
    auto refused = app::ops::change_php_version(state, site.id, "../../outside");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, CmdError::Kind::Validation);
    // The site variable is the copy from before the call, so this compares the stored version with
    // the old one.
    EXPECT_EQ(state.store.get_site(site.id).value()->php_version, site.php_version);
    EXPECT_EQ(event_count(), 0u);
    EXPECT_FALSE(fs::exists(state.paths.runtimes_dir() / "outside"));
}

TEST_F(ChangeRules, DomainsBeyondTheirSyntax) {
    struct Case {
        const char* domain;
        // The three outcomes map onto a nested result: Refuse is an error, Fine is a value with an
        // empty optional, Warn is a value whose optional holds the warning text.
        enum { Fine, Warn, Refuse } outcome;
    };
    for (const Case& c : std::vector<Case>{{"blog.local", Case::Fine},
                                           {"blog.test", Case::Fine},
                                           {"a.b.localhost", Case::Fine},
                                           {"shop.example", Case::Fine},
                                           {"x.invalid", Case::Fine},
                                           {"127.0.0.1", Case::Refuse},
                                           {"10.0.0.256", Case::Refuse},
                                           {"blog.123", Case::Refuse},
                                           {"mybank.com", Case::Warn},
                                           {"blog.dev", Case::Warn},
                                           {"blog.local1", Case::Warn},
                                           {"blog.123a", Case::Warn}}) {
        SCOPED_TRACE(c.domain);
        auto checked = app::ops::check_local_domain(c.domain);
        if (c.outcome == Case::Refuse) {
            ASSERT_FALSE(checked.has_value());
            EXPECT_EQ(checked.error().kind, CmdError::Kind::Validation);
            continue;
        }
        ASSERT_TRUE(checked.has_value());
        // The arrow asks the inner optional whether there is a warning; the dot in the line above
        // asks the outer result whether the domain was accepted.
        EXPECT_EQ(checked->has_value(), c.outcome == Case::Warn);
        if (*checked) {
            EXPECT_NE((*checked)->find(c.domain), std::string::npos) << **checked;
        }
    }
}

TEST_F(ChangeRules, DomainRefusalsChangeNothing) {
    auto& state = *engine_.state;
    const store::Site blog = engine_.add_site("blog");
    const store::Site shop = engine_.add_site("shop");
    struct Case {
        const char* domain;
        // The full message when the domain is taken; empty where only the kind of the error is
        // checked.
        const char* error;
    };
    // The text is normalised before the search for a duplicate, so " SHOP.test." collides with
    // shop.test and the message shows the cleaned form. The last three fail on the domain itself:
    // digits at the end, no dot, an underscore.
    for (const Case& c :
         std::vector<Case>{{"shop.test", "already exists: domain shop.test already exists"},
                           {" SHOP.test.", "already exists: domain shop.test already exists"},
                           {"127.0.0.1", ""},
                           {"no-dot", ""},
                           {"bad_name.test", ""}}) {
        SCOPED_TRACE(c.domain);
        auto refused = app::ops::change_domain(state, blog.id, c.domain);
        ASSERT_FALSE(refused.has_value());
        if (*c.error != '\0') {
            EXPECT_EQ(refused.error().text(), c.error);
        } else {
            EXPECT_EQ(refused.error().kind, CmdError::Kind::Validation) << refused.error().text();
        }
        // Checked after each refusal rather than once at the end, so the trace names the input
        // that changed the domain.
        EXPECT_EQ(state.store.get_site(blog.id).value()->domain, "blog.test");
    }
    EXPECT_EQ(state.store.get_site(shop.id).value()->domain, "shop.test");
    EXPECT_EQ(event_count(), 0u);
}

// Every value reaches the wrapper's PHP strings escaped, so no database name or password can
// end the string and run as code.
TEST_F(ChangeRules, AdminerWrapperEscapesItsValues) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Backslashes have to be escaped along with quotes. The two characters \' become four, \\\'.
    // If only the quote were escaped, the result would be \\', which PHP reads as one backslash
    // followed by the end of the string.
    for (const Case& c : std::vector<Case>{{"plain", "plain"},
                                           {"it's", "it\\'s"},
                                           {"back\\slash", "back\\\\slash"},
                                           {"\\'", "\\\\\\'"},
                                           {"'; system('id'); '", "\\'; system(\\'id\\'); \\'"}}) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(app::ops::php_quote(c.in), c.out);
    }
    services::SiteServiceConfig config;
    config.domain = "blog.test";
    config.db_user = "wp";
    config.db_password = "pa'ss";
    config.db_name = "o'brien\\db";
    const std::string page = app::ops::render_adminer_login(
        "127.0.0.1:12002", config, "/data/sites/blog/adminer", "0123456789abcdef0123456789abcdef");
    // The searched lines include the padding before => and the line feed, so they match only a
    // complete array entry and not the value somewhere else in the page.
    EXPECT_NE(page.find("    'server'   => '127.0.0.1:12002',\n"), std::string::npos) << page;
    EXPECT_NE(page.find("    'password' => 'pa\\'ss',\n"), std::string::npos) << page;
    // Both escapes meet in one value: o'brien\db has to appear in the page as o\'brien\\db.
    EXPECT_NE(page.find("    'db'       => 'o\\'brien\\\\db',\n"), std::string::npos) << page;
    EXPECT_NE(page.find("vornek_adminer_guard('blog.test', '/data/sites/blog/adminer');"),
              std::string::npos);
    EXPECT_NE(page.find("return '0123456789abcdef0123456789abcdef';"), std::string::npos);
    EXPECT_EQ(page.find("tarmiq"), std::string::npos) << "the login key is the site's own";
    // PHP runs the page from top to bottom, so the include has to come last: the guard call and
    // the login values above it are then in place before the engine loads.
    EXPECT_TRUE(page.ends_with("include '/data/sites/blog/adminer/adminer-engine.php';\n"));
    EXPECT_EQ(app::ops::adminer_url("https://blog.test"), "https://blog.test/adminer.php");
}

TEST_F(ChangeRules, ToolsOfAnUnknownSite) {
    auto& state = *engine_.state;
    EXPECT_EQ(app::ops::open_mailpit(state, 404).error().text(), "not found: site 404");
    EXPECT_EQ(app::ops::stop_mailpit(state, 404).error().text(), "not found: site 404");
    EXPECT_EQ(app::ops::enable_adminer(state, 404).error().text(), "not found: site 404");
    // Unlike the three calls above, this one reports success for an id that does not exist.
    EXPECT_TRUE(app::ops::apply_xdebug(state, 404, true).has_value());
    const store::Site site = engine_.add_site("blog");
    EXPECT_TRUE(app::ops::stop_mailpit(state, site.id).has_value())
        << "stopping a Mailpit that never ran";
    ASSERT_TRUE(app::ops::apply_xdebug(state, site.id, true).has_value());
    EXPECT_TRUE(state.store.get_site(site.id).value()->xdebug_enabled);
    const fs::path ini = services::xdebug_ini_path(state.paths.site_dir("blog").value());
    // Built with the same renderer as the operation, so this proves that the file is written in
    // the right place; the disabled text below is compared literally.
    EXPECT_EQ(read_file(ini), services::render_xdebug_ini(true));
    ASSERT_TRUE(app::ops::apply_xdebug(state, site.id, false).has_value());
    // Switching off rewrites the file to a single comment instead of deleting it, so the path
    // stays valid for whatever reads it.
    EXPECT_EQ(read_file(ini), "; Xdebug disabled\n");
    EXPECT_EQ(state.store.get_site(site.id).value()->status, store::SiteStatus::Stopped)
        << "a stopped site is not started";
}

TEST_F(ChangeRules, DefaultThemeAfterACoreChange) {
    using Names = std::vector<std::string>;
    const Names three = {"twentytwentyone", "twentytwentythree", "twentytwentyfour"};
    struct Case {
        const char* active;
        Names names;
        // Empty means that the active theme stays as it is.
        std::optional<std::string> chosen;
    };
    // A theme that is still installed is kept, and so is a missing one such as my-shop-theme,
    // which is not a stock theme. A replacement is chosen when twentytwentyfive is gone or no
    // theme is active, and it is the greatest name by bytes: after the shared "twentytwenty", the
    // t of "three" sorts above the o of "one" and the f of "four". With no names there is nothing
    // to choose.
    for (const Case& c : std::vector<Case>{
             {"twentytwentyfive", {"twentytwentyfive", "twentytwentyfour"}, std::nullopt},
             {"twentytwentyfive", three,
              "twentytwentythree"},  // byte-wise greatest, not the newest
             {"", three, "twentytwentythree"},
             {"my-shop-theme", three, std::nullopt},
             {"twentytwentyone", three, std::nullopt},
             {"twentyten", {}, std::nullopt},
             {"", {"b", "a", "c"}, "c"},
         }) {
        SCOPED_TRACE(c.active);
        EXPECT_EQ(app::ops::default_theme_choice(c.active, c.names), c.chosen);
    }
}

TEST_F(ChangeRules, UpgradeScriptNamesTheSiteFolder) {
    // The quote in the folder name checks that the path is escaped before it goes into the require
    // line; unescaped, it would end the PHP string after "o".
    const std::string script = app::ops::render_upgrade_script("/data/sites/o'neil/app");
    EXPECT_TRUE(script.starts_with("<?php\n// Generated by Vornek"));
    EXPECT_NE(script.find("require '/data/sites/o\\'neil/app/wp-load.php';\n"), std::string::npos)
        << script;
    // The word is printed after wp_upgrade() returns, so output that ends in "upgraded" shows that
    // the script ran to its end.
    EXPECT_TRUE(script.ends_with("wp_upgrade();\necho \"upgraded\";\n")) << script;
}

TEST_F(ChangeRules, WordPressVersionTextsAreChecked) {
    const store::Site site = engine_.add_site("blog");
    // The texts are refused before any progress is reported, which the count after the loop
    // confirms. "6.8.1.2.3" has one group too many, the same limit as for PHP versions.
    for (const char* bad : {"../../x", "6.8/../..", "six", "6.8.1.2.3"}) {
        SCOPED_TRACE(bad);
        auto refused = app::ops::change_wp_version(*engine_.state, site.id, bad);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().kind, CmdError::Kind::Validation) << refused.error().text();
    }
    EXPECT_EQ(event_count(), 0u);
    // "6.8" is well formed, so the error has to come from the unknown id.
    EXPECT_EQ(app::ops::change_wp_version(*engine_.state, 404, "6.8").error().text(),
              "not found: site 404");
}

// The commands reach their operations through the table with the argument names the page uses.
TEST_F(ChangeRules, CommandsAreInTheTable) {
    const store::Site site = engine_.add_site("blog");
    const std::string id = std::to_string(site.id);
    struct Case {
        const char* name;
        std::string args;
        const char* contains;
    };
    // Each case ends early, with a request for what the site already has, a refused text, an
    // unknown site or nothing to stop, so no server is needed to show that the name and arguments
    // arrive. Most commands take "id", but enable_adminer takes "siteId". The two calls that
    // return no data answer null.
    for (const Case& c : std::vector<Case>{
             {"set_site_https", "{\"id\":" + id + ",\"on\":false}", "\"domain\":\"blog.test\""},
             {"change_domain", "{\"id\":" + id + ",\"domain\":\"Blog.Test\"}",
              "\"domain\":\"blog.test\""},
             {"change_web_server", "{\"id\":" + id + ",\"server\":\"lighttpd\"}", "lighttpd"},
             {"change_php_version", "{\"id\":" + id + ",\"version\":\"../x\"}", "validation"},
             {"set_xdebug", "{\"id\":" + id + ",\"on\":false}", "null"},
             {"stop_mailpit", "{\"id\":" + id + "}", "null"},
             {"enable_adminer", "{\"siteId\":404}", "site 404"},
             {"open_mailpit", "{\"id\":404}", "site 404"},
         }) {
        SCOPED_TRACE(c.name);
        auto answer = engine_.call(c.name, c.args);
        // The ok flag is left out because some of these cases are meant to fail; the error text is
        // part of the same JSON, so one search serves both kinds.
        EXPECT_NE(answer.json.find(c.contains), std::string::npos) << answer.json;
    }
}

}  // namespace
