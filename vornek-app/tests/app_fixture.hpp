#pragma once

// A real engine in a private folder for command tests, an opener that records instead of
// launching anything, and a way to call a command by JSON text and wait for its one answer.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "vornek/app/commands/dispatch.hpp"
#include "vornek/testing/temp_dir.hpp"

namespace vornek::app::test {

class RecordingOpener : public ops::SystemOpener {
  public:
    std::expected<void, std::string> open_uri(const std::string& uri) override {
        std::lock_guard lock(mutex);
        opened.push_back(uri);
        if (!fail_with.empty()) return std::unexpected(fail_with);
        return {};
    }
    std::expected<void, std::string> open_path(const std::filesystem::path& folder) override {
        return open_uri(folder.string());
    }
    std::mutex mutex;
    std::vector<std::string> opened;
    std::string fail_with;
};

inline core::Paths paths_under(const std::filesystem::path& root) {
    return core::Paths{root / "data", root / "config", root / "cache"};
}

// Collects the answers of calls; every call must be answered exactly once.
class Answers {
  public:
    Reply reply_for(std::size_t slot) {
        return [this, slot](CommandAnswer a) {
            std::lock_guard lock(mutex_);
            if (slot >= answers_.size()) answers_.resize(slot + 1);
            answers_[slot].push_back(std::move(a));
            ++count_;
            changed_.notify_all();
        };
    }
    // Waits until `total` answers arrived (or 10 s passed) and returns the answers of one slot.
    std::vector<CommandAnswer> wait(std::size_t slot, std::size_t total) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(10), [&] { return count_ >= total; });
        if (slot >= answers_.size()) return {};
        return answers_[slot];
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::vector<CommandAnswer>> answers_;
    std::size_t count_ = 0;
};

struct Engine {
    testing::TempDir dir{"vornek-app"};
    std::shared_ptr<AppState> state;
    std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
    std::shared_ptr<TaskRunner> tasks = std::make_shared<TaskRunner>();

    Engine() {
        auto opened = open_engine_at(paths_under(dir.path()));
        if (!opened) throw std::runtime_error(opened.error().message);
        state = *opened;
    }
    CommandContext context() const { return CommandContext{state, opener, tasks}; }

    // Calls one command through the real dispatcher and returns its single answer.
    CommandAnswer call(const std::string& name, const std::string& args_json) {
        Answers answers;
        handle_command_call(context(),
                            CommandCall::from_text(name, args_json, answers.reply_for(0)));
        auto got = answers.wait(0, 1);
        EXPECT_EQ(got.size(), 1u) << name << " " << args_json;
        return got.empty() ? CommandAnswer{} : got.front();
    }

    store::Site add_site(const std::string& name, bool https = false) {
        store::NewSite s;
        s.name = name;
        s.domain = name + ".test";
        s.path = (dir.path() / "data" / "sites" / name).string();
        s.php_version = "8.3.14";
        s.web_server = "nginx";
        s.db_engine = "mariadb";
        s.db_version = "11.8.8";
        s.db_name = "wp_" + name;
        auto base = static_cast<std::uint16_t>(10000 + 10 * (next_port_++));
        s.http_port = base;
        s.https_port = static_cast<std::uint16_t>(base + 20000);
        s.https = https;
        auto site = state->store.insert_site(s);
        if (!site) throw std::runtime_error(site.error().message());
        return *site;
    }

  private:
    int next_port_ = 0;
};

}  // namespace vornek::app::test
