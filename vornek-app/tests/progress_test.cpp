// Progress is dropped until a sink is installed, has one exact JSON form, and keeps each
// emitter's order when many emit at once, through to the relay that feeds the window's thread.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "app_fixture.hpp"
#include "vornek/app/state/app_state.hpp"

using namespace vornek;
using namespace vornek::app;

namespace {

TEST(AppProgress, DroppedBeforeTheSinkThenDeliveredWithItsExactBytes) {
    test::Engine engine;
    report_step(*engine.state, "Stopping", "shop");  // no sink yet: dropped without error
    std::vector<std::string> seen;
    install_progress_sink(*engine.state,
                          [&](ProgressEvent e) { seen.push_back(progress_json(e)); });
    report_done(*engine.state, "Now running", "shop");
    emit_progress(*engine.state, ProgressEvent{"Downloading", "PHP 8.3", 42, false});
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], R"({"action":"Now running","label":"shop","percent":null,"done":true})");
    EXPECT_EQ(seen[1], R"({"action":"Downloading","label":"PHP 8.3","percent":42,"done":false})");
    // A failing sink loses its report only.
    install_progress_sink(*engine.state,
                          [](ProgressEvent) { throw std::runtime_error("page gone"); });
    EXPECT_NO_THROW(report_step(*engine.state, "Stopping", "shop"));
    EXPECT_EQ(progress_json({"a", "\xff", std::nullopt, false}),
              "{\"action\":\"a\",\"label\":\"\xEF\xBF\xBD\",\"percent\":null,\"done\":false}");
}

TEST(AppProgress, ConcurrentEmittersKeepTheirOwnOrderThroughTheRelay) {
    test::Engine engine;
    std::atomic<int> wakes{0};
    ProgressRelay relay([&] { ++wakes; });
    install_progress_sink(*engine.state, [&](ProgressEvent e) { relay.push(e); });
    constexpr int kThreads = 6, kEach = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
                report_step(*engine.state, std::to_string(i), "op" + std::to_string(t));
        });
    }
    // The delivering side drains while emitters still run, as the window's thread would.
    std::vector<std::string> delivered;
    std::thread drainer([&] {
        while (delivered.size() < kThreads * kEach) {
            for (auto& text : relay.drain()) delivered.push_back(std::move(text));
            std::this_thread::yield();
        }
    });
    for (auto& t : threads) t.join();
    drainer.join();
    std::map<std::string, int> next;
    for (const auto& text : delivered) {
        auto j = nlohmann::json::parse(text);
        auto label = j["label"].get<std::string>();
        EXPECT_EQ(std::stoi(j["action"].get<std::string>()), next[label]) << label;
        next[label] = std::stoi(j["action"].get<std::string>()) + 1;
    }
    EXPECT_EQ(next.size(), static_cast<std::size_t>(kThreads));
    EXPECT_GE(wakes.load(), 1);
    EXPECT_TRUE(relay.drain().empty());
}

}  // namespace
