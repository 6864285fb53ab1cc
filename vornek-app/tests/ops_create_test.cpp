// The checks of a new site that run before anything is stored: its name, its domain (typed or
// derived), a taken name or domain, a folder at its place that no site owns, the port
// search's range end, and the HTTPS-only domains.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>
#include <tuple>

#include "app_fixture.hpp"
#include "vornek/app/ops/create.hpp"
#include "vornek/app/ops/intent.hpp"

namespace vornek::app {
namespace {

namespace fs = std::filesystem;
using test::Engine;

// A slug is lower-cased, every byte other than a letter or digit becomes one hyphen, and hyphens
// at the ends are dropped. Runs are not collapsed, so "a  b" keeps two hyphens. The accented
// letter in the fifth case is two bytes in UTF-8, which with the space after it gives three
// hyphens: "caf---9". Input with no letter or digit gives an empty slug, which create_site refuses
// as an invalid name.
TEST(OpsCreate, SiteSlugs) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"  My Blog!  ", "my-blog"},  {"!!!", ""}, {"a  b", "a--b"}, {"--Shop--", "shop"},
        {"Caf\xC3\xA9 9", "caf---9"}, {"", ""},
    };
    for (const auto& [name, slug] : cases) EXPECT_EQ(ops::site_slug(name), slug) << name;
}

// Surrounding spaces and trailing dots go first and the rest is lower-cased, so " Shop.Test. "
// becomes "shop.test" and "..." counts as nothing typed. A leading dot is kept, which is why
// ".a.test" fails for an empty part instead of being tidied into "a.test".
TEST(OpsCreate, DomainRules) {
    const std::string label63(63, 'a');
    const std::string label64(64, 'a');
    // Each part stays within the 63-byte limit, so only the length of the whole domain can cause
    // this refusal.
    const std::string long_domain = fmt::format("{0}.{0}.{0}.{0}.test", label63);  // 259 bytes
    struct Case {
        std::string domain;
        std::string want;  // the domain, or the validation text
        bool ok;
    };
    const std::vector<Case> cases = {
        {" Shop.Test. ", "shop.test", true},
        {"shop.test..", "shop.test", true},
        {"  ", "enter a domain", false},
        {"...", "enter a domain", false},
        {"shop", "shop has no extension \u2014 try shop.local", false},
        {"a..b", "a domain cannot have an empty part between dots", false},
        {".a.test", "a domain cannot have an empty part between dots", false},
        {"-a.test", "\u201c-a\u201d cannot start or end with a hyphen", false},
        {"a-.test", "\u201ca-\u201d cannot start or end with a hyphen", false},
        {"my_site.test", "\u201cmy_site\u201d may only contain letters, digits and hyphens", false},
        {label63 + ".local", label63 + ".local", true},
        {label64 + ".local",
         fmt::format("\u201c{}\u201d is too long for one part of a domain", label64), false},
        {long_domain, "that domain is too long", false},
    };
    for (const auto& c : cases) {
        auto got = ops::validate_domain(c.domain);
        if (c.ok) {
            // The result must hold a value before it is dereferenced below. The message, which
            // reads the error, is evaluated only when the assertion fails, when there is an error
            // to read.
            ASSERT_TRUE(got.has_value()) << c.domain << ": " << got.error().text();
            EXPECT_EQ(*got, c.want);
        } else {
            ASSERT_FALSE(got.has_value()) << c.domain;
            EXPECT_EQ(got.error(), CmdError::validation(c.want)) << c.domain;
        }
    }
}

// The answer is the text after the last dot, or the whole name if it has no dot: "shop.dev" and
// "dev" both give "dev", while "dev.test" gives nothing. The match is case-sensitive, so "x.DEV"
// is not recognised; callers need the lower-cased form that validate_domain returns.
TEST(OpsCreate, HttpsOnlyDomainsWarn) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"shop.dev", "dev"}, {"a.app", "app"},           {"x.page", "page"},
        {"x.new", "new"},    {"x.foo", "foo"},           {"shop.local", std::nullopt},
        {"dev", "dev"},      {"dev.test", std::nullopt}, {"x.DEV", std::nullopt},
    };
    for (const auto& [domain, tld] : cases) EXPECT_EQ(ops::hsts_tld(domain), tld) << domain;
    // The second argument says whether the site has HTTPS on. It changes the wording but does not
    // silence the message: a .dev domain gets a text either way, and only a domain outside the
    // list gets none.
    EXPECT_EQ(ops::hsts_warning("shop.dev", false),
              "browsers force HTTPS on .dev domains, and this site is served over HTTP, so it will "
              "not load "
              "\u2014 turn HTTPS on for it, or use a .local or .test domain");
    EXPECT_EQ(
        ops::hsts_warning("shop.dev", true),
        "browsers force HTTPS on .dev domains \u2014 this site has HTTPS on, so it will load");
    EXPECT_EQ(ops::hsts_warning("shop.test", false), std::nullopt);
}

// Every refusal here comes before the record, so nothing is stored and no folder is made.
TEST(OpsCreate, RefusalsBeforeAnythingIsStored) {
    Engine engine;
    const auto taken = engine.add_site("shop");  // domain shop.test
    // Every field besides name and domain is filled in, so a refusal can be traced to those two.
    // No domain means that it is derived from the name, as the case with 64 letters shows by
    // failing on the label length.
    const auto opts = [](std::string name, std::optional<std::string> domain) {
        CreateSiteOpts o;
        o.name = std::move(name);
        o.domain = std::move(domain);
        o.title = "t";
        o.admin_user = "admin";
        o.admin_password = "pw";
        o.admin_email = "a@b.test";
        return o;
    };
    struct Case {
        std::string what;
        CreateSiteOpts opts;
        CmdError error;
    };
    // Each conflict case leaves the other value free: "other" is an unused name with a taken
    // domain, and "Shop" is a taken name with an unused domain. The capitals prove that the
    // comparison is made on the normalised forms. The address needs a rule of its own, since its
    // four numeric parts satisfy the rules on characters and length.
    const std::vector<Case> cases = {
        {"name of punctuation only", opts("?!", std::nullopt),
         CmdError::validation("invalid site name")},
        {"name of the database server's own database, in other letters", opts("MySQL", std::nullopt),
         CmdError::validation("mysql is the name of one of the database server's own databases, "
                              "and a site's database is named after the site: choose another name")},
        {"typed domain without extension", opts("blog", "blog"),
         CmdError::validation("blog has no extension \u2014 try blog.local")},
        {"derived domain with a label too long", opts(std::string(64, 'b'), std::nullopt),
         CmdError::validation(fmt::format("\u201c{}\u201d is too long for one part of a domain",
                                          std::string(64, 'b')))},
        {"domain of another site, in other letters", opts("other", "SHOP.test"),
         CmdError::conflict("domain shop.test already exists")},
        {"name of another site", opts("Shop", "elsewhere.test"),
         CmdError::conflict("site shop already exists")},
        {"an address for a domain", opts("addr", "127.0.0.1"),
         CmdError::validation(
             "127.0.0.1 is an address, not a name; give the site a name such as mysite.local")},
    };
    for (const auto& c : cases) {
        auto got = ops::create_site(*engine.state, c.opts);
        ASSERT_FALSE(got.has_value()) << c.what;
        EXPECT_EQ(got.error(), c.error) << c.what;
    }

    // A folder at the new site's place that no site owns, empty or not, is neither taken over
    // nor changed: the creation is refused, naming it.
    const fs::path sites_dir = engine.state->paths.sites_dir();
    vornek::testing::write_file(sites_dir / "left" / "db" / "ibdata1", "another site's data");
    fs::create_directories(sites_dir / "bare");
    // "Left" becomes the slug "left", so the folder is found under the slug and not under the name
    // as typed. "bare" shows that an empty folder is no more available than a full one.
    for (const char* name : {"Left", "bare"}) {
        const fs::path folder = sites_dir / ops::site_slug(name);
        auto over = ops::create_site(*engine.state, opts(name, std::nullopt));
        ASSERT_FALSE(over.has_value()) << name;
        EXPECT_EQ(over.error(), ops::unowned_folder_error(folder)) << name;
    }
    // The listing covers folders as well as files, so an entry added or removed at any depth
    // changes the set. It cannot show altered content, hence the separate read of the data file.
    std::set<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(sites_dir))
        left.insert(e.path().lexically_relative(sites_dir).generic_string());
    EXPECT_EQ(left, (std::set<std::string>{"bare", "left", "left/db", "left/db/ibdata1"}));
    EXPECT_EQ(vornek::testing::read_file(sites_dir / "left" / "db" / "ibdata1"),
              "another site's data");
    // Both folders must go before the closing check that the sites folder is empty. The plain
    // remove on "bare" also throws if something was put inside it, because it deletes only empty
    // directories.
    fs::remove_all(sites_dir / "left");
    fs::remove(sites_dir / "bare");

    // No HTTP port leaves room for its four service ports below 65536.
    engine.state->config.http_port_base = 61536;
    auto busy = ops::create_site(*engine.state, opts("late", std::nullopt));
    ASSERT_FALSE(busy.has_value());
    EXPECT_EQ(busy.error(), CmdError::port_busy());

    // One row, the one added at the start, shows that none of the ten refused creations was
    // stored: seven from the table, two for folders and one for ports.
    auto sites = engine.state->store.list_sites().value();
    ASSERT_EQ(sites.size(), 1u);
    EXPECT_EQ(sites[0].id, taken.id);
    EXPECT_TRUE(std::filesystem::is_empty(engine.state->paths.sites_dir()));
}

// The page reaches the operations through the command table by their names.
TEST(OpsCreate, TheSiteCommandsAreInTheTable) {
    Engine engine;
    // Each tuple is a command, its arguments as JSON and the exact answer. Getting the operation's
    // own error back proves that the name is registered and that the arguments were decoded,
    // including the camel-case keys, the domain left out and the null user. No site has id 77, as
    // this engine's store has no sites.
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"create_site",
         R"({"opts":{"name":"!!","title":"t","adminUser":"a","adminPassword":"p","adminEmail":"e@x.test"}})",
         R"({"kind":"validation","detail":"invalid site name"})"},
        {"start_site", R"({"id":77})", R"({"kind":"not_found","detail":"site 77"})"},
        {"stop_site", R"({"id":77})", R"({"kind":"not_found","detail":"site 77"})"},
        {"list_admin_users", R"({"id":77})", R"({"kind":"not_found","detail":"site 77"})"},
        {"wp_admin_login", R"({"id":77,"user":null})",
         R"({"kind":"not_found","detail":"site 77"})"},
    };
    for (const auto& [name, args, want] : cases) {
        const CommandAnswer got = engine.call(name, args);
        EXPECT_FALSE(got.ok) << name;
        // The answers are compared as text, so the order of the keys and the spacing count too.
        EXPECT_EQ(got.json, want) << name;
    }
    // Deleting is checked apart from the table because an unknown id is a success for it, not a
    // not_found error.
    const CommandAnswer deleted = engine.call("delete_site", R"({"id":77})");
    EXPECT_TRUE(deleted.ok) << deleted.json;
}

}  // namespace
}  // namespace vornek::app
