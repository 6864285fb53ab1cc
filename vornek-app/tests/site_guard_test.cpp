// The per-site guard on its own and through the real dispatcher: every command that changes a
// site waits for the one running on it and then answers conflict naming it, other sites and
// reads go on; and what start-up sweeps away after a crash: only the names this program
// makes, never through a link.

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "app_fixture.hpp"
#include "vornek/app/ops/intent.hpp"
#include "vornek/app/state/site_guard.hpp"
#include "vornek/testing/temp_dir.hpp"

namespace vornek::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

TEST(SiteGuards, ASecondHolderWaitsForTheFirstAndGivesUpNamingIt) {
    SiteGuards guards;
    guards.set_wait(100ms);
    auto first = guards.try_hold(1, "an export");
    ASSERT_TRUE(first.held);
    EXPECT_EQ(guards.running(1), "an export");

    const auto before = std::chrono::steady_clock::now();
    auto refused = guards.try_hold(1, "a deletion");
    EXPECT_FALSE(refused.held);
    EXPECT_EQ(refused.running, "an export");
    EXPECT_GE(std::chrono::steady_clock::now() - before, 100ms);
    // Another site is not held up.
    EXPECT_TRUE(guards.try_hold(2, "a start").held);

    // A waiter gets the guard as soon as the holder lets go.
    guards.set_wait(10s);
    auto waiter = std::async(std::launch::async, [&] { return guards.try_hold(1, "a stop"); });
    std::this_thread::sleep_for(50ms);
    first.hold = SiteGuards::Hold();
    auto got = waiter.get();
    EXPECT_TRUE(got.held);
    EXPECT_EQ(guards.running(1), "a stop");
    got.hold = SiteGuards::Hold();
    EXPECT_EQ(guards.running(1), "");

    guards.add_note(3, "first");
    guards.add_note(3, "second");
    EXPECT_EQ(guards.take_notes(3), (std::vector<std::string>{"first", "second"}));
    EXPECT_TRUE(guards.take_notes(3).empty());
}

TEST(SiteGuards, EveryChangingCommandWaitsForTheSiteAndReadsDoNot) {
    test::Engine engine;
    const store::Site site = engine.add_site("blog");
    const store::Site other = engine.add_site("other");
    auto& guards = engine.state->guards;
    guards.set_wait(20ms);
    auto held = guards.try_hold(site.id, "an export");
    ASSERT_TRUE(held.held);

    const std::string id = std::to_string(site.id);
    const std::vector<std::pair<std::string, std::string>> changing = {
        {"start_site", "{\"id\":" + id + "}"},
        {"stop_site", "{\"id\":" + id + "}"},
        {"delete_site", "{\"id\":" + id + "}"},
        {"export_site", "{\"id\":" + id + ",\"dest\":\"/nowhere/x.zip\"}"},
        {"clone_site", "{\"id\":" + id + ",\"newName\":\"copy\"}"},
        {"change_database", "{\"id\":" + id + ",\"engine\":\"mariadb\",\"version\":\"1.2.3\"}"},
        {"change_php_version", "{\"id\":" + id + ",\"version\":\"8.2.0\"}"},
        {"set_site_https", "{\"id\":" + id + ",\"on\":true}"},
        {"change_domain", "{\"id\":" + id + ",\"domain\":\"new.test\"}"},
        {"change_web_server", "{\"id\":" + id + ",\"server\":\"apache\"}"},
        {"change_wp_version", "{\"id\":" + id + ",\"version\":\"6.0.0\"}"},
        {"open_mailpit", "{\"id\":" + id + "}"},
        {"stop_mailpit", "{\"id\":" + id + "}"},
        {"enable_adminer", "{\"siteId\":" + id + "}"},
        {"set_xdebug", "{\"id\":" + id + ",\"on\":true}"},
        // The site is stopped, so these two would start it.
        {"list_admin_users", "{\"id\":" + id + "}"},
        {"wp_admin_login", "{\"id\":" + id + "}"},
    };
    const Json busy = {
        {"kind", "conflict"},
        {"detail", "blog is busy: an export is still running; try again once it has finished"}};
    for (const auto& [name, args] : changing) {
        CommandAnswer answer = engine.call(name, args);
        EXPECT_FALSE(answer.ok) << name;
        EXPECT_EQ(Json::parse(answer.json), busy) << name << ": " << answer.json;
    }
    // Reads answer at once, and a change to another site is not held up by this one.
    engine.state->guards.set_wait(10s);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(engine.call("list_sites", "{}").ok);
    EXPECT_TRUE(engine.call("list_db_engines", "{}").ok);
    EXPECT_TRUE(engine.call("set_xdebug", "{\"id\":" + std::to_string(other.id) + ",\"on\":false}").ok);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
}

TEST(SiteGuards, StartUpSweepsOnlyWhatInterruptedOperationsLeave) {
    test::Engine engine;
    auto& state = *engine.state;
    const store::Site site = engine.add_site("blog");
    const fs::path sites = state.paths.sites_dir();
    const fs::path dir = sites / "blog";
    const fs::path outside = engine.dir / "outside";
    fs::create_directories(outside / "kept");
    testing::write_file(outside / "kept" / "secret", "s");

    // The private folders of an import, a creation and a deletion go; names of other forms,
    // and links, stay.
    testing::write_file(sites / ".blog.import-Ab12Cd" / "db" / "ibdata1", "x");
    testing::write_file(sites / ".new.create-Ab12Cd" / "run" / "intent.json", "{}");
    testing::write_file(sites / ".old.delete-Ab12Cd" / "db" / "ibdata1", "x");
    testing::write_file(sites / ".blog.import-Ab12C" / "f", "x");
    testing::write_file(sites / "blog.import-Ab12Cd" / "f", "x");
    fs::create_directory_symlink(outside / "kept", sites / ".link.import-Zz99Yy");
    // An export's manifest in the site folder, and its partial archive named by the record.
    testing::write_file(dir / "vornek-site.json", "{}");
    const fs::path part = engine.dir / "exports" / ".blog.zip.part-Q1w2E3";
    testing::write_file(part, "partial archive");
    ops::Intent intent;
    intent.kind = ops::Intent::Kind::Export;
    intent.part_file = part.string();
    ASSERT_TRUE(ops::write_intent(dir, intent));
    EXPECT_EQ(ops::read_intent(dir), intent);

    ops::recover_interrupted_operations(state);
    EXPECT_FALSE(fs::exists(sites / ".blog.import-Ab12Cd"));
    EXPECT_FALSE(fs::exists(sites / ".new.create-Ab12Cd"));
    EXPECT_FALSE(fs::exists(sites / ".old.delete-Ab12Cd"));
    EXPECT_TRUE(fs::exists(sites / ".blog.import-Ab12C" / "f"));
    EXPECT_TRUE(fs::exists(sites / "blog.import-Ab12Cd" / "f"));
    EXPECT_TRUE(fs::is_symlink(sites / ".link.import-Zz99Yy"));
    EXPECT_TRUE(fs::exists(outside / "kept" / "secret"));
    EXPECT_FALSE(fs::exists(dir / "vornek-site.json"));
    EXPECT_FALSE(fs::exists(part));
    EXPECT_FALSE(fs::exists(ops::intent_path(dir)));
    EXPECT_TRUE(state.store.get_site(site.id).value().has_value());

    // A record naming a file of another form, or a record that is a link, is not acted on.
    const fs::path foreign = engine.dir / "exports" / "mine.zip";
    testing::write_file(foreign, "the user's own file");
    intent.part_file = foreign.string();
    ASSERT_TRUE(ops::write_intent(dir, intent));
    ops::recover_interrupted_operations(state);
    EXPECT_TRUE(fs::exists(foreign));
    fs::create_directories(outside / "run");
    intent.part_file = part.string();
    testing::write_file(part, "partial archive");
    ASSERT_TRUE(ops::write_intent(outside, intent));
    fs::create_symlink(ops::intent_path(outside), ops::intent_path(dir));
    EXPECT_EQ(ops::read_intent(dir), std::nullopt);
    ops::recover_interrupted_operations(state);
    EXPECT_TRUE(fs::exists(part));
    EXPECT_TRUE(fs::exists(ops::intent_path(outside)));
}

// A site folder that no stored site owns goes only when its record says a creation (or an
// import) or a deletion left it; any other folder may be the user's.
TEST(SiteGuards, StartUpRemovesAFolderWithoutASiteOnlyWhenItsRecordSaysItIsHalfMade) {
    test::Engine engine;
    auto& state = *engine.state;
    const fs::path sites = state.paths.sites_dir();
    const fs::path outside = engine.dir / "outside";
    struct Case {
        std::string folder;
        std::optional<ops::Intent::Kind> record;
        bool removed;
    };
    const std::vector<Case> cases = {
        {"made", ops::Intent::Kind::Creation, true},
        {"deleted", ops::Intent::Kind::Deletion, true},
        {"moved", ops::Intent::Kind::DatabaseMove, false},
        {"exported", ops::Intent::Kind::Export, false},
        {"plain", std::nullopt, false},
    };
    for (const auto& c : cases) {
        testing::write_file(sites / c.folder / "app" / "index.php", "<?php");
        if (!c.record) continue;
        ops::Intent intent;
        intent.kind = *c.record;
        ASSERT_TRUE(ops::write_intent(sites / c.folder, intent)) << c.folder;
    }
    // A stored site's folder is that site's; a link to a folder with a creation record is
    // never followed.
    const store::Site kept = engine.add_site("kept");
    testing::write_file(sites / "kept" / "app" / "index.php", "<?php");
    testing::write_file(outside / "app" / "index.php", "<?php");
    ops::Intent creation;
    creation.kind = ops::Intent::Kind::Creation;
    ASSERT_TRUE(ops::write_intent(outside, creation));
    fs::create_directory_symlink(outside, sites / "linked");

    ops::recover_interrupted_operations(state);
    for (const auto& c : cases)
        EXPECT_EQ(fs::exists(sites / c.folder), !c.removed) << c.folder;
    EXPECT_TRUE(fs::exists(sites / "plain" / "app" / "index.php"));
    EXPECT_TRUE(fs::is_symlink(sites / "linked"));
    EXPECT_TRUE(fs::exists(ops::intent_path(outside)));
    EXPECT_TRUE(state.store.get_site(kept.id).value().has_value());
    for (const auto& e : fs::directory_iterator(sites))
        EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
}

}  // namespace
}  // namespace vornek::app
