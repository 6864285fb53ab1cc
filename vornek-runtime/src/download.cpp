/*
 * Fetches URLs over HTTP or HTTPS with libcurl, into a file or into a string in memory, and
 * throttles the progress events sent while bytes arrive. Both routes hand run_get an on_head and
 * an on_body callback; run_get builds a new client for each request, follows redirects itself and
 * sorts failures into request errors and body errors. During a transfer curl calls the static
 * callbacks of Exchange, which judge the response head first and pass body bytes on only after
 * on_head has succeeded. The callers' lambdas capture their locals by reference, so they are valid
 * only while the caller's frame lives.
 */
#include "vornek/runtime/download.hpp"

#include "vornek/core/text.hpp"
#include "vornek/core/unique_fd.hpp"

#include "vornek/core/log.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace vornek::runtime {

using core::UniqueFd;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kLogTarget = "vornek::runtime::download";
// With 4 redirects allowed, one call sends at most five requests; a redirect in the fifth answer
// is an error.
constexpr int kMaxRedirects = 4;
// Caps the body that fetch_text holds in memory, at 10 * 1024 * 1024 = 10485760 bytes.
// download_to_file streams to disk and is not bound by it.
constexpr std::size_t kFetchLimit = 10 * 1024 * 1024;
// The receive buffer handed to the client. 100 KiB, as curl's own tool uses: with 16 KiB a
// loopback download reached only about nine tenths of curl's throughput.
constexpr long kBufferSize = 102400;

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct CurlUrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
// Strings that curl hands out must go back through curl_free, not through free or delete.
struct CurlFree {
    void operator()(char* p) const { curl_free(p); }
};
using Curl = std::unique_ptr<CURL, CurlDeleter>;

// The result is a view into the caller's text, so it lives no longer than that text. Header lines
// arrive with their CRLF, which is why both line-end characters count as space here.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}

// Folds ASCII letters only, independent of the locale: 'L' is 76 and becomes 76 + 32 = 108, 'l'.
// Header names and URL schemes need no more.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Returns an empty view when there is no "://", which compares unequal to both accepted schemes in
// redirect_allowed.
std::string_view scheme_of(std::string_view url) {
    auto colon = url.find("://");
    return colon == std::string_view::npos ? std::string_view{} : url.substr(0, colon);
}

// Builds the client with the engine's fixed settings; a new one for every request so no
// connection, cookie or cache outlives a call.
std::expected<Curl, RuntimeError> http_agent(const TransferSettings& settings) {
    // The global setup has to be finished before the first handle is made, and concurrent first
    // calls must not run it twice.
    static std::once_flag init;
    std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    Curl curl(curl_easy_init());
    if (!curl) return std::unexpected(RuntimeError::other("tls connector: the HTTP client could not be created"));
    CURL* c = curl.get();
    // Keeps curl from using signals for its timeouts, which would disturb a process with several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, "curl/8.5.0");
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
    // Redirects stay with run_get, so that redirect_allowed sees each step before a request goes
    // out.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // An empty string switches proxies off, including those curl would otherwise take from
    // environment variables.
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // This sets the lowest accepted version: TLS 1.2 or newer.
    curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 makes curl require that the certificate names the host being contacted.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kBufferSize);
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    // A transfer that moves less than one byte a second over the whole window has stalled.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // No limit is set on the total time, so a large download may take as long as it needs while
    // bytes keep moving.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings.stall_timeout.count()));
    return curl;
}

// One request/response exchange. The head is judged when its last line arrives: a redirect or
// an error status ends the exchange before any body byte is taken, so a refused response never
// creates or truncates a file.
struct Exchange {
    // Pending lasts until a final head has been judged. Redirect and Status mean that header_cb
    // stopped the transfer on purpose, so curl's return code is an error then and run_get must
    // look at the outcome first. Body is set before on_head runs, so it does not by itself mean
    // that on_head succeeded.
    enum class Outcome { Pending, Redirect, Status, Body };

    Outcome outcome = Outcome::Pending;
    bool responded = false;      ///< a line of a response head has arrived
    bool head_done = false;      ///< the final response head is complete
    std::uint64_t received = 0;  ///< bytes of heads and body that arrived
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point last_data = started;
    long status = 0;
    // Holds the first Location value of the current head; a repeated header does not replace it.
    std::optional<std::string> location;
    std::optional<std::string> content_length;
    // Borrowed from the agent in run_get, which owns the handle.
    CURL* curl = nullptr;
    std::function<std::expected<void, RuntimeError>(std::optional<std::uint64_t>)> on_head;
    std::function<std::expected<void, RuntimeError>(const char*, std::size_t)> on_body;
    std::optional<RuntimeError> failure;  ///< a failure of ours that aborted the transfer

    // curl calls this once per header line. Returning the line's length continues the transfer;
    // returning 0 makes curl abort it. The line is not null-terminated, so it is handled as a view
    // with its length.
    static size_t header_cb(char* data, size_t size, size_t n, void* self) {
        auto* ex = static_cast<Exchange*>(self);
        ex->responded = true;
        ex->received += size * n;
        ex->last_data = std::chrono::steady_clock::now();
        std::string_view line(data, size * n);
        if (line.starts_with("HTTP/")) {
            // A new response head (after a 1xx interim answer): forget the previous one.
            ex->location.reset();
            ex->content_length.reset();
            return line.size();
        }
        // The blank line ends a head. Judging has to wait until here because Location and
        // Content-Length may stand anywhere in the head.
        if (trim(line).empty()) return ex->head_complete() ? line.size() : 0;
        auto colon = line.find(':');
        if (colon == std::string_view::npos) return line.size();
        std::string_view name = line.substr(0, colon);
        // The split is at the first colon, so a value that contains colons itself, such as an
        // absolute URL, stays whole.
        std::string_view value = trim(line.substr(colon + 1));
        if (iequals(name, "location") && !ex->location) ex->location = std::string(value);
        if (iequals(name, "content-length") && !ex->content_length) ex->content_length = std::string(value);
        return line.size();
    }

    // Decides from the status what becomes of the exchange; false makes header_cb abort. For
    // example, 302 with a Location is a redirect, 404 is an error, and 200 goes on to on_head.
    bool head_complete() {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        // An interim answer is followed by another head, so the outcome stays Pending.
        if (status >= 100 && status < 200) return true;
        // Without a Location there is nothing to follow, and such an answer is taken as a body
        // like a 200.
        if (status >= 300 && status <= 398 && location) {
            outcome = Outcome::Redirect;
            return false;
        }
        if (status >= 400) {
            outcome = Outcome::Status;
            return false;
        }
        outcome = Outcome::Body;
        head_done = true;
        std::optional<std::uint64_t> total;
        // A length that does not parse counts as unknown and leaves total empty; it does not fail
        // the request.
        if (content_length) total = parse_content_length(*content_length);
        if (auto ok = on_head(total); !ok) {
            failure = ok.error();
            return false;
        }
        return true;
    }

    // Runs for each body chunk. Any return value other than size * n makes curl stop with a write
    // error, and the real cause is kept in failure for run_get to return.
    static size_t write_cb(char* data, size_t size, size_t n, void* self) {
        auto* ex = static_cast<Exchange*>(self);
        if (ex->outcome != Outcome::Body) return 0;
        ex->received += size * n;
        ex->last_data = std::chrono::steady_clock::now();
        if (auto ok = ex->on_body(data, size * n); !ok) {
            ex->failure = ok.error();
            return 0;
        }
        return size * n;
    }
};

// Lets curl's URL parser apply the Location to the URL just requested. With a base path of
// /a/b.zip, the location c.zip gives /a/c.zip on the same host, while an absolute location
// replaces the base.
std::optional<std::string> resolve_location(const std::string& base, const std::string& location) {
    std::unique_ptr<CURLU, CurlUrlDeleter> u(curl_url());
    if (!u) return std::nullopt;
    if (curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
    // Setting a URL on a handle that already holds one resolves a relative reference against it,
    // so the base has to be set first.
    if (curl_url_set(u.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) return std::nullopt;
    char* out = nullptr;
    if (curl_url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK) return std::nullopt;
    // Takes ownership before the copy, so the curl string is freed even if building the
    // std::string throws.
    std::unique_ptr<char, CurlFree> owned(out);
    return std::string(out);
}

enum class Verb { Download, Fetch };

// Runs one GET with our own redirect loop. `on_head` runs once the final response head has
// arrived; `on_body` for every chunk. Request failures use the verb's prefix; failures while
// the body streams are reported by the callers' own rules through `body_error`.
std::expected<void, RuntimeError> run_get(
    std::string_view url, const TransferSettings& settings, Verb verb,
    const std::function<std::expected<void, RuntimeError>(std::optional<std::uint64_t>)>& on_head,
    const std::function<std::expected<void, RuntimeError>(const char*, std::size_t)>& on_body,
    const std::function<RuntimeError(std::string)>& body_error) {
    std::string_view prefix = verb == Verb::Download ? "download" : "fetch";
    auto request_error = [&](std::string why) {
        return RuntimeError::other(fmt::format("{} {}: {}", prefix, url, why));
    };
    // The mirror is applied once, to the requested URL. Redirect targets are used as the server
    // gave them.
    std::string current = mirrored_url(url);
    for (int redirects = 0;; ++redirects) {
        auto agent = http_agent(settings);
        if (!agent) return std::unexpected(agent.error());
        CURL* c = agent->get();
        // Each round starts with a fresh Exchange, so headers, counters and outcome of a redirect
        // answer cannot leak into the next one. It must outlive curl_easy_perform, which holds a
        // raw pointer to it.
        Exchange ex;
        ex.curl = c;
        ex.on_head = on_head;
        ex.on_body = on_body;
        char errbuf[CURL_ERROR_SIZE] = {0};
        curl_easy_setopt(c, CURLOPT_URL, current.c_str());
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Exchange::header_cb);
        curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Exchange::write_cb);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
        CURLcode rc = curl_easy_perform(c);
        // The checks run from most to least specific. A deliberate abort also gives curl an error
        // code, so looking at rc first would report a redirect or a full disk as a plain curl
        // write error.
        if (ex.failure) return std::unexpected(*ex.failure);
        if (ex.outcome == Exchange::Outcome::Redirect) {
            // redirects counts those already followed: at 4 this is the fifth redirect answer, and
            // it is not followed.
            if (redirects == kMaxRedirects) {
                return std::unexpected(request_error(fmt::format("too many redirects (more than {})", kMaxRedirects)));
            }
            auto next = resolve_location(current, *ex.location);
            if (!next) return std::unexpected(request_error(fmt::format("bad redirect location {}", *ex.location)));
            // Compared with the current URL, not the first one: after a step from http to https, a
            // step back to http is refused too.
            if (!redirect_allowed(current, *next)) {
                return std::unexpected(request_error(fmt::format("redirect from {} to {} refused", current, *next)));
            }
            log::debug(kLogTarget, "following redirect", {log::field("from", current), log::field("to", *next)});
            current = std::move(*next);
            continue;
        }
        if (ex.outcome == Exchange::Outcome::Status) {
            return std::unexpected(request_error(fmt::format("HTTP status {} for {}", ex.status, current)));
        }
        if (rc == CURLE_OK) {
            if (ex.outcome == Exchange::Outcome::Pending) {
                // A response without a head line of its own (HTTP/0.9) never reaches here with
                // curl's defaults; treat it as a failed request.
                return std::unexpected(request_error("no response head"));
            }
            return {};
        }
        // curl may leave the buffer empty for some errors; the generic text for the code is used
        // then.
        std::string why = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc);
        // The same code ends a connection attempt that timed out; curl's own text says which
        // limit was hit until the server has started to answer. After that the text says what
        // happened. curl's stall check counts body bytes only, so a head that trickles in ends
        // the same way as silence would.
        if (rc == CURLE_OPERATION_TIMEDOUT && ex.responded) {
            const auto now = std::chrono::steady_clock::now();
            const auto window = settings.stall_timeout.count();
            const std::string_view part = ex.head_done ? "the body" : "the response head";
            // Example with a 30 s window: the last byte 30 s ago reports silence; the last byte 2
            // s ago with the head still open reports an incomplete head; the last byte 2 s ago
            // with the head complete reports a body that is too slow.
            if (now - ex.last_data >= settings.stall_timeout) {
                why = fmt::format(
                    "the server sent no data for {} s while sending {} ({} bytes had arrived) from "
                    "{}",
                    window, part, ex.received, current);
            } else if (!ex.head_done) {
                const auto waited =
                    std::chrono::duration_cast<std::chrono::seconds>(now - ex.started).count();
                why = fmt::format(
                    "the response head was still incomplete after {} s ({} bytes had arrived) from "
                    "{}",
                    waited, ex.received, current);
            } else {
                why = fmt::format(
                    "the server sent the body too slowly: less than one byte a second over {} s "
                    "({} "
                    "bytes had arrived) from {}",
                    window, ex.received, current);
            }
        }
        // Once the head was accepted the failure belongs to the body, and the caller words it;
        // earlier failures, such as a refused connection, are request errors.
        if (ex.outcome == Exchange::Outcome::Body) return std::unexpected(body_error(why));
        return std::unexpected(request_error(why));
    }
}

}  // namespace

DownloadProgress DownloadProgress::start(std::string label, ProgressReporter reporter, ProgressClock clock) {
    DownloadProgress p;
    p.reporter = std::move(reporter);
    p.label = std::move(label);
    p.clock = std::move(clock);
    // Dating the last event one second back lets the first report pass the 100 ms limit.
    p.last_emit = p.now() - 1s;
    // 255 lies outside 0 to 100, so even a first value of 0 percent counts as a change.
    p.last_percent = 255;
    return p;
}

// A caller can supply its own clock; without one the steady clock is used.
std::chrono::steady_clock::time_point DownloadProgress::now() const {
    return clock ? clock() : std::chrono::steady_clock::now();
}

// Sends an event only if the percentage changed and at least 100 ms have passed since the last
// one. With an unknown or zero total there is no percentage, and the time limit alone decides.
void report_download_progress(DownloadProgress& progress, std::uint64_t done, std::optional<std::uint64_t> total) {
    std::optional<std::uint8_t> percent;
    if (total && *total != 0) {
        // Clamping keeps the result within 0 to 100: 150 of 200 gives 75, and 250 of 200 is
        // clamped to 200 and gives 100.
        std::uint64_t clamped = std::min(done, *total);
        // Written as two steps so a total near 2^64 cannot overflow the product.
        unsigned __int128 wide = static_cast<unsigned __int128>(clamped) * 100 / *total;
        percent = static_cast<std::uint8_t>(wide);
        if (*percent == progress.last_percent) return;
    }
    auto now = progress.now();
    // A supplied clock that steps back gives zero elapsed time, so the event is held back.
    auto elapsed = now > progress.last_emit ? now - progress.last_emit : std::chrono::steady_clock::duration::zero();
    if (elapsed < 100ms) return;
    // Stored only when the event is due. A value dropped by the time limit still differs from
    // last_percent, so a later call with the same percentage can report it.
    if (percent) progress.last_percent = *percent;
    progress.last_emit = now;
    if (progress.reporter) {
        progress.reporter(ProgressEvent{.action = "Downloading", .label = progress.label, .percent = percent, .done = false});
    }
}

// Accepts digits with an optional single leading plus and space around them: " +12 " gives 12,
// while "-1", "12, 12" and an empty value give nothing.
std::optional<std::uint64_t> parse_content_length(std::string_view value) {
    value = trim(value);
    if (!value.empty() && value.front() == '+') value.remove_prefix(1);
    if (value.empty()) return std::nullopt;
    for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    // A number above the 64-bit range fails here and is treated as an unknown length.
    if (ec != std::errc{} || end != value.data() + value.size()) return std::nullopt;
    return n;
}

// Puts the mirror base in place of the scheme and keeps the host as the first path part: a base M/
// and a URL that continues with host/a.zip after its scheme give M/host/a.zip. An unset or empty
// variable, or a URL without "://", leaves the URL unchanged.
std::string mirrored_url(std::string_view url) {
    const char* mirror = std::getenv("VORNEK_MIRROR");
    if (mirror == nullptr || *mirror == '\0') return std::string(url);
    auto sep = url.find("://");
    if (sep == std::string_view::npos) return std::string(url);
    std::string_view rest = url.substr(sep + 3);
    std::string_view base(mirror);
    while (base.ends_with('/')) base.remove_suffix(1);
    return fmt::format("{}/{}", base, rest);
}

bool redirect_allowed(std::string_view from, std::string_view to) {
    std::string_view target = scheme_of(to);
    // A target without a scheme, or with one other than these two, is refused.
    if (!iequals(target, "http") && !iequals(target, "https")) return false;
    // No digest protects most downloads, so a step down from TLS is never taken.
    return !(iequals(scheme_of(from), "https") && iequals(target, "http"));
}

// Opens dest only when run_get reports an accepted head, then streams each chunk to it. A failure
// during the body leaves the bytes written so far at dest.
std::expected<void, RuntimeError> download_to_file(std::string_view url, const fs::path& dest,
                                                   const DownloadObserver& observer,
                                                   const TransferSettings& settings) {
    UniqueFd file;
    std::uint64_t written = 0;
    std::optional<std::uint64_t> total;
    auto on_head = [&](std::optional<std::uint64_t> length) -> std::expected<void, RuntimeError> {
        total = length;
        std::error_code ec;
        if (dest.has_parent_path()) {
            fs::create_directories(dest.parent_path(), ec);
            if (ec) return std::unexpected(RuntimeError::io(ec, fmt::format("create {}", dest.parent_path().string())));
        }
        // A link at dest is never followed: the file written is always the one named.
        const int how = settings.exclusive ? O_EXCL : O_TRUNC;
        file.reset(::open(dest.c_str(), O_WRONLY | O_CREAT | how | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!file)
            return std::unexpected(RuntimeError::io_errno(fmt::format("create {}", dest.string())));
        return {};
    };
    auto on_body = [&](const char* data, std::size_t size) -> std::expected<void, RuntimeError> {
        // write may take fewer bytes than asked for, so the loop goes on with the rest and repeats
        // a call that a signal interrupted.
        while (size > 0) {
            ssize_t n = ::write(file.get(), data, size);
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(RuntimeError::io_errno(fmt::format("write {}", dest.string())));
            }
            data += n;
            size -= static_cast<std::size_t>(n);
            written += static_cast<std::uint64_t>(n);
        }
        // The observer hears of a chunk after it has been written in full, so its count does not
        // run ahead of the file.
        if (observer) observer(written, total);
        return {};
    };
    auto body_error = [&](std::string why) {
        return RuntimeError::io(std::make_error_code(std::errc::io_error),
                                fmt::format("read body of {}: {}", url, why));
    };
    auto result = run_get(url, settings, Verb::Download, on_head, on_body, body_error);
    if (!result) return result;
    if (!file) {
        // An empty body still creates (or truncates) the file; curl calls no write callback
        // for it, but the head was accepted.
        return on_head(total);
    }
    // release gives up ownership first, so the destructor does not close the descriptor again. The
    // result matters because some file systems report a failed write only at close.
    if (::close(file.release()) != 0) {
        return std::unexpected(RuntimeError::io_errno(fmt::format("close {}", dest.string())));
    }
    return {};
}

std::expected<void, RuntimeError> download_to_file(std::string_view url, const fs::path& dest,
                                                   InstallProgress progress) {
    return download_to_file(url, dest, [&](std::uint64_t done, std::optional<std::uint64_t> total) {
        // Set when the first body chunk has been written, so a request that fails before that does
        // not count as a download.
        progress.downloaded = true;
        report_download_progress(progress.progress, done, total);
    });
}

std::expected<void, RuntimeError> download_to_file(std::string_view url, const fs::path& dest,
                                                   DownloadProgress& progress) {
    return download_to_file(url, dest, [&](std::uint64_t done, std::optional<std::uint64_t> total) {
        report_download_progress(progress, done, total);
    });
}

// Collects the body up to kFetchLimit and decodes it once it is complete, so a character split
// between two chunks is put together before decoding.
std::expected<std::string, RuntimeError> fetch_text(std::string_view url, const TransferSettings& settings) {
    std::string body;
    auto on_head = [&](std::optional<std::uint64_t> length) -> std::expected<void, RuntimeError> {
        // The declared length is only a hint from the server: a value above the limit reserves
        // nothing, and on_body enforces the limit on the bytes that really arrive.
        if (length && *length <= kFetchLimit) body.reserve(static_cast<std::size_t>(*length));
        return {};
    };
    auto on_body = [&](const char* data, std::size_t size) -> std::expected<void, RuntimeError> {
        // Checked before the append, so the buffer does not grow past the limit; a body of exactly
        // 10485760 bytes still passes.
        if (body.size() + size > kFetchLimit) {
            return std::unexpected(
                RuntimeError::other(fmt::format("read {}: body exceeds {} bytes", url, kFetchLimit)));
        }
        body.append(data, size);
        return {};
    };
    auto body_error = [&](std::string why) { return RuntimeError::other(fmt::format("read {}: {}", url, why)); };
    auto result = run_get(url, settings, Verb::Fetch, on_head, on_body, body_error);
    if (!result) return std::unexpected(result.error());
    return core::decode_utf8_lossy(body);
}

}  // namespace vornek::runtime
