#pragma once

#include "vornek/runtime/error.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vornek::runtime {

/// One progress report as the page receives it.
struct ProgressEvent {
    std::string action;
    std::string label;
    std::optional<std::uint8_t> percent;
    bool done = false;

    friend bool operator==(const ProgressEvent&, const ProgressEvent&) = default;
};

/// Receives progress reports; must not block for long and may be called from any thread.
using ProgressReporter = std::function<void(const ProgressEvent&)>;

/// The monotonic clock that throttles reports; tests inject their own.
using ProgressClock = std::function<std::chrono::steady_clock::time_point()>;

/// The progress reporter of one download (or one bundle install), owned by the caller.
struct DownloadProgress {
    std::chrono::steady_clock::time_point last_emit;
    ProgressReporter reporter;  ///< where reports go; empty drops them
    std::string label;
    std::uint8_t last_percent = 255;
    ProgressClock clock;  ///< empty means std::chrono::steady_clock::now

    /// Returns a reporter whose first report is never held back: last report one second ago,
    /// last percent 255.
    static DownloadProgress start(std::string label, ProgressReporter reporter, ProgressClock clock = {});
    /// Returns the current instant of the reporter's clock.
    std::chrono::steady_clock::time_point now() const;
};

/// The pair a progress-reporting install carries: the caller's downloaded flag and reporter.
struct InstallProgress {
    bool& downloaded;
    DownloadProgress& progress;
};

/// Sends at most one "Downloading" report: only when the percent changed (or is unknown) and
/// at least 100 ms passed since the previous report.
void report_download_progress(DownloadProgress& progress, std::uint64_t done, std::optional<std::uint64_t> total);

/// Called after each written chunk with the bytes written so far and the total when known.
using DownloadObserver = std::function<void(std::uint64_t written, std::optional<std::uint64_t> total)>;

/// Transfer limits; the defaults are the engine's.
struct TransferSettings {
    /// A transfer that moves less than one byte a second over this long is aborted.
    std::chrono::seconds stall_timeout{60};
    /// When true `download_to_file` creates dest new and fails when anything stands at its
    /// name; otherwise an existing file is truncated. A link at dest is never followed.
    bool exclusive = false;
};

/// Streams the body at url into dest (created or truncated once the response head arrived; a
/// link at dest is not followed); fails with Other "download {url}: ..." for request failures
/// and Io for file failures, leaving a partial file in place.
std::expected<void, RuntimeError> download_to_file(std::string_view url,
                                                   const std::filesystem::path& dest,
                                                   const DownloadObserver& observer = {},
                                                   const TransferSettings& settings = {});

/// As above, setting `downloaded` after each written chunk and reporting through `progress`.
std::expected<void, RuntimeError> download_to_file(std::string_view url, const std::filesystem::path& dest,
                                                   InstallProgress progress);

/// As above with a reporter only.
std::expected<void, RuntimeError> download_to_file(std::string_view url, const std::filesystem::path& dest,
                                                   DownloadProgress& progress);

/// Returns the body at url as UTF-8 text (invalid sequences replaced), at most 10 MiB; fails
/// with Other "fetch {url}: ..." or "read {url}: ...".
std::expected<std::string, RuntimeError> fetch_text(std::string_view url, const TransferSettings& settings = {});

/// Returns the value of a Content-Length header as a number, or none when it is not an
/// optional "+" followed by digits that fit 64 bits (white space around it is ignored).
std::optional<std::uint64_t> parse_content_length(std::string_view value);

/// Returns the URL a request really goes to: with VORNEK_MIRROR set to a base URL,
/// "<mirror>/<host><path>"; otherwise the URL unchanged.
std::string mirrored_url(std::string_view url);

/// Returns true when a redirect from one URL to the next may be followed: http or https
/// targets only, and never from https down to plain http.
bool redirect_allowed(std::string_view from, std::string_view to);

}  // namespace vornek::runtime
