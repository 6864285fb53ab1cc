// The site manifest's exact text and its strict reader, the checks on the values an archive
// brings, the DB_HOST rewrite of wp-config.php and where a relative export path lands.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "vornek/app/ops/address.hpp"
#include "vornek/app/ops/wp_config.hpp"
#include "vornek/app/ops/moves.hpp"
#include "vornek/testing/temp_dir.hpp"

namespace vornek::app::ops {
namespace {

namespace fs = std::filesystem;

// Feeds fixed inputs to the functions that carry a site from one place to another and compares
// their results with written-out expectations. The three manifest tests build on one baseline
// value, returned fresh on every call, so a test can change its copy freely. Rendering, strict
// reading and value checking are tested in turn: the reader decides whether the text has the right
// shape, and the checker then replaces single values it does not accept. Most tests walk a table
// and print the case's label or input on failure. The last test creates real folders, because
// finding the download folder depends on what exists.
SiteManifest sample() {
    return SiteManifest{"blog",    "blog.local", "8.3.14",  "nginx",
                        "mariadb", "11.8.8",     "wp_blog", true};
}

TEST(Manifest, ExactBytes) {
    // The comparison is byte for byte, so the two-space indent, the key order and the missing
    // newline after the closing brace are all part of the format. A change to any of them in the
    // renderer must be made here too.
    EXPECT_EQ(render_manifest(sample()),
              "{\n"
              "  \"name\": \"blog\",\n"
              "  \"domain\": \"blog.local\",\n"
              "  \"php_version\": \"8.3.14\",\n"
              "  \"web_server\": \"nginx\",\n"
              "  \"db_engine\": \"mariadb\",\n"
              "  \"db_version\": \"11.8.8\",\n"
              "  \"db_name\": \"wp_blog\",\n"
              "  \"https\": true\n"
              "}");
    SiteManifest odd = sample();
    // One name holds both kinds of character: the two bytes of the accented letter must come out
    // unescaped, while the quotes, the backslash and the newline must each become a two-character
    // escape.
    odd.name = "caf\xC3\xA9 \"q\" \\ \n";
    odd.https = false;
    const std::string text = render_manifest(odd);
    EXPECT_NE(text.find("  \"name\": \"caf\xC3\xA9 \\\"q\\\" \\\\ \\n\",\n"), std::string::npos)
        << text;
    EXPECT_TRUE(text.ends_with("  \"https\": false\n}"));
    // A fatal check, since the next line dereferences the result and an empty one must not be
    // read.
    ASSERT_TRUE(parse_manifest(text).has_value());
    // Reading back what was written gives an equal value, which shows that the escapes undo
    // themselves and that false survives as well as true.
    EXPECT_EQ(*parse_manifest(text), odd);
}

TEST(Manifest, ReaderCases) {
    const std::string full = render_manifest(sample());
    struct Case {
        std::string label;
        std::string text;
        bool ok;
        // Matched as a substring, so the rest of the message may be reworded. It stays empty for
        // accepted texts, where it is not looked at.
        std::string error_part;  // a piece of the reason when refused
    };
    // The values in field order without brackets, so the array cases can wrap, shorten or extend
    // them. The last four characters are the bare true, which one case cuts off and replaces with
    // a quoted "true".
    const std::string eight =
        "\"blog\",\"blog.local\",\"8.3.14\",\"nginx\",\"mariadb\",\"11.8.8\",\"wp_blog\",true";
    // Many texts are spliced from the good one: substr(1) drops the opening brace so that another
    // key can go first, and starting at "domain" drops the name entry. The nested "name":3 under
    // an unknown key must not count as the manifest's own name. The cut at 40 characters falls
    // inside the domain's value, after "blog.lo, so the string is never closed.
    const std::vector<Case> cases = {
        {"as written", full, true, ""},
        {"trailing white space", full + " \t\r\n", true, ""},
        {"unknown key skipped with a nested value",
         "{\"later\":{\"a\":[1,{\"b\":2}],\"name\":3}," + full.substr(1), true, ""},
        {"keys in another order",
         "{\"https\":true,\"db_name\":\"wp_blog\",\"db_version\":\"11.8.8\",\"db_engine\":"
         "\"mariadb\","
         "\"web_server\":\"nginx\",\"php_version\":\"8.3.14\",\"domain\":\"blog.local\",\"name\":"
         "\"blog\"}",
         true, ""},
        {"array form", "[" + eight + "]", true, ""},
        {"missing https",
         "{\"name\":\"blog\",\"domain\":\"blog.local\",\"php_version\":\"8.3.14\",\"web_server\":"
         "\"nginx\","
         "\"db_engine\":\"mariadb\",\"db_version\":\"11.8.8\",\"db_name\":\"wp_blog\"}",
         false, "\"https\" is missing"},
        {"repeated key", "{\"name\":\"x\"," + full.substr(1), false, "\"name\" is given twice"},
        {"https as a string", "[" + eight.substr(0, eight.size() - 4) + "\"true\"]", false,
         "true or false"},
        {"version as a number",
         "{\"name\":\"blog\",\"domain\":\"blog.local\",\"php_version\":8.3,\"web_server\":"
         "\"nginx\","
         "\"db_engine\":\"mariadb\",\"db_version\":\"11.8.8\",\"db_name\":\"wp_blog\",\"https\":"
         "true}",
         false, "\"php_version\" must be a string"},
        {"null name", "{\"name\":null," + full.substr(full.find("\"domain\"")), false,
         "must be a string"},
        {"name as an object", "{\"name\":{}," + full.substr(full.find("\"domain\"")), false,
         "must be a string"},
        {"trailing text", full + "x", false, "line"},
        {"a second object", full + "{}", false, "parse error"},
        {"case of keys matters", "{\"Name\":\"blog\"," + full.substr(full.find("\"domain\"")),
         false, "\"name\" is missing"},
        {"array too short", "[\"blog\"]", false, "1 values instead of eight"},
        {"array too long", "[" + eight + ",1]", false, "more than eight"},
        {"not an object", "\"blog\"", false, "not a JSON object"},
        {"empty text", "", false, "parse error"},
        {"cut off", full.substr(0, 40), false, "parse error"},
        {"not UTF-8", "{\"name\":\"\xFF\"," + full.substr(full.find("\"domain\"")), false,
         "parse error"},
    };
    for (const auto& c : cases) {
        auto got = parse_manifest(c.text);
        EXPECT_EQ(got.has_value(), c.ok) << c.label << ": " << (got ? "" : got.error());
        // Both sides are tested so that a wrong verdict, already reported above, does not lead to
        // reading a value that is not there.
        if (c.ok && got) {
            EXPECT_EQ(*got, sample()) << c.label;
        }
        if (!c.ok && !got) {
            EXPECT_NE(got.error().find(c.error_part), std::string::npos)
                << c.label << ": " << got.error();
        }
    }
}

TEST(Manifest, HostileValuesFallBackWithAWarning) {
    // Web server, engine and database version equal the sample's, so a fallback on those gives the
    // sample back and only the warning count shows that it happened. The PHP version and the
    // database name differ, so there the replaced value itself is visible.
    const ImportDefaults defaults{"8.5.5", "nginx", "mariadb", "11.8.8", "newsite", false};
    struct Case {
        std::string label;
        SiteManifest in;
        SiteManifest out;
        std::size_t warnings;
    };
    // Applies one change to a fresh sample and returns the result, so each row states just what
    // differs from a good manifest.
    auto with = [](auto change) {
        SiteManifest m = sample();
        change(m);
        return m;
    };
    // Versions need three non-empty numeric parts: 11.8 and 11..8 are both replaced. The name of
    // 65 characters is one over the 64 that MySQL and MariaDB allow for a database name.
    std::vector<Case> cases = {
        {"all good", sample(), sample(), 0},
        {"mysql and apache kept", with([](SiteManifest& m) {
             m.db_engine = "mysql";
             m.web_server = "apache";
         }),
         with([](SiteManifest& m) {
             m.db_engine = "mysql";
             m.web_server = "apache";
         }),
         0},
        {"name with a dash kept", with([](SiteManifest& m) { m.db_name = "my-site"; }),
         with([](SiteManifest& m) { m.db_name = "my-site"; }), 0},
        {"unknown engine", with([](SiteManifest& m) { m.db_engine = "postgres"; }), sample(), 1},
        {"unknown server", with([](SiteManifest& m) { m.web_server = "caddy"; }), sample(), 1},
        {"version climbing out", with([](SiteManifest& m) { m.db_version = "../../x"; }), sample(),
         1},
        {"version with a slash", with([](SiteManifest& m) { m.php_version = "8.3/../../bin"; }),
         with([](SiteManifest& m) { m.php_version = "8.5.5"; }), 1},
        {"two-part version", with([](SiteManifest& m) { m.db_version = "11.8"; }), sample(), 1},
        {"empty part", with([](SiteManifest& m) { m.db_version = "11..8"; }), sample(), 1},
        {"mysql version replaced brings the default engine", with([](SiteManifest& m) {
             // Engine and version have to fit together. 8.4 has two parts and is replaced by
             // 11.8.8, which is the default engine's version, so keeping mysql would pair it with
             // a MariaDB version. The engine therefore falls back too, which makes two warnings.
             m.db_engine = "mysql";
             m.db_version = "8.4";
         }),
         sample(), 2},
        {"name as an option", with([](SiteManifest& m) { m.db_name = "--all-databases"; }),
         with([](SiteManifest& m) { m.db_name = "newsite"; }), 1},
        {"name with a quote", with([](SiteManifest& m) { m.db_name = "a`; DROP"; }),
         with([](SiteManifest& m) { m.db_name = "newsite"; }), 1},
        {"name too long", with([](SiteManifest& m) { m.db_name = std::string(65, 'a'); }),
         with([](SiteManifest& m) { m.db_name = "newsite"; }), 1},
        {"empty name", with([](SiteManifest& m) { m.db_name.clear(); }),
         with([](SiteManifest& m) { m.db_name = "newsite"; }), 1},
    };
    // The server's own schemas, in any case, would give the site's login rights over the server.
    for (const char* own : {"mysql", "MySQL", "sys", "SYS", "performance_schema",
                            "Information_Schema"}) {
        // The lambda runs inside this call and only the finished manifest is stored, so capturing
        // the loop variable by reference leaves nothing dangling in the table.
        cases.push_back({std::string("server schema ") + own,
                         with([&](SiteManifest& m) { m.db_name = own; }),
                         with([](SiteManifest& m) { m.db_name = "newsite"; }), 1});
    }
    // Guards against a prefix match: the reserved names are refused as whole names, so mysql_blog
    // stays and gives no warning.
    cases.push_back({"a name that only begins like one is kept",
                     with([](SiteManifest& m) { m.db_name = "mysql_blog"; }),
                     with([](SiteManifest& m) { m.db_name = "mysql_blog"; }), 0});
    for (const auto& c : cases) {
        // A new list for every case, because the checker adds to the one it is given and the count
        // must be this case's own.
        std::vector<std::string> warnings;
        EXPECT_EQ(checked_manifest(c.in, defaults, warnings), c.out) << c.label;
        EXPECT_EQ(warnings.size(), c.warnings) << c.label;
        for (const auto& w : warnings) EXPECT_TRUE(w.starts_with("vornek-site.json gives ")) << w;
    }
    // A refused value is quoted in the warning, and this one holds a newline and a terminal colour
    // sequence. Neither byte may reach the text, or a manifest could break the line or change how
    // the terminal shows it.
    std::vector<std::string> warnings;
    (void)checked_manifest(with([](SiteManifest& m) { m.web_server = "x\n\x1b[31m"; }), defaults,
                           warnings);
    // Fatal, because the lines below index the first warning.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].find('\n'), std::string::npos);
    EXPECT_EQ(warnings[0].find('\x1b'), std::string::npos);
}

TEST(WpConfig, DbHostRewrite) {
    const std::string host = "127.0.0.1:12002";
    // The one form every rewritten definition takes, whatever its quotes, spacing or letter case
    // were before.
    const std::string line = "define('DB_HOST', '127.0.0.1:12002');";
    struct Case {
        std::string label;
        std::string in;
        std::string out;
        // How many definitions were replaced. Zero does not mean the text is unchanged, since line
        // ends are still normalised.
        std::size_t rewritten;
    };
    // The replaced stretch runs from the blanks before define to the semicolon, so indentation
    // goes, a call over several lines becomes one, and whatever follows on the same line stays. A
    // leading namespace backslash is kept. The end of the call has to be found with quotes in
    // mind: in ')host' the parenthesis is text and closes nothing. CRLF becomes LF and a missing
    // final LF is added, except that an empty file stays empty.
    const std::vector<Case> cases = {
        {"plain", "<?php\ndefine('DB_HOST', 'localhost');\n$x = 1;\n",
         "<?php\n" + line + "\n$x = 1;\n", 1},
        {"CRLF, indented, blank after the parenthesis",
         "<?php\r\n\t  define( 'DB_HOST', 'db:3306' );\r\n$x = 1;\r\n",
         "<?php\n" + line + "\n$x = 1;\n", 1},
        {"double quotes", "define(\"DB_HOST\", \"x\");\n", line + "\n", 1},
        {"upper-case define, blanks everywhere", "DEFINE ( 'DB_HOST' , 'x' ) ;\n", line + "\n", 1},
        {"namespaced call", "\\define('DB_HOST','x');\n", "\\" + line + "\n", 1},
        {"over several lines with a comment", "define(\n  'DB_HOST', /* old */\n  'x'\n);\n$y = 2;\n",
         line + "\n$y = 2;\n", 1},
        {"an expression with parentheses and a quoted ')'",
         "define('DB_HOST', getenv('H') ?: ('local' . ')host'));\n", line + "\n", 1},
        {"bytes that are not UTF-8 stay",
         "<?php\n// caf\xE9\ndefine('DB_HOST','x'); $t = '\xFF';\n",
         "<?php\n// caf\xE9\n" + line + " $t = '\xFF';\n", 1},
        {"last line without LF", "define('DB_HOST', 'x');", line + "\n", 1},
        {"two definitions", "define('DB_HOST','a');\ndefine('DB_HOST','b');\n",
         line + "\n" + line + "\n", 2},
        {"comments, strings, methods and other constants stay",
         "// define('DB_HOST', 'x');\n# define('DB_HOST', 'x');\n/* define('DB_HOST', 'x'); */\n"
         "$s = \"define('DB_HOST', 'x');\";\n$o->define('DB_HOST', 'x');\ndefine('DB_HOSTS', 1);\n"
         "undefine('DB_HOST', 1);\n",
         "// define('DB_HOST', 'x');\n# define('DB_HOST', 'x');\n/* define('DB_HOST', 'x'); */\n"
         "$s = \"define('DB_HOST', 'x');\";\n$o->define('DB_HOST', 'x');\ndefine('DB_HOSTS', 1);\n"
         "undefine('DB_HOST', 1);\n",
         0},
        {"no DB_HOST: only the line ends change", "<?php\r\n$a = 'b';\r\nend",
         "<?php\n$a = 'b';\nend\n", 0},
        {"an unfinished call is left alone", "define('DB_HOST', 'x'", "define('DB_HOST', 'x'\n", 0},
        {"empty file", "", "", 0},
    };
    for (const auto& c : cases) {
        const auto got = rewrite_db_host(c.in, host);
        EXPECT_EQ(got.text, c.out) << c.label;
        EXPECT_EQ(got.rewritten, c.rewritten) << c.label;
    }
}

// What WordPress says of the database server it reached comes on a marked line among whatever
// else the site's configuration and PHP print; only a whole report is believed.
TEST(WpConfig, ReachReportAmongOtherOutput) {
    struct Case {
        const char* what;
        std::string output;
        std::optional<std::uint16_t> port;  // none with has_report: the server gave no port
        bool has_report;
        std::string home;
    };
    // The port must fit 16 bits: 70000 has to come back as no port, not wrapped round to 4464,
    // while the home beside it is still believed. The escaped slashes in the first row are
    // ordinary JSON and are decoded. In the cut-off row the port is complete, yet nothing is taken
    // from it because the object never closes.
    const std::vector<Case> cases = {
        {"plain", "\nvornek-reached:{\"port\":12002,\"home\":\"http:\\/\\/a.local\"}\n", 12002, true,
         "http://a.local"},
        {"after a PHP warning and a plugin's echo",
         "Warning: Constant DB_HOST already defined in wp-config.php on line 3\nhello\n"
         "vornek-reached:{\"port\":3306,\"home\":\"\"}\n",
         3306, true, ""},
        {"the last report wins", "vornek-reached:{\"port\":1,\"home\":\"x\"}\nvornek-reached:{\"port\":2,\"home\":\"y\"}\n",
         2, true, "y"},
        {"no port", "vornek-reached:{\"port\":null,\"home\":\"x\"}\n", std::nullopt, true, "x"},
        {"a port out of range", "vornek-reached:{\"port\":70000,\"home\":\"x\"}\n", std::nullopt, true, "x"},
        {"cut short", "vornek-reached:{\"port\":12002,\"ho", std::nullopt, false, ""},
        {"no report", "Error establishing a database connection\n", std::nullopt, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto got = vornek::app::ops::parse_reached_database(c.output);
        // Fatal, so the first wrong verdict ends the whole test; the trace set above names the
        // case it stopped at.
        ASSERT_EQ(got.has_value(), c.has_report);
        if (!got) continue;
        EXPECT_EQ(got->port, c.port);
        EXPECT_EQ(got->home, c.home);
    }
}

TEST(ExportPath, RelativeNamesLandInTheDownloadFolder) {
    testing::TempDir dir;
    const fs::path home = dir / "home";
    fs::create_directories(home / "Downloads");
    fs::create_directories(home / "Telechargements");
    fs::create_directories(dir / "cfg");

    // With no configuration folder given, the result is the Downloads folder under home, which
    // exists at this point.
    EXPECT_EQ(user_download_dir(home, std::nullopt), home / "Downloads");
    // The comment and the desktop entry must be passed over, and $HOME must stand for the home
    // passed in, not for the one in the environment of the test run.
    testing::write_file(
        dir / "cfg" / "user-dirs.dirs",
        "# "
        "comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Telechargements\"\n");
    EXPECT_EQ(user_download_dir(home, dir / "cfg"), home / "Telechargements");
    // A configured folder that does not exist is not returned; the search goes on to Downloads.
    testing::write_file(dir / "cfg" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/missing\"\n");
    EXPECT_EQ(user_download_dir(home, dir / "cfg"), home / "Downloads");
    // Now neither the configured folder nor Downloads exists, so there is no answer. The folder
    // stays removed for the table below, where paths under it are still expected: resolving a path
    // does not need its folder to exist.
    fs::remove(home / "Downloads");
    EXPECT_EQ(user_download_dir(home, dir / "cfg"), std::nullopt);

    struct Case {
        std::string dest;
        std::optional<fs::path> downloads;
        std::optional<fs::path> out;  // none: refused
    };
    // A relative name goes to the download folder, or to home when there is none. A leading ~/
    // means home even when a download folder is given, and an absolute path ignores both. The dots
    // in sub/../blog.zip are folded although no sub folder exists. The last three name no file and
    // are refused.
    const std::vector<Case> cases = {
        {"blog.zip", home / "Downloads", home / "Downloads" / "blog.zip"},
        {"blog.zip", std::nullopt, home / "blog.zip"},
        {"sub/../blog.zip", std::nullopt, home / "blog.zip"},
        {"~/x/blog.zip", home / "Downloads", home / "x" / "blog.zip"},
        {"/srv/out/blog.zip", home / "Downloads", fs::path("/srv/out/blog.zip")},
        {"", std::nullopt, std::nullopt},
        {"exports/", std::nullopt, std::nullopt},
        {"..", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = resolve_export_path(c.dest, home, c.downloads);
        EXPECT_EQ(got.has_value(), c.out.has_value()) << c.dest;
        if (got && c.out) {
            EXPECT_EQ(*got, *c.out) << c.dest;
        }
        if (!got) {
            EXPECT_EQ(got.error().kind, CmdError::Kind::Validation) << c.dest;
        }
        // Whatever export writes, import reads from the same place.
        if (got) {
            EXPECT_EQ(resolve_import_path(c.dest, home, c.downloads), got) << c.dest;
        }
    }
    // The loop asks import only about names that export accepted, so its refusal of an empty name
    // is checked separately.
    EXPECT_FALSE(resolve_import_path("", home, std::nullopt).has_value());
}

}  // namespace
}  // namespace vornek::app::ops
