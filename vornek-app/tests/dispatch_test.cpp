// The dispatcher answers every call exactly once: names outside the table with the bridge's
// not-found text, argument problems with the plain invalid-args text, body failures with the
// error object, and results as JSON. Long commands never hold up short ones.

#include <future>
#include <latch>

#include "app_fixture.hpp"

using namespace vornek;
using namespace vornek::app;
using Json = nlohmann::ordered_json;

namespace {

// One row of the table below. An empty `kind` means the error must be a plain string holding each
// fragment in `text_has`; a non-empty `kind` means it must be an object, and `text_has` is then
// not read.
struct DispatchCase {
    std::string what;
    std::string name;
    std::string args;
    bool ok;
    // For errors: a plain string answer's required fragments, or the object's kind and detail.
    std::vector<std::string> text_has;
    std::string kind;
    // Left empty next to a non-empty `kind`, this skips the detail comparison, as in the rows for
    // rejected URLs, which pin only `validation`.
    std::string detail;
};

// All rows share one engine, so a row that left a site or an opened address behind would break the
// two checks after the loop.
TEST(AppDispatch, TableOfCallsThroughTheRealDispatcher) {
    test::Engine engine;
    // Rows come in near pairs that mark a border. 9223372036854775808 is 2^63, one past the
    // largest signed 64-bit value, so it fails as an argument, while -1 fits and fails only in the
    // body as `site -1`. Names match exactly: the trailing blank survives into the message, hence
    // its two spaces. An extra key is ignored, but `siteId` does not stand in for `id`.
    const std::vector<DispatchCase> cases = {
        {"unknown name", "nope", "{}", false, {"Command nope not found"}, "", ""},
        {"name differing in case",
         "List_sites",
         "{}",
         false,
         {"Command List_sites not found"},
         "",
         ""},
        {"trailing blank in name",
         "list_sites ",
         "{}",
         false,
         {"Command list_sites  not found"},
         "",
         ""},
        {"id as a string",
         "open_folder",
         R"({"id":"7"})",
         false,
         {"`id`", "`open_folder`", "invalid type"},
         "",
         ""},
        {"id missing",
         "open_shell",
         R"({"siteId":7})",
         false,
         {"invalid args `id` for command `open_shell`: command open_shell missing required key id"},
         "",
         ""},
        {"id above the signed range",
         "open_folder",
         R"({"id":9223372036854775808})",
         false,
         {"`id`", "i64"},
         "",
         ""},
        {"id as a float",
         "open_folder",
         R"({"id":7.5})",
         false,
         {"`id`", "floating point"},
         "",
         ""},
        {"arguments that are not an object",
         "open_folder",
         "[7]",
         false,
         {"missing required key id"},
         "",
         ""},
        {"unknown site for the folder",
         "open_folder",
         R"({"id":7})",
         false,
         {},
         "not_found",
         "site 7"},
        {"unknown site for the shell",
         "open_shell",
         R"({"id":7,"extra":true})",
         false,
         {},
         "not_found",
         "site 7"},
        {"negative id reaches the body",
         "open_folder",
         R"({"id":-1})",
         false,
         {},
         "not_found",
         "site -1"},
        {"blueprint without its wp version",
         "create_blueprint",
         R"({"name":"b","phpVersion":"8.3"})",
         false,
         {"invalid args `wpVersion` for command `create_blueprint`"},
         "",
         ""},
        {"url of another scheme",
         "open_url",
         R"({"url":"file:///etc/passwd"})",
         false,
         {},
         "validation",
         ""},
        {"relative url", "open_url", R"({"url":"/wp-admin"})", false, {}, "validation", ""},
        {"url as a number",
         "open_url",
         R"({"url":5})",
         false,
         {"`url`", "`open_url`", "invalid type"},
         "",
         ""},
        {"empty site list", "list_sites", "{}", true, {}, "", ""},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        auto got = engine.call(tc.name, tc.args);
        EXPECT_EQ(got.ok, tc.ok) << got.json;
        // Parsing comes before the success shortcut on purpose: it throws on malformed text, so
        // even a row that checks nothing more proves its answer is JSON.
        auto value = Json::parse(got.json);
        if (tc.ok) continue;
        if (!tc.kind.empty()) {
            // A fatal check, because indexing a JSON string by key would throw instead of
            // reporting the answer that came back.
            ASSERT_TRUE(value.is_object()) << got.json;
            EXPECT_EQ(value["kind"], tc.kind);
            if (!tc.detail.empty()) {
                EXPECT_EQ(value["detail"], tc.detail);
            }
        } else {
            ASSERT_TRUE(value.is_string()) << got.json;
            for (const auto& part : tc.text_has)
                EXPECT_NE(value.get<std::string>().find(part), std::string::npos) << value;
        }
    }
    // No body that failed an argument check opened anything.
    EXPECT_TRUE(engine.opener->opened.empty());
    // Compared as exact text because a default-constructed JSON value prints as `null`; a listing
    // without sites has to be an empty array.
    EXPECT_EQ(engine.call("list_sites", "{}").json, "[]");
}

TEST(AppDispatch, ListSitesKeepsEverySiteAndTellsHowToReachItsDatabase) {
    test::Engine engine;
    // Expected back as `dbUser` below, which ties the listed login to the configuration.
    engine.state->config.db_login = "xy";
    const auto plain = engine.add_site("plain");
    // The store keeps whatever bytes it was given; one such name must not hide the other sites.
    engine.add_site("caf\xe9");
    auto got = engine.call("list_sites", "{}");
    ASSERT_TRUE(got.ok) << got.json;
    const auto list = Json::parse(got.json);
    // Must stop the test on a mismatch, since reading `list[1]` from a shorter constant array is
    // undefined.
    ASSERT_EQ(list.size(), 2u);
    std::vector<std::string> names;
    for (const auto& v : list) names.push_back(v["name"].get<std::string>());
    // A lone 0xE9 byte is not valid UTF-8, so it comes back as U+FFFD, the three bytes EF BF BD.
    // The site added second is listed first, so the order is not that of creation.
    EXPECT_EQ(names, (std::vector<std::string>{"caf\xEF\xBF\xBD", "plain"}));
    // Index 1 is the site `plain`, by the order just checked.
    const auto& first = list[1];
    EXPECT_EQ(first["dbName"], "wp_plain");
    EXPECT_EQ(first["dbUser"], "xy");
    // The database port is derived from the site's own HTTP port: a site on 8081 would have to
    // report 10081.
    EXPECT_EQ(first["dbPort"], plain.http_port + 2000);
}

// Calls the argument readers directly, without an engine, and compares whole messages, so any
// change of wording shows up here.
TEST(AppDispatch, ReadersNameTheKeyAndTheCommand) {
    struct ReaderCase {
        std::string what;
        std::string command;
        std::string args;
        // Performs the single read under test. The argument is const, so the generic lambdas can
        // use only const readers.
        std::function<void(const CommandArgs&)> read;
        std::string error;  // empty: the read succeeds
    };
    // Two rows write to this through a reference, so it has to be declared before the table. The
    // text "unset" tells a reader that returned nothing from one that never ran.
    std::optional<std::string> user = "unset";
    // An optional key may be absent or null with the same result, yet a value of the wrong type is
    // still an error. In the repeated-key row, keeping the first value would meet "x" and throw;
    // only the last one gives 4.
    const std::vector<ReaderCase> cases = {
        {"site argument named siteId", "enable_adminer", R"({"id":3})",
         [](auto& a) { a.site_id("siteId"); },
         "invalid args `siteId` for command `enable_adminer`: command enable_adminer missing "
         "required key siteId"},
        {"id given as text", "stop_site", R"({"id":"3"})", [](auto& a) { a.site_id("id"); },
         "invalid args `id` for command `stop_site`: invalid type: string \"3\", expected i64"},
        {"user absent", "wp_admin_login", R"({"id":3})",
         [&](auto& a) { user = a.optional_text("user"); }, ""},
        {"user null", "wp_admin_login", R"({"id":3,"user":null})",
         [&](auto& a) { user = a.optional_text("user"); }, ""},
        {"user a number", "wp_admin_login", R"({"id":3,"user":1})",
         [](auto& a) { a.optional_text("user"); },
         "invalid args `user` for command `wp_admin_login`: invalid type: integer `1`, expected a "
         "string"},
        {"flag as text", "set_xdebug", R"({"id":3,"on":"true"})", [](auto& a) { a.flag("on"); },
         "invalid args `on` for command `set_xdebug`: invalid type: string \"true\", expected a "
         "boolean"},
        {"empty text is text", "change_domain", R"({"id":3,"domain":""})",
         [](auto& a) { a.text("domain"); }, ""},
        {"repeated key reads its last value", "stop_site", R"({"id":"x","id":4})",
         [](auto& a) { EXPECT_EQ(a.site_id("id"), 4); }, ""},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        auto args = CommandArgs::from_text(tc.command, tc.args);
        // Reset for each row; otherwise the empty value left by "user absent" would let "user
        // null" pass without assigning anything.
        user = "unset";
        if (tc.error.empty()) {
            EXPECT_NO_THROW(tc.read(args));
            if (tc.command == "wp_admin_login") {
                EXPECT_EQ(user, std::nullopt);
            }
        } else {
            try {
                tc.read(args);
                // Reached only if nothing was thrown; without it, a reader that wrongly accepts
                // the value would pass unnoticed.
                ADD_FAILURE() << "read succeeded";
            } catch (const ArgError& e) {
                EXPECT_EQ(e.text, tc.error);
            }
        }
    }
    // A bytes payload has no keys to look up, so the reader must give a message of its own and not
    // the missing-key one.
    auto bytes = CommandArgs::bytes_payload("stop_site");
    try {
        bytes.site_id("id");
        ADD_FAILURE() << "read succeeded";
    } catch (const ArgError& e) {
        EXPECT_EQ(e.text,
                  "invalid args `id` for command `stop_site`: command stop_site expected a value "
                  "for key id but the "
                  "IPC call used a bytes payload");
    }
}

// Feeds made-up bodies straight to `run_command`, so the conversion from outcome to answer is
// tested apart from the command table and argument checks.
TEST(AppDispatch, BodyOutcomesBecomeAnswers) {
    test::Engine engine;
    struct OutcomeCase {
        std::string what;
        CommandBody body;
        bool ok;
        std::string json;  // exact answer text, or empty to check only that it is a plain string
    };
    // The body returning "\xff" succeeds, and the failure comes later, when the JSON writer meets
    // invalid UTF-8; the answer must still turn into an error. For an error object the bad byte is
    // replaced instead, so the caller keeps the kind.
    const std::vector<OutcomeCase> cases = {
        {"port busy carries no detail",
         [](auto&, auto&) -> Outcome { return std::unexpected(CmdError::port_busy()); }, false,
         R"({"kind":"port_busy"})"},
        {"not found",
         [](auto&, auto&) -> Outcome { return std::unexpected(CmdError::not_found("site 7")); },
         false, R"({"kind":"not_found","detail":"site 7"})"},
        {"a result that is not UTF-8 is the writer's message",
         [](auto&, auto&) -> Outcome { return Json(std::string("\xff")); }, false, ""},
        {"an error whose detail is not UTF-8 keeps its kind",
         [](auto&, auto&) -> Outcome {
             // The hex escape ends at the colon, which is not a hex digit. The expected text below
             // is an ordinary literal because a raw one would keep its escapes as plain
             // characters.
             return std::unexpected(CmdError::service("cannot read /srv/caf\xe9: gone"));
         },
         false, "{\"kind\":\"service\",\"detail\":\"cannot read /srv/caf\xEF\xBF\xBD: gone\"}"},
        {"an escaped exception is internal",
         [](auto&, auto&) -> Outcome { throw std::runtime_error("boom"); }, false,
         R"({"kind":"internal","detail":"boom"})"},
        {"null", [](auto&, auto&) -> Outcome { return Json(nullptr); }, true, "null"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.what);
        CommandEntry entry{"probe", RunMode::Async, tc.body};
        // Returns the answer directly, so no reply callback or waiting is needed. The arguments
        // are an empty object because the bodies ignore them.
        auto got = run_command(entry, engine.context(), CommandArgs("probe", Json::object()));
        EXPECT_EQ(got.ok, tc.ok);
        if (tc.json.empty()) {
            // Only the form is checked, as the wording comes from the JSON library.
            EXPECT_TRUE(Json::parse(got.json).is_string()) << got.json;
        } else {
            EXPECT_EQ(got.json, tc.json);
        }
    }
    // The envelope embeds a success as ready JSON, so `[]` stays an array, while a plain error is
    // quoted as a string.
    EXPECT_EQ(CommandAnswer::success("[]").envelope(), R"({"ok":[]})");
    EXPECT_EQ(CommandAnswer::plain_error("x").envelope(), R"({"err":"x"})");
}

TEST(AppDispatch, OpenUrlRunsInlineAndOnlyForWebAddresses) {
    test::Engine engine;
    // Inline: the answer is there before dispatch returns, with no worker involved.
    std::optional<CommandAnswer> answer;
    // The reply writes to a local variable that is read right after the return, with no waiting,
    // so a reply sent later from a worker would fail the checks below.
    bool handled = dispatch_command(
        engine.context(),
        CommandCall::from_text("open_url", R"({"url":"https://shop.test/wp-admin?x=1"})",
                               [&](CommandAnswer a) { answer = std::move(a); }));
    EXPECT_TRUE(handled);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->ok);
    EXPECT_EQ(answer->json, "null");
    EXPECT_EQ(engine.opener->opened, std::vector<std::string>{"https://shop.test/wp-admin?x=1"});

    // From here the opener fails. The address itself is acceptable, so the error is `internal` and
    // not `validation`.
    engine.opener->fail_with = "no handler for https";
    auto failed = engine.call("open_url", R"({"url":"http://shop.test"})");
    EXPECT_EQ(failed.json, R"({"kind":"internal","detail":"no handler for https"})");

    for (std::string bad : {"javascript:alert(1)", "https://", "https:///path", "http:// shop.test",
                            "ftp://shop.test", "HTTPS//shop.test", "https://shop.test/\n", ""}) {
        EXPECT_FALSE(ops::is_openable_url(bad)) << bad;
    }
    // The scheme is accepted in any case, and a port, fragment or user part does not disqualify an
    // address.
    for (std::string good :
         {"http://shop.test", "HTTPS://shop.test:8443/a#b", "https://user@shop.test/"}) {
        EXPECT_TRUE(ops::is_openable_url(good)) << good;
    }
}

TEST(AppDispatch, EveryCallIsAnsweredOnceAndLongCommandsDoNotHoldUpShortOnes) {
    test::Engine engine;
    engine.add_site("alpha");
    auto context = engine.context();
    // Four long tasks occupy workers until released; a listing must still answer.
    std::latch release(1);
    // Atomic because several workers may increment it while the test thread reads it.
    std::atomic<int> finished{0};
    for (int i = 0; i < 4; ++i) {
        context.tasks->spawn([&] {
            release.wait();
            ++finished;
        });
    }
    test::Answers answers;
    // One call for each way to end: results, an unknown name, a bad argument, a rejected URL and a
    // body error. The listing must stay at index 0, which is awaited on its own below.
    const std::vector<std::pair<std::string, std::string>> calls = {
        {"list_sites", "{}"},
        {"nope", "{}"},
        {"open_folder", R"({"id":"1"})"},
        {"open_url", R"({"url":"x"})"},
        {"list_blueprints", "{}"},
        {"open_folder", R"({"id":99})"},
    };
    for (std::size_t i = 0; i < calls.size(); ++i) {
        handle_command_call(
            context, CommandCall::from_text(calls[i].first, calls[i].second, answers.reply_for(i)));
    }
    auto listing = answers.wait(0, calls.size());
    // Zero shows the listing was answered while all four tasks were still held at the latch.
    EXPECT_EQ(finished.load(), 0);
    ASSERT_EQ(listing.size(), 1u);
    EXPECT_EQ(Json::parse(listing[0].json)[0]["name"], "alpha");
    release.count_down();
    // Leaves time for a surplus reply to arrive; counting at once could miss a second answer to
    // the same call.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (std::size_t i = 0; i < calls.size(); ++i)
        EXPECT_EQ(answers.wait(i, calls.size()).size(), 1u) << calls[i].first;
}

TEST(AppDispatch, BlueprintsRoundTripAndARepeatedNameIsInternal) {
    test::Engine engine;
    auto first = engine.call("create_blueprint",
                             R"({"name":"shop","phpVersion":"8.3","wpVersion":"6.8.2"})");
    ASSERT_TRUE(first.ok) << first.json;
    EXPECT_TRUE(Json::parse(first.json).is_number_integer());
    // Same name with other versions, so the clash comes from the name alone.
    auto again =
        engine.call("create_blueprint", R"({"name":"shop","phpVersion":"8.2","wpVersion":"6.7"})");
    EXPECT_FALSE(again.ok);
    auto err = Json::parse(again.json);
    EXPECT_EQ(err["kind"], "internal");
    // Only the prefix is pinned, since the rest is the database's own wording.
    EXPECT_TRUE(err["detail"].get<std::string>().starts_with("sqlite error: ")) << err;
    // Empty strings are accepted: the keys must be present, but their text may be empty.
    EXPECT_TRUE(
        engine.call("create_blueprint", R"({"name":"","phpVersion":"","wpVersion":""})").ok);
    auto list = engine.call("list_blueprints", "{}");
    // The empty name sorts ahead of `shop` although it was created later, and its id is 2, so the
    // refused duplicate used up no id. Doubled braces are how the formatter writes single ones, so
    // `{{}}` becomes `{}`. The plugin and settings fields are strings that hold JSON, filled in
    // although no call supplied them.
    EXPECT_EQ(
        list.json,
        fmt::format(R"([{{"id":2,"name":"","php_version":"","wp_version":"","plugins_json":"[]",)"
                    R"("settings_json":"{{}}"}},{{"id":{},"name":"shop","php_version":"8.3",)"
                    R"("wp_version":"6.8.2","plugins_json":"[]","settings_json":"{{}}"}}])",
                    Json::parse(first.json).get<int>()));
}

}  // namespace
