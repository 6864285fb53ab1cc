#pragma once

// One guard per site: every command that changes a site or its servers holds its site's guard
// for its whole run, so two such commands on one site never interleave. A second one waits a
// little for the first (the page already shows the first one's progress) and then gives up
// with the name of what is still running. Reads never take a guard.
//
// The same record keeps the notes that start-up leaves for a site (what it undid after a
// crash), handed to the page once with the site's next view.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace vornek::app {

class SiteGuards {
  public:
    /// A held guard; releasing it (by destruction) lets the next waiter in.
    class Hold {
      public:
        Hold() = default;
        Hold(Hold&& other) noexcept;
        Hold& operator=(Hold&& other) noexcept;
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        ~Hold();

      private:
        friend class SiteGuards;
        Hold(SiteGuards* guards, std::int64_t id) : guards_(guards), id_(id) {}
        void release();
        SiteGuards* guards_ = nullptr;
        std::int64_t id_ = 0;
    };

    /// The outcome of try_hold: the hold, or what still holds the site after the wait.
    struct Attempt {
        bool held = false;
        Hold hold;
        std::string running;  ///< the operation still holding the site when held is false
    };

    /// Returns the site's guard held for operation, once no other operation holds it; waits up
    /// to wait() for that, and answers held false with the holder's operation when it does not
    /// come free in time.
    Attempt try_hold(std::int64_t id, std::string operation);
    /// Returns the operation that holds the site now, or an empty text; never waits.
    std::string running(std::int64_t id) const;

    /// Returns how long a second operation waits for the first.
    std::chrono::milliseconds wait() const;
    /// Changes how long a second operation waits for the first.
    void set_wait(std::chrono::milliseconds wait);

    /// Adds a note for the site's next view.
    void add_note(std::int64_t id, std::string note);
    /// Returns and forgets the notes kept for the site.
    std::vector<std::string> take_notes(std::int64_t id);

  private:
    mutable std::mutex mutex_;
    std::condition_variable released_;
    std::map<std::int64_t, std::string> held_;  // site id -> the operation holding it
    std::map<std::int64_t, std::vector<std::string>> notes_;
    std::chrono::milliseconds wait_{std::chrono::seconds(5)};
};

}  // namespace vornek::app
