/*
 * Exercises the runtime's HTTP download, text fetch, progress reporting and mirror rewriting,
 * mostly against loopback servers started inside each test. Well-formed responses come from a
 * route-based server, while broken, slow or oddly framed ones are scripted byte by byte as raw
 * steps. Results are judged by the file left in a temporary directory, by the error's kind and
 * message, and by recorded observer calls or progress events. The throttle rule runs on a clock
 * the test moves by hand, so it needs no network and no waiting. Tests that reach loopback servers
 * depend on the mirror variable being cleared before they run.
 */
#include "vornek/runtime/download.hpp"
#include "vornek/testing/http_server.hpp"
#include "vornek/testing/scoped_env.hpp"
#include "vornek/testing/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vr = vornek::runtime;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vornek::testing::HttpServer;
using vornek::testing::RawHttpServer;
using vornek::testing::RawStep;
using vornek::testing::read_file;
using vornek::testing::TempDir;
using vornek::testing::write_file;

namespace {

// These tests talk to their own loopback servers; a mirror set for the whole run (as CI may do)
// must not redirect them.
const bool kMirrorCleared = [] {
    ::unsetenv("VORNEK_MIRROR");
    // The constant exists for its initialiser, which runs during static initialisation and so
    // before main starts the tests.
    return true;
}();

// Keeps each (bytes done, total) pair in order of arrival. The returned observer captures this
// object by address, so the object must stay in place and outlive the download that uses it.
struct Observed {
    std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> calls;
    vr::DownloadObserver observer() {
        return [this](std::uint64_t done, std::optional<std::uint64_t> total) { calls.emplace_back(done, total); };
    }
};

// Each header passed in must carry its own CRLF, because the format adds just the one that makes
// the blank line ending the head. With empty headers the result ends in "close\r\n\r\n", which is
// still a complete head, and the body can be appended directly.
std::string raw_head(std::string_view status, std::string_view headers) {
    return fmt::format("HTTP/1.1 {}\r\nConnection: close\r\n{}\r\n", status, headers);
}

TEST(ContentLength, HeaderValues) {
    struct Case {
        std::string value;
        std::optional<std::uint64_t> expected;
    };
    // One leading plus and surrounding spaces are accepted, but a sign alone or trailing letters
    // void the whole value instead of yielding a prefix: "12a" gives none, not 12. The last two
    // rows sit on either side of the 64-bit limit: the largest value passes and one more gives
    // none rather than wrapping to 0.
    const std::vector<Case> cases = {
        {"2048", 2048}, {"+2048", 2048}, {" 17 ", 17}, {"0", 0}, {"-1", std::nullopt}, {"abc", std::nullopt},
        {"", std::nullopt}, {"+", std::nullopt}, {"12a", std::nullopt}, {std::string(20, '9'), std::nullopt},
        {"18446744073709551615", 18446744073709551615ull}, {"18446744073709551616", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(vr::parse_content_length(c.value), c.expected) << c.value;
}

TEST(Download, TotalFromContentLengthAsTheServerSentIt) {
    TempDir tmp;
    // "+2048" is an unusual but valid total; a server without any length gives none.
    struct Case {
        std::string headers;
        std::optional<std::uint64_t> total;
    };
    const std::string body(2048, 'b');
    for (const auto& c : std::vector<Case>{{"Content-Length: +2048\r\n", 2048}, {"", std::nullopt}}) {
        // Head and body go out as one step. In the case without a length, the closing of the
        // connection is what marks the end of the body.
        RawHttpServer server({{raw_head("200 OK", c.headers) + body}});
        Observed seen;
        auto ok = vr::download_to_file(server.url("/f"), tmp / "f", seen.observer());
        ASSERT_TRUE(ok) << ok.error().message();
        EXPECT_EQ(read_file(tmp / "f"), body);
        ASSERT_FALSE(seen.calls.empty());
        // How the body is split into chunks is not fixed, so just the last running count is
        // compared. The total, in contrast, must be the same in every call.
        EXPECT_EQ(seen.calls.back().first, 2048u);
        for (const auto& call : seen.calls) EXPECT_EQ(call.second, c.total) << c.headers;
    }
}

TEST(Download, BodyStreamsToFileCreatingParents) {
    TempDir tmp;
    HttpServer server;
    std::string body;
    // Since 7 is odd, i * 7 runs through all 256 byte values before repeating. NUL, CR, LF and
    // high bytes are therefore in the body, and any text handling on the way to the file would
    // show up as a difference.
    for (int i = 0; i < 100000; ++i) body += static_cast<char>(i * 7);
    server.serve_bytes("/a.bin", body);
    server.serve_chunked("/chunked", body, 1000);
    Observed seen;
    // Neither x nor x/y exists yet, so the download has to create both levels before it can open
    // the file.
    ASSERT_TRUE(vr::download_to_file(server.url("/a.bin"), tmp / "x/y/a.bin", seen.observer()));
    EXPECT_EQ(read_file(tmp / "x/y/a.bin"), body);
    EXPECT_EQ(seen.calls.back(), std::make_pair(std::uint64_t{100000}, std::optional<std::uint64_t>{100000}));

    // A chunked body has no total; an existing file is truncated first.
    write_file(tmp / "c", std::string(300000, 'z'));
    Observed chunked;
    ASSERT_TRUE(vr::download_to_file(server.url("/chunked"), tmp / "c", chunked.observer()));
    // The old file is 200000 bytes longer than the new body, so writing over it without truncating
    // would leave a tail of z characters and fail here.
    EXPECT_EQ(read_file(tmp / "c"), body);
    for (const auto& call : chunked.calls) EXPECT_FALSE(call.second.has_value());
}

TEST(Download, RedirectChains) {
    TempDir tmp;
    HttpServer server;
    server.serve_bytes("/final", "payload");
    // Builds a chain in which /rN needs N redirects to reach /final: /r3 leads to /r2, then /r1,
    // then /final. Odd steps use an absolute location with 301, even ones a relative location with
    // 307, so a long chain mixes both forms.
    for (int i = 1; i <= 5; ++i) {
        std::string next = i == 1 ? "/final" : fmt::format("/r{}", i - 1);
        // Alternate absolute and relative locations and several redirect codes.
        std::string location = i % 2 ? server.url(next) : next;
        server.redirect(fmt::format("/r{}", i), location, i % 2 ? 301 : 307);
    }
    server.redirect("/nolocation", "", 302);

    // Four redirects are the most that is followed; the same chain entered one step earlier, at
    // /r5, must fail and leave no file.
    ASSERT_TRUE(vr::download_to_file(server.url("/r4"), tmp / "four"));
    EXPECT_EQ(read_file(tmp / "four"), "payload");

    auto five = vr::download_to_file(server.url("/r5"), tmp / "five");
    ASSERT_FALSE(five);
    EXPECT_EQ(five.error().kind, vr::RuntimeError::Kind::Other);
    // The message leads with the URL the caller passed, not with the hop at which the chain was
    // given up.
    EXPECT_TRUE(five.error().message().starts_with("download " + server.url("/r5") + ": ")) << five.error().message();
    EXPECT_NE(five.error().message().find("redirect"), std::string::npos);
    EXPECT_FALSE(fs::exists(tmp / "five"));

    // A redirect status without a Location is the final response.
    ASSERT_TRUE(vr::download_to_file(server.url("/nolocation"), tmp / "nl"));
    // This is the body the test server sends along with its redirect status, saved like that of
    // any other final response.
    EXPECT_EQ(read_file(tmp / "nl"), "moved");
}

TEST(Download, RedirectSchemes) {
    struct Case {
        std::string from;
        std::string to;
        bool allowed;
    };
    // Staying on http or https and moving up from http to https are allowed. Going from https down
    // to http is refused, and so is any target that is neither. The mixed-case row shows that
    // schemes are compared without regard to case; an exact comparison would miss that downgrade.
    const std::vector<Case> cases = {
        {"https://a/x", "https://b/y", true}, {"http://a/x", "https://b/y", true}, {"http://a/x", "http://b/y", true},
        {"https://a/x", "http://b/y", false}, {"HTTPS://a/x", "Http://b/y", false}, {"http://a/x", "ftp://b/y", false},
        {"https://a/x", "file:///etc/passwd", false},
    };
    for (const auto& c : cases) EXPECT_EQ(vr::redirect_allowed(c.from, c.to), c.allowed) << c.from << " -> " << c.to;

    // The loop itself refuses a target scheme it may not follow.
    TempDir tmp;
    HttpServer server;
    server.redirect("/to-file", "file:///etc/hostname", 302);
    auto refused = vr::download_to_file(server.url("/to-file"), tmp / "f");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("refused"), std::string::npos) << refused.error().message();
    EXPECT_FALSE(fs::exists(tmp / "f"));
}

TEST(Download, ErrorStatusLeavesNoFileAndKeepsAnOldOne) {
    TempDir tmp;
    HttpServer server;
    auto missing = vr::download_to_file(server.url("/nope"), tmp / "new");
    ASSERT_FALSE(missing);
    // The URL appears twice, once from the general "download" prefix and once from the status
    // text; the repeated {0} fills both places.
    EXPECT_EQ(missing.error().message(),
              fmt::format("download {0}: HTTP status 404 for {0}", server.url("/nope")));
    EXPECT_FALSE(fs::exists(tmp / "new"));
    // The existing content can survive a 404 just when the status is checked before the target is
    // opened for truncation. Reordering those steps would break this check.
    write_file(tmp / "old", "keep");
    EXPECT_FALSE(vr::download_to_file(server.url("/nope"), tmp / "old"));
    EXPECT_EQ(read_file(tmp / "old"), "keep");
}

TEST(Download, ConnectionFailures) {
    TempDir tmp;
    int port = 0;
    {
        // Takes a free port and gives it up at the end of the scope, so the next connection finds
        // nobody listening there.
        HttpServer gone;
        port = gone.port();
    }
    auto refused = vr::download_to_file(fmt::format("http://127.0.0.1:{}/x", port), tmp / "r");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, vr::RuntimeError::Kind::Other);
    EXPECT_TRUE(refused.error().message().starts_with(fmt::format("download http://127.0.0.1:{}/x: ", port)));

    // The server promises 1000 bytes, sends 500 and closes: an input/output error, and the
    // partial file stays.
    RawHttpServer early({{raw_head("200 OK", "Content-Length: 1000\r\n") + std::string(500, 'p')}});
    auto cut = vr::download_to_file(early.url("/e"), tmp / "e");
    ASSERT_FALSE(cut);
    // A transfer cut off in the body is reported as Io, unlike the failed connection above, which
    // is Other. Callers can tell the two apart by kind.
    EXPECT_EQ(cut.error().kind, vr::RuntimeError::Kind::Io);
    EXPECT_EQ(fs::file_size(tmp / "e"), 500u);
}

TEST(Download, StalledTransferIsAbortedNamingTheUrl) {
    TempDir tmp;
    // Four of the promised 100000 bytes arrive and the connection then stays open. No close ends
    // the transfer, so the stall timeout has to.
    RawHttpServer stalled({{raw_head("200 OK", "Content-Length: 100000\r\n") + "some"}}, /*hold_open=*/true);
    auto start = std::chrono::steady_clock::now();
    auto result = vr::download_to_file(stalled.url("/slow"), tmp / "s", {}, vr::TransferSettings{.stall_timeout = 1s});
    ASSERT_FALSE(result);
    // A loose upper bound for slow machines: it shows that the 1 s setting took effect without
    // testing its exact timing.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    EXPECT_NE(result.error().message().find(stalled.url("/slow")), std::string::npos)
        << result.error().message();
    EXPECT_NE(
        result.error().message().find("the server sent no data for 1 s while sending the body"),
        std::string::npos)
        << result.error().message();

    // A server that trickles its response head, a few bytes at a time, and then goes quiet:
    // the message says what came, not that nothing did.
    std::vector<vornek::testing::RawStep> trickle{{"HTTP/1.1 200 OK\r\n", 300ms}};
    // Each 300 ms pause is well below the 1 s limit, but the nine steps take about 2.7 s together
    // and the blank line that ends the head is never sent.
    for (int i = 0; i < 8; ++i) trickle.push_back({"X-Slow: yes\r\n", 300ms});
    RawHttpServer slow_head(trickle, /*hold_open=*/true);
    auto slow = vr::download_to_file(slow_head.url("/t"), tmp / "t", {},
                                     vr::TransferSettings{.stall_timeout = 1s});
    ASSERT_FALSE(slow);
    const std::string slow_text = slow.error().message();
    EXPECT_NE(slow_text.find("the response head was still incomplete after "), std::string::npos)
        << slow_text;
    EXPECT_EQ(slow_text.find("no data"), std::string::npos) << slow_text;

    // A server that never answers the request is given up on as well. Before any answer the
    // timeout may as well be the connection's own, so curl's text is kept, with the URL.
    RawHttpServer silent({}, /*hold_open=*/true);
    auto head = vr::download_to_file(silent.url("/h"), tmp / "h", {}, vr::TransferSettings{.stall_timeout = 1s});
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().kind, vr::RuntimeError::Kind::Other);
    EXPECT_TRUE(head.error().message().starts_with("download " + silent.url("/h") + ": ")) << head.error().message();
    EXPECT_EQ(head.error().message().find("no data received"), std::string::npos) << head.error().message();
    EXPECT_FALSE(fs::exists(tmp / "h"));
}

TEST(Download, EmptyBodyTruncatesWithoutReport) {
    TempDir tmp;
    HttpServer server;
    server.serve_bytes("/empty", "");
    write_file(tmp / "e", "old content");
    std::vector<vr::ProgressEvent> events;
    auto progress = vr::DownloadProgress::start("PHP 8.5.5", [&](const vr::ProgressEvent& e) { events.push_back(e); });
    bool downloaded = false;
    // With no body bytes there is no chunk to report, so the flag stays false and no event is
    // emitted, yet the old content must still be gone.
    ASSERT_TRUE(vr::download_to_file(server.url("/empty"), tmp / "e", vr::InstallProgress{downloaded, progress}));
    EXPECT_EQ(fs::file_size(tmp / "e"), 0u);
    EXPECT_TRUE(events.empty());
    EXPECT_FALSE(downloaded);
}

TEST(Download, ProgressFormsReportAndSetTheFlag) {
    TempDir tmp;
    HttpServer server;
    server.serve_bytes("/big", std::string(3 << 20, 'x'));
    server.serve_chunked("/chunked", std::string(1 << 20, 'y'), 16384);
    std::vector<vr::ProgressEvent> events;
    auto progress = vr::DownloadProgress::start("MariaDB 11.8.8", [&](const vr::ProgressEvent& e) { events.push_back(e); });
    bool downloaded = false;
    ASSERT_TRUE(vr::download_to_file(server.url("/big"), tmp / "big", vr::InstallProgress{downloaded, progress}));
    EXPECT_TRUE(downloaded);
    ASSERT_FALSE(events.empty());
    // A loopback transfer ends within 100 ms of its first chunk: only the first report goes out.
    EXPECT_EQ(events.front().action, "Downloading");
    EXPECT_EQ(events.front().label, "MariaDB 11.8.8");
    EXPECT_FALSE(events.front().done);
    EXPECT_TRUE(events.front().percent.has_value());

    events.clear();
    // A new reporter starts with fresh throttle state, so its first chunk is reported however soon
    // it follows the previous download. This call also covers the form that takes the reporter
    // without a flag.
    auto chunked = vr::DownloadProgress::start("WordPress 6.8", [&](const vr::ProgressEvent& e) { events.push_back(e); });
    ASSERT_TRUE(vr::download_to_file(server.url("/chunked"), tmp / "c", chunked));
    ASSERT_FALSE(events.empty());
    for (const auto& e : events) EXPECT_FALSE(e.percent.has_value());
}

TEST(ReportDownloadProgress, ThrottleRuleOnAnInjectedClock) {
    struct Step {
        int at_ms;  // clock reading, relative to the reporter's start
        std::uint64_t done;
        std::optional<std::uint64_t> total;
        // In the table, std::nullopt leaves the outer optional empty, while P{} fills it with an
        // empty inner one, meaning an event without a percent.
        std::optional<std::optional<int>> report;  // none: no report; else the percent (or none)
    };
    struct Case {
        std::string title;
        std::vector<Step> steps;
    };
    using P = std::optional<int>;
    // With a known total, a report needs both a changed percent and 100 ms since the last one: 10
    // % again at 500 ms is held back, 11 % at 900 ms goes out. Without a total just the spacing
    // counts. In the huge case, done times 100 would not fit in 64 bits, and the result is rounded
    // down from just under 50 to 49.
    const std::vector<Case> cases = {
        {"first chunk always reports", {{0, 10, 100, P{10}}}},
        {"same percent is held back however late", {{0, 10, 100, P{10}}, {500, 10, 100, std::nullopt}, {900, 11, 100, P{11}}}},
        {"within 100 ms nothing goes out", {{0, 1, 100, P{1}}, {50, 50, 100, std::nullopt}, {99, 99, 100, std::nullopt}}},
        {"held-back percent goes out later", {{0, 1, 100, P{1}}, {50, 50, 100, std::nullopt}, {150, 50, 100, P{50}}}},
        {"no total: no percent, spaced 100 ms", {{0, 1, std::nullopt, P{}}, {60, 2, std::nullopt, std::nullopt}, {100, 3, std::nullopt, P{}}}},
        {"zero total counts as unknown", {{0, 5, 0, P{}}}},
        {"done beyond total is 100", {{0, 500, 100, P{100}}}},
        {"huge totals do not overflow", {{0, 18446744073709551615ull / 2, 18446744073709551615ull, P{49}}}},
        {"clock reading before last report counts as 0", {{0, 1, 100, P{1}}, {-500, 60, 100, std::nullopt}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        // Starting an hour past the epoch keeps both the reading one second before the start and
        // the -500 ms step after the clock's zero point.
        auto origin = std::chrono::steady_clock::time_point{} + 1h;
        auto now = origin;
        std::vector<vr::ProgressEvent> events;
        auto progress = vr::DownloadProgress::start("L", [&](const vr::ProgressEvent& e) { events.push_back(e); },
                                                    [&] { return now; });
        // No real percent can equal 255, and the last report is set one second before the start,
        // so the first call passes both throttle conditions even at 0 ms.
        EXPECT_EQ(progress.last_percent, 255);
        EXPECT_EQ(progress.last_emit, origin - 1s);
        for (const auto& step : c.steps) {
            // The reporter's clock reads this variable by reference, so assigning it moves time
            // without sleeping.
            now = origin + std::chrono::milliseconds(step.at_ms);
            std::size_t before = events.size();
            vr::report_download_progress(progress, step.done, step.total);
            if (!step.report) {
                EXPECT_EQ(events.size(), before) << "at " << step.at_ms;
                continue;
            }
            // Must stop the test on failure, since events.back() below needs at least one event.
            ASSERT_EQ(events.size(), before + 1) << "at " << step.at_ms;
            const auto& e = events.back();
            EXPECT_EQ(e.action, "Downloading");
            EXPECT_EQ(e.label, "L");
            EXPECT_FALSE(e.done);
            if (*step.report) {
                EXPECT_EQ(e.percent, static_cast<std::uint8_t>(**step.report));
            } else {
                EXPECT_FALSE(e.percent.has_value());
            }
        }
    }
}

TEST(FetchText, LimitReplacementAndErrors) {
    HttpServer server;
    const std::size_t limit = 10 * 1024 * 1024;
    server.serve_bytes("/limit", std::string(limit, 'a'), "text/plain");
    server.serve_bytes("/over", std::string(limit + 1, 'a'), "text/plain");
    // A chunked response declares no length, so here the limit can be enforced just by counting
    // the bytes that arrive.
    server.serve_chunked("/over-chunked", std::string(limit + 1, 'a'), 65536);
    server.serve_bytes("/bad-utf8", "ok \xff\xfe and \xc3\xa9", "text/plain");

    auto full = vr::fetch_text(server.url("/limit"));
    ASSERT_TRUE(full) << full.error().message();
    EXPECT_EQ(full->size(), limit);
    for (const char* path : {"/over", "/over-chunked"}) {
        auto over = vr::fetch_text(server.url(path));
        ASSERT_FALSE(over) << path;
        EXPECT_TRUE(over.error().message().starts_with("read " + server.url(path) + ": ")) << over.error().message();
    }
    // Each of the two invalid bytes becomes its own U+FFFD, while the valid two-byte character
    // after them is kept.
    EXPECT_EQ(vr::fetch_text(server.url("/bad-utf8")).value(), "ok \xEF\xBF\xBD\xEF\xBF\xBD and \xc3\xa9");
    auto missing = vr::fetch_text(server.url("/nope"));
    ASSERT_FALSE(missing);
    // A bad status is reported with "fetch", whereas a body over the limit is reported with
    // "read".
    EXPECT_TRUE(missing.error().message().starts_with("fetch " + server.url("/nope") + ": "));
    EXPECT_NE(missing.error().message().find("404"), std::string::npos);
}

TEST(Mirror, UpstreamRequestsGoToTheMirror) {
    EXPECT_EQ(vr::mirrored_url("https://nginx.org/download/x.zip"), "https://nginx.org/download/x.zip");
    vornek::testing::MirrorServer mirror;
    vornek::testing::ScopedEnv env;
    // The added slash checks that joining does not double it. The scheme is dropped and the host
    // becomes the first path segment, as in "/github.com/axllent/...".
    env.set("VORNEK_MIRROR", mirror.mirror_url() + "/");
    EXPECT_EQ(vr::mirrored_url("https://github.com/axllent/mailpit/releases/a.tgz"),
              mirror.mirror_url() + "/github.com/axllent/mailpit/releases/a.tgz");
    mirror.add("https://example.org/files/a.txt", "mirrored");
    EXPECT_EQ(vr::fetch_text("https://example.org/files/a.txt").value(), "mirrored");
    // The mirror counts requests under the upstream URL; a count of one shows that the text was
    // served from there.
    EXPECT_EQ(mirror.requests_for("https://example.org/files/a.txt"), 1u);
    auto failed = vr::fetch_text("https://example.org/missing");
    ASSERT_FALSE(failed);
    // Messages name the URL the caller asked for.
    EXPECT_TRUE(failed.error().message().starts_with("fetch https://example.org/missing: "));
}

}  // namespace
