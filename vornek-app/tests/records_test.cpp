// The page's records hold their keys, order and null rules byte for byte, and the one incoming
// record is read with the reader's exact reasons.

#include "vornek/app/commands/records.hpp"

#include <gtest/gtest.h>

#include "vornek/app/commands/args.hpp"
#include "vornek/app/ops/site_views.hpp"
#include "vornek/testing/temp_dir.hpp"

using namespace vornek;
using namespace vornek::app;
using Json = nlohmann::ordered_json;

namespace {

// Every record in this file starts from this site, and https is the one value a caller picks here.
// Tests that need other values change the returned copy. The port 10010 is what makes the golden
// dbPort 12010, since the database port lies 2000 above it.
store::Site sample_site(bool https) {
    store::Site s;
    s.id = 3;
    s.name = "shop";
    s.domain = "shop.test";
    s.php_version = "8.3.14";
    s.web_server = "nginx";
    s.db_engine = "mariadb";
    s.db_version = "11.8.8";
    s.db_name = "wp_shop";
    s.http_port = 10010;
    s.https = https;
    s.status = store::SiteStatus::Running;
    s.xdebug_enabled = true;
    s.created_at = "2026-12-30 10:00:00";
    return s;
}

// Each record goes through its own conversion to ordered_json, which keeps keys in insertion
// order. A key moved within a record therefore fails the test just as a renamed one does.
TEST(AppRecords, GoldenJsonOfEachRecord) {
    // A version that is not known must be written as null with its key still present, so this
    // option leaves it empty.
    WebServerOption no_version{"apache", "Apache", std::nullopt, false, "not installed"};
    // No version file is read for a base view, so its wpVersion is the em dash that stands for an
    // unknown version.
    SiteView view = ops::base_site_view(sample_site(true), "wp");
    view.warnings = {"hosts entry missing"};
    const std::vector<std::pair<Json, std::string>> cases = {
        {Json(view),
         R"({"id":3,"name":"shop","domain":"shop.test","phpVersion":"8.3.14","dbEngine":"mariadb","dbVersion":"11.8.8",)"
         R"("webServer":"nginx","status":"running","url":"https://shop.test","adminUrl":"https://shop.test/wp-admin",)"
         R"("https":true,"xdebugEnabled":true,"createdAt":"2026-12-30 10:00:00","wpVersion":"\u2014",)"
         R"("warnings":["hosts entry missing"],"dbName":"wp_shop","dbUser":"wp","dbPort":12010})"},
        {Json(ops::base_site_view(sample_site(false), "wp"))["url"], R"("http://shop.test")"},
        {Json(CreateSiteOpts{"shop", std::nullopt, "8.3", std::nullopt, "Shop", "admin", "pw",
                             "a@b.test"}),
         R"({"name":"shop","domain":null,"phpVersion":"8.3","wpVersion":null,"title":"Shop","adminUser":"admin",)"
         R"("adminPassword":"pw","adminEmail":"a@b.test"})"},
        {Json(DbEngineOption{"mysql", "MySQL", false, "not on Linux"}),
         R"({"id":"mysql","label":"MySQL","available":false,"note":"not on Linux"})"},
        {Json(no_version),
         R"({"id":"apache","label":"Apache","version":null,"available":false,"note":"not installed"})"},
        {Json(WebServerOption{"nginx", "nginx", "1.30.4", true, ""}),
         R"({"id":"nginx","label":"nginx","version":"1.30.4","available":true,"note":""})"},
        {Json(store::Blueprint{4, "base", "8.3", "6.8.2", "[]", "{}"}),
         R"({"id":4,"name":"base","php_version":"8.3","wp_version":"6.8.2","plugins_json":"[]","settings_json":"{}"})"},
        {Json(SiteAccess{"shop.test",
                         true,
                         true,
                         false,
                         true,
                         false,
                         true,
                         false,
                         {"shop.test does not resolve"}}),
         R"({"domain":"shop.test","running":true,"hostsEntry":true,"resolves":false,"routerUp":true,"backendUp":false,)"
         R"("needsPortGrant":true,"ok":false,"messages":["shop.test does not resolve"]})"},
        {Json(std::vector<SiteView>{}), "[]"},
    };
    // The golden text is parsed into the same ordered type before it is dumped. That evens out
    // escapes while keeping the golden's key order; a type that sorts its keys would hide a
    // difference in order.
    for (const auto& [json, golden] : cases) {
        // The em dash must travel as its three UTF-8 bytes; compare against the decoded golden.
        EXPECT_EQ(json.dump(), Json::parse(golden).dump());
    }
    // The loop would also pass if both sides wrote the dash as an escape, so the raw bytes are
    // looked for here.
    EXPECT_NE(Json(view).dump().find("\xE2\x80\x94"), std::string::npos);
}

// Text is parsed with repeated keys kept, then read into the options. An ordinary JSON object
// holds one value per key, so the duplicate case could not reach the reader through it.
TEST(AppRecords, ReadingCreateSiteOpts) {
    // The five required members come without their braces, so that a case can append further keys
    // before closing the object.
    const std::string full =
        R"("name":"shop","title":"Shop","adminUser":"admin","adminPassword":"pw","adminEmail":"a@b.test")";
    // The domain is compared only when the read succeeds, and its default lets cases without a
    // domain leave it out.
    struct Case {
        std::string what;
        std::string json;
        std::string error;  // empty: read succeeds
        std::optional<std::string> domain = std::nullopt;
    };
    // The cases also fix which error wins. A null name is reported although the title is missing
    // too, and a lone name reports the title because it is the next required field in record
    // order. Repeating an unknown key is no error. An array is read by position: name, domain, PHP
    // version, WordPress version, title, user, password, email.
    const std::vector<Case> cases = {
        {"optionals absent", "{" + full + "}", ""},
        {"optionals null", "{" + full + R"(,"domain":null,"phpVersion":null,"wpVersion":null})",
         ""},
        {"domain given", "{" + full + R"(,"domain":"shop.test"})", "", "shop.test"},
        {"an extra key is skipped", "{" + full + R"(,"blueprint":{"id":1},"blueprint":2})", ""},
        {"a duplicate key", "{" + full + R"(,"name":"other"})", "duplicate field `name`"},
        {"a missing title",
         R"({"name":"shop","adminUser":"a","adminPassword":"p","adminEmail":"e"})",
         "missing field `title`"},
        {"first missing in record order", R"({"name":"shop"})", "missing field `title`"},
        {"a required key null", R"({"name":null})", "invalid type: null, expected a string"},
        {"an optional key of the wrong type", R"({"domain":5})",
         "invalid type: integer `5`, expected a string"},
        {"array of seven", R"(["shop",null,null,null,"Shop","admin","pw"])",
         "invalid length 7, expected struct CreateSiteOpts with 8 elements"},
        {"array of eight", R"(["shop","shop.test",null,null,"Shop","admin","pw","a@b.test"])", "",
         "shop.test"},
        {"array of nine", R"(["shop",null,null,null,"Shop","admin","pw","a@b.test","x"])",
         "invalid length 9, expected fewer elements in array"},
        {"a string", R"("shop")", "invalid type: string \"shop\", expected struct CreateSiteOpts"},
        {"a number", "7", "invalid type: integer `7`, expected struct CreateSiteOpts"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        auto value = parse_json_keeping_duplicates(tc.json);
        ASSERT_TRUE(value);
        auto opts = read_create_site_opts(*value);
        if (!tc.error.empty()) {
            // Stops the test here, because the next line reads an error that exists only when the
            // read failed.
            ASSERT_FALSE(opts);
            EXPECT_EQ(opts.error(), tc.error);
            continue;
        }
        ASSERT_TRUE(opts) << opts.error();
        EXPECT_EQ(opts->name, "shop");
        EXPECT_EQ(opts->title, "Shop");
        EXPECT_EQ(opts->domain, tc.domain);
        // No successful case gives a PHP or WordPress version: they are absent or null, and both
        // must read as no value.
        EXPECT_EQ(opts->php_version, std::nullopt);
        EXPECT_EQ(opts->wp_version, std::nullopt);
    }
    // Through the argument reader the reason arrives inside the invalid-args text for "opts".
    auto args = CommandArgs::from_text("create_site", R"({"opts":{"name":"a","name":"b"}})");
    // This reader reports by throwing, unlike read_create_site_opts, which returns its error.
    try {
        args.create_opts("opts");
        // Reached only when nothing was thrown; without it a reader that accepted the duplicate
        // would pass unnoticed.
        ADD_FAILURE();
    } catch (const ArgError& e) {
        EXPECT_EQ(e.text, "invalid args `opts` for command `create_site`: duplicate field `name`");
    }
}

// The version is the quoted text on the first line that, after its indentation, begins with
// $wp_version and has quotes. The match is by prefix, so $wp_version_extra gives 9. Empty quotes
// give an empty version, while a missing file, a file without such a line or one that is not UTF-8
// gives the em dash.
TEST(AppSiteViews, VersionFileLinesAndAddresses) {
    vornek::testing::TempDir dir;
    struct Case {
        std::string what;
        std::optional<std::string> file;  // none: no version.php at all
        std::string version;
    };
    const std::vector<Case> cases = {
        {"indented line", "<?php\n   $wp_version = '6.8.2';\n", "6.8.2"},
        {"first line without quotes is passed over", "$wp_version = get();\n$wp_version = '6.7';\n",
         "6.7"},
        {"doc comment naming the variable",
         " * @global string $wp_version = '1.0'\n$wp_version = '6.5';", "6.5"},
        {"carriage returns", "<?php\r\n$wp_version = '6.4.1';\r\n", "6.4.1"},
        {"longer name counts", "$wp_version_extra = '9';\n$wp_version = '6.1';", "9"},
        {"empty between quotes", "$wp_version = '';", ""},
        {"no version line", "<?php\n$tinymce_version = '4';\n", "\xE2\x80\x94"},
        {"not UTF-8", "$wp_version = '6.\xff';", "\xE2\x80\x94"},
        {"no file", std::nullopt, "\xE2\x80\x94"},
    };
    int n = 0;
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        // A folder of its own for each case keeps an earlier version.php from answering for the
        // case that has no file.
        auto app = dir / std::to_string(n++);
        std::filesystem::create_directories(app);
        if (tc.file) vornek::testing::write_file(app / "wp-includes" / "version.php", *tc.file);
        EXPECT_EQ(ops::read_wp_version(app), tc.version);
    }
    auto https = ops::base_site_view(sample_site(true), "wp");
    EXPECT_EQ(https.url, "https://shop.test");
    EXPECT_EQ(https.admin_url, "https://shop.test/wp-admin");
    EXPECT_EQ(ops::base_site_view(sample_site(false), "wp").admin_url, "http://shop.test/wp-admin");
}

TEST(AppSiteViews, DatabaseFactsAreTheServersOwn) {
    struct Case {
        std::string what;
        std::uint16_t http_port;
        std::string login;
        std::uint16_t db_port;
    };
    // The port is the service layer's offset, wrapping as its own ports do.
    const std::vector<Case> cases = {
        {"plain", 10010, "wp", 12010},
        {"another login", 10020, "xy", 12020},
        {"near the top of the range", 64000, "wp", 464},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        auto site = sample_site(false);
        site.http_port = tc.http_port;
        const auto view = ops::base_site_view(site, tc.login);
        EXPECT_EQ(view.db_name, "wp_shop");
        EXPECT_EQ(view.db_user, tc.login);
        // The sum is kept in 16 bits: 10010 + 2000 is 12010, but 64000 + 2000 is 66000, which
        // wraps to 66000 - 65536 = 464.
        EXPECT_EQ(view.db_port, tc.db_port);
    }
}

// The strict dump throws on a bad byte, so the replacement has to happen while the record is
// converted, before anything is written.
TEST(AppRecords, TextsThatAreNotUtf8AreWrittenWithReplacementCharacters) {
    auto site = sample_site(false);
    site.name = "caf\xe9";
    site.domain = "caf\xe9.test";
    auto view = ops::base_site_view(site, "w\xffp");
    // The cut sequence has two bytes but counts as one bad sequence, so it becomes a single
    // replacement character.
    view.warnings = {"cut \xe2\x82", "fine"};
    const Json json(view);
    // The whole record is written, with one U+FFFD per bad sequence and the rest untouched.
    const std::string dumped = json.dump(-1, ' ', false, Json::error_handler_t::strict);
    const Json back = Json::parse(dumped);
    EXPECT_EQ(back["name"], "caf\xEF\xBF\xBD");
    EXPECT_EQ(back["domain"], "caf\xEF\xBF\xBD.test");
    EXPECT_EQ(back["dbUser"], "w\xEF\xBF\xBDp");
    EXPECT_EQ(back["warnings"], Json::parse(R"(["cut \ufffd","fine"])"));
    EXPECT_EQ(back["id"], 3);
}


}  // namespace
