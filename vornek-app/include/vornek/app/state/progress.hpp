#pragma once

// Progress reports of long operations. Operations hand ProgressEvent records to emit_progress;
// the one sink installed once the window runs sends each to the page as "vornek://progress".
// Progress is one-way and best effort: nothing waits for the page or learns whether a report
// arrived.

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vornek::app {

/// One report: the step being done, what it is about, the share done when known, and whether
/// it is the operation's last report.
struct ProgressEvent {
    std::string action;
    std::string label;
    std::optional<std::uint8_t> percent;
    bool done = false;

    friend bool operator==(const ProgressEvent&, const ProgressEvent&) = default;
};

/// The name of the page event that carries progress reports.
inline constexpr std::string_view kProgressEventName = "vornek://progress";

/// Writes the event as {"action","label","percent","done"} in that order; percent is null when
/// unknown.
void to_json(nlohmann::ordered_json& j, const ProgressEvent& event);
/// Returns the compact JSON text of the event; invalid UTF-8 in a text becomes U+FFFD.
std::string progress_json(const ProgressEvent& event);

/// The receiver of every report; called from any thread, several at once.
using ProgressSink = std::function<void(ProgressEvent)>;

/// The progress slot of the engine state: empty until the sink is installed, then filled for
/// the rest of the process.
class ProgressSlot {
  public:
    /// Stores the sink, replacing one installed before.
    void install(ProgressSink sink);
    /// Hands the event to the sink while holding the read lock, or drops it when none is
    /// installed; an exception from the sink drops the report and is not passed on.
    void emit(ProgressEvent event) const;
    /// True once a sink is installed.
    bool installed() const;

  private:
    mutable std::shared_mutex mutex_;
    std::optional<ProgressSink> sink_;
};

struct AppState;

/// Stores the sink in the state's progress slot.
void install_progress_sink(AppState& state, ProgressSink sink);
/// Hands one report to the installed sink, or drops it when there is none.
void emit_progress(const AppState& state, ProgressEvent event);
/// Emits {action, label, no percent, not done}.
void report_step(const AppState& state, std::string_view action, std::string_view label);
/// Emits {action, label, no percent, done}.
void report_done(const AppState& state, std::string_view action, std::string_view label);

/// Carries reports from any thread to the one thread that may deliver them, in the order they
/// were pushed. The first push into an empty queue calls wake, which must arrange one later
/// call of drain on the delivering thread; pushes never wait for that thread.
class ProgressRelay {
  public:
    explicit ProgressRelay(std::function<void()> wake) : wake_(std::move(wake)) {}
    /// Queues the event's JSON text; calls wake when the queue was empty.
    void push(const ProgressEvent& event);
    /// Returns every queued text, oldest first, and empties the queue.
    std::vector<std::string> drain();

  private:
    std::function<void()> wake_;
    std::mutex mutex_;
    std::deque<std::string> queue_;
};

}  // namespace vornek::app
