#pragma once

// Log set-up: the process-wide sink behind vornek/core/log.hpp. init_logging installs a sink that
// filters events by VORNEK_LOG and hands formatted lines to one background thread, which appends
// them to a daily file logs/vornek.log.YYYY-MM-DD (UTC, created 0600).
//
// Line format (one per event, control characters escaped so no line can forge another):
//   2026-12-24T10:11:12.123456Z  INFO span{a=1}: vornek_store::migrations: applied migration
//   version=1

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vornek/core/error.hpp"
#include "vornek/core/log.hpp"

namespace vornek::log {

/// One filter directive: events of target (and its "::" children; empty = every target) up to
/// and including level pass.
struct Directive {
    std::string target;
    std::optional<Level> level;  // none = off
    bool operator==(const Directive&) const = default;
};

/// A parsed filter: the most specific matching target directive decides, else the bare level.
class Filter {
  public:
    /// Returns the filter that lets INFO, WARN and ERROR of every target through.
    static Filter info();
    /// Returns the filter of a comma-separated directive list ("debug", "vornek_store=warn",
    /// "a=debug,b=off"), or nothing when any directive is invalid.
    static std::optional<Filter> parse(std::string_view directives);
    /// Returns the filter of VORNEK_LOG when it is set and every directive parses, else info().
    static Filter from_env();

    /// True when an event of this level and target passes.
    bool enabled(Level level, std::string_view target) const;

    const std::vector<Directive>& directives() const { return directives_; }

  private:
    std::vector<Directive> directives_;
};

using Clock = std::function<std::chrono::system_clock::time_point()>;

struct SinkOptions {
    Filter filter = Filter::info();
    /// The source of event times (and so of the day's file); the system clock when empty.
    Clock clock;
    /// Lines that may wait for the writer; further lines are dropped.
    std::size_t queue_capacity = 128000;
};

/// Returns the text with CR, LF, ESC, DEL, C1 controls, every other control character but tab
/// and every byte outside well-formed UTF-8 written as \r, \n, \u{HH} or \xHH, so it cannot
/// break or colour a log line.
std::string escape_control(std::string_view text);

/// Returns the file name of the day containing t (UTC): "vornek.log.YYYY-MM-DD".
std::string log_file_name(std::chrono::system_clock::time_point t);

/// A filter, a line formatter and the background writer of daily files. init_logging installs
/// one for the process; tests may own their own.
class Sink {
  public:
    /// Returns a sink writing into dir (created with its parents) with today's file opened;
    /// fails with Io when the folder or the file cannot be made.
    static std::expected<std::unique_ptr<Sink>, core::ConfigError> open(
        const std::filesystem::path& dir, SinkOptions options = {});
    ~Sink();
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    /// True when the filter passes the event and the writer still runs.
    bool enabled(Level level, std::string_view target) const;
    /// Formats and queues one event; drops it when filtered out, stopped or the queue is full.
    void event(Level level, std::string_view target, std::string_view message,
               std::initializer_list<Field> fields);
    /// Waits until every line queued so far is written (or dropped because its file would not
    /// open).
    void flush();
    /// Writes what is queued (waiting at most the given time) and stops the writer thread.
    void shutdown(std::chrono::milliseconds wait = std::chrono::seconds(5));
    /// Returns how many lines were dropped (queue full, or the day's file would not open).
    std::size_t dropped() const;

    struct State;

  private:
    explicit Sink(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

/// Held by main until the very end; dropping it flushes the queued lines and stops the writer.
class LogGuard {
  public:
    LogGuard() = default;
    explicit LogGuard(Sink* sink) : sink_(sink) {}
    LogGuard(LogGuard&& other) noexcept : sink_(std::exchange(other.sink_, nullptr)) {}
    LogGuard& operator=(LogGuard&& other) noexcept;
    ~LogGuard();

  private:
    Sink* sink_ = nullptr;
};

/// Installs the process-wide sink writing into logs_dir with the given filter and clock and
/// returns its guard; fails with Io when the folder or today's file cannot be made. When a sink
/// is already installed the new one is discarded and an empty guard is returned.
std::expected<LogGuard, core::ConfigError> init_logging(const std::filesystem::path& logs_dir,
                                                        SinkOptions options);
/// As above with the filter read from VORNEK_LOG and the system clock.
std::expected<LogGuard, core::ConfigError> init_logging(const std::filesystem::path& logs_dir);

}  // namespace vornek::log
