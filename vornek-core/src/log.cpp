#include "vornek/core/log.hpp"
#include "vornek/core/text.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>

#include "vornek/core/logging.hpp"

namespace vornek::log {

namespace fs = std::filesystem;
using std::chrono::system_clock;

namespace {

// The installed sink. It is set once and never freed, so a raising thread that has loaded the
// pointer can always use it.
std::atomic<Sink*> g_sink{nullptr};

// The spans active on this thread, each already rendered as "name{field=value ...}".
thread_local std::vector<std::string> t_spans;

std::string_view level_column(Level level) {
    switch (level) {
        case Level::Error:
            return "ERROR";
        case Level::Warn:
            return " WARN";
        case Level::Info:
            return " INFO";
        case Level::Debug:
            return "DEBUG";
        case Level::Trace:
            return "TRACE";
    }
    return "  ???";
}

std::optional<std::optional<Level>> parse_level(std::string_view text) {
    std::string lower(text);
    std::ranges::transform(lower, lower.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "off") return std::optional<Level>{};
    if (lower == "error") return Level::Error;
    if (lower == "warn") return Level::Warn;
    if (lower == "info") return Level::Info;
    if (lower == "debug") return Level::Debug;
    if (lower == "trace") return Level::Trace;
    return std::nullopt;
}

bool valid_target(std::string_view target) {
    if (target.empty()) return false;
    return std::ranges::all_of(target, [](unsigned char c) {
        return std::isalnum(c) || c == '_' || c == ':' || c == '-' || c == '.';
    });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool target_matches(std::string_view directive, std::string_view target) {
    if (directive.empty()) return true;
    if (!target.starts_with(directive)) return false;
    return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

std::int64_t day_number(system_clock::time_point t) {
    return std::chrono::floor<std::chrono::days>(t).time_since_epoch().count();
}

// Calendar arithmetic of our own: gmtime_r takes the C library's time-zone lock on every call,
// which every raising thread would contend for.
std::string timestamp(system_clock::time_point t) {
    const auto day = std::chrono::floor<std::chrono::days>(t);
    const std::chrono::year_month_day ymd{day};
    const std::chrono::hh_mm_ss hms{std::chrono::floor<std::chrono::microseconds>(t - day)};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                       hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                       hms.subseconds().count());
}

void append_escaped(std::string& out, std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        const std::size_t len = core::utf8_sequence_length(text, i);
        if (len == 0) {
            // A byte outside well-formed UTF-8 reaches a terminal as itself, and a raw C1 byte
            // (0x9B is CSI) starts an escape sequence there, so none is written raw.
            out += fmt::format("\\x{:02x}", c);
            ++i;
        } else if (c == '\n') {
            out += "\\n";
            ++i;
        } else if (c == '\r') {
            out += "\\r";
            ++i;
        } else if ((c < 0x20 && c != '\t') || c == 0x7F) {
            out += fmt::format("\\x{:02x}", c);
            ++i;
        } else if (len == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            // U+0080..U+009F (C1 controls, CSI among them) start escape sequences in many
            // terminals just as ESC does.
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
            i += 2;
        } else {
            out.append(text.substr(i, len));
            i += len;
        }
    }
}

std::string render_fields(std::initializer_list<Field> fields) {
    std::string out;
    for (const auto& f : fields) {
        out += ' ';
        append_escaped(out, f.name);
        out += '=';
        append_escaped(out, f.value);
    }
    return out;
}

std::error_code last_error() {
    return std::error_code(errno, std::generic_category());
}

}  // namespace

std::string escape_control(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_escaped(out, text);
    return out;
}

std::string log_file_name(system_clock::time_point t) {
    const std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(t)};
    return fmt::format("vornek.log.{:04}-{:02}-{:02}", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

// ---------------------------------------------------------------------------------------------
// Filter

Filter Filter::info() {
    Filter f;
    f.directives_.push_back(Directive{"", Level::Info});
    return f;
}

std::optional<Filter> Filter::parse(std::string_view text) {
    Filter f;
    while (true) {
        const auto comma = text.find(',');
        const std::string_view item = trim(text.substr(0, comma));
        if (!item.empty()) {
            const auto eq = item.find('=');
            if (eq == std::string_view::npos) {
                if (auto level = parse_level(item)) {
                    f.directives_.push_back(Directive{"", *level});
                } else if (valid_target(item)) {
                    // A bare target lets every level of it through, as the usual syntax has it.
                    f.directives_.push_back(Directive{std::string(item), Level::Trace});
                } else {
                    return std::nullopt;
                }
            } else {
                const std::string_view target = trim(item.substr(0, eq));
                auto level = parse_level(trim(item.substr(eq + 1)));
                if (!valid_target(target) || !level) return std::nullopt;
                f.directives_.push_back(Directive{std::string(target), *level});
            }
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    // A list of no directives would silence everything; it counts as unusable instead.
    if (f.directives_.empty()) return std::nullopt;
    return f;
}

Filter Filter::from_env() {
    const char* value = std::getenv("VORNEK_LOG");
    if (value == nullptr) return info();
    auto parsed = parse(value);
    return parsed ? std::move(*parsed) : info();
}

bool Filter::enabled(Level level, std::string_view target) const {
    const Directive* best = nullptr;
    for (const auto& d : directives_) {
        if (!target_matches(d.target, target)) continue;
        // The longest matching target decides; among equals the later directive wins.
        if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
    }
    return best != nullptr && best->level && level <= *best->level;
}

// ---------------------------------------------------------------------------------------------
// Sink

struct Sink::State {
    struct Entry {
        std::string line;
        std::int64_t day;
    };

    Filter filter;
    Clock clock;
    std::size_t capacity = 0;
    fs::path dir;

    std::mutex mu;
    std::condition_variable work;
    std::condition_variable done;
    std::deque<Entry> queue;
    bool stopping = false;
    bool finished = false;
    std::uint64_t enqueued = 0;
    std::uint64_t completed = 0;
    int flush_waiters = 0;
    static constexpr std::size_t kBatch = 1024;
    static constexpr std::chrono::milliseconds kGather{5};
    std::atomic<bool> accepting{true};
    std::atomic<std::size_t> dropped{0};

    // Used only by the writer thread (and by open before the thread starts).
    int fd = -1;
    std::int64_t fd_day = std::numeric_limits<std::int64_t>::min();

    ~State() {
        if (fd >= 0) ::close(fd);
    }

    system_clock::time_point now() const { return clock ? clock() : system_clock::now(); }

    /// Opens the file of the given day, closing the previous one; returns the error on failure.
    std::error_code open_day(std::int64_t day) {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
        fd_day = day;
        const system_clock::time_point t{std::chrono::days(day)};
        const fs::path file = dir / log_file_name(t);
        fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        return fd < 0 ? last_error() : std::error_code{};
    }

    void write_out(const std::string& text, std::size_t lines) {
        std::string_view rest = text;
        while (!rest.empty()) {
            const ssize_t put = ::write(fd, rest.data(), rest.size());
            if (put < 0) {
                if (errno == EINTR) continue;
                // A full disk or a vanished file: drop these lines and reopen for the next ones.
                dropped += lines;
                ::close(fd);
                fd = -1;
                return;
            }
            rest.remove_prefix(static_cast<std::size_t>(put));
        }
    }

    /// Writes one batch; lines follow the newest day seen, so a late line never reopens an
    /// earlier day's file. A day whose file will not open drops its lines and is tried again
    /// with the next batch.
    void write_batch(std::deque<Entry>& batch) {
        std::string pending;
        std::size_t pending_lines = 0;
        bool failed_this_batch = false;
        for (auto& entry : batch) {
            const std::int64_t day = std::max(entry.day, fd_day);
            if (fd < 0 || day != fd_day) {
                if (!pending.empty() && fd >= 0) write_out(pending, pending_lines);
                pending.clear();
                pending_lines = 0;
                if (fd < 0 && day == fd_day && failed_this_batch) {
                    ++dropped;
                    continue;
                }
                if (open_day(day)) {
                    failed_this_batch = true;
                    ++dropped;
                    continue;
                }
            }
            pending += entry.line;
            ++pending_lines;
        }
        if (!pending.empty() && fd >= 0) write_out(pending, pending_lines);
    }

    void run() {
        std::unique_lock lock(mu);
        while (true) {
            work.wait(lock, [&] { return stopping || !queue.empty(); });
            if (queue.empty() && stopping) break;
            // Gather a batch for a moment instead of waking for every line: a wake-up per line
            // would cost each raising thread a system call.
            work.wait_for(lock, kGather,
                          [&] { return stopping || flush_waiters > 0 || queue.size() >= kBatch; });
            std::deque<Entry> batch;
            batch.swap(queue);
            lock.unlock();
            write_batch(batch);
            lock.lock();
            completed += batch.size();
            done.notify_all();
        }
        finished = true;
        done.notify_all();
    }
};

Sink::Sink(std::shared_ptr<State> state) : state_(std::move(state)) {}

std::expected<std::unique_ptr<Sink>, core::ConfigError> Sink::open(const fs::path& dir,
                                                                   SinkOptions options) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(core::ConfigError::from_io(ec, dir.string()));

    auto state = std::make_shared<State>();
    state->filter = std::move(options.filter);
    state->clock = std::move(options.clock);
    state->capacity = options.queue_capacity;
    state->dir = dir;
    if (auto err = state->open_day(day_number(state->now()))) {
        return std::unexpected(
            core::ConfigError::from_io(err, (dir / log_file_name(state->now())).string()));
    }
    std::thread([state] { state->run(); }).detach();
    return std::unique_ptr<Sink>(new Sink(std::move(state)));
}

Sink::~Sink() {
    shutdown();
}

bool Sink::enabled(Level level, std::string_view target) const {
    return state_->accepting.load(std::memory_order_relaxed) &&
           state_->filter.enabled(level, target);
}

void Sink::event(Level level, std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields) {
    if (!enabled(level, target)) return;
    const auto t = state_->now();
    std::string line = timestamp(t);
    line += ' ';
    line += level_column(level);
    line += ' ';
    for (std::size_t i = 0; i < t_spans.size(); ++i) {
        line += t_spans[i];
        line += (i + 1 == t_spans.size()) ? ": " : ":";
    }
    append_escaped(line, target);
    line += ": ";
    append_escaped(line, message);
    line += render_fields(fields);
    line += '\n';

    std::lock_guard lock(state_->mu);
    if (state_->stopping || state_->queue.size() >= state_->capacity) {
        ++state_->dropped;
        return;
    }
    // The writer sleeps unbounded only on an empty queue and otherwise gathers up to a batch, so
    // only the first line and a full batch need to wake it.
    const bool was_empty = state_->queue.empty();
    state_->queue.push_back(State::Entry{std::move(line), day_number(t)});
    ++state_->enqueued;
    if (was_empty || state_->queue.size() == State::kBatch) state_->work.notify_one();
}

void Sink::flush() {
    std::unique_lock lock(state_->mu);
    const auto target = state_->enqueued;
    ++state_->flush_waiters;
    state_->work.notify_one();
    state_->done.wait(lock, [&] { return state_->completed >= target || state_->finished; });
    --state_->flush_waiters;
}

void Sink::shutdown(std::chrono::milliseconds wait) {
    state_->accepting = false;
    std::unique_lock lock(state_->mu);
    state_->stopping = true;
    state_->work.notify_one();
    // The writer thread owns a share of the state, so if it cannot finish in time it simply
    // goes on alone; nothing it uses is freed under it.
    state_->done.wait_for(lock, wait, [&] { return state_->finished; });
}

std::size_t Sink::dropped() const {
    return state_->dropped.load();
}

LogGuard& LogGuard::operator=(LogGuard&& other) noexcept {
    if (this != &other) {
        if (sink_ != nullptr) sink_->shutdown();
        sink_ = std::exchange(other.sink_, nullptr);
    }
    return *this;
}

LogGuard::~LogGuard() {
    if (sink_ != nullptr) sink_->shutdown();
}

std::expected<LogGuard, core::ConfigError> init_logging(const fs::path& logs_dir,
                                                        SinkOptions options) {
    auto sink = Sink::open(logs_dir, std::move(options));
    if (!sink) return std::unexpected(sink.error());
    Sink* expected = nullptr;
    if (!g_sink.compare_exchange_strong(expected, sink->get())) {
        // Another sink is installed for good; this one is discarded without complaint.
        return LogGuard{};
    }
    return LogGuard{sink->release()};
}

std::expected<LogGuard, core::ConfigError> init_logging(const fs::path& logs_dir) {
    SinkOptions options;
    options.filter = Filter::from_env();
    return init_logging(logs_dir, std::move(options));
}

// ---------------------------------------------------------------------------------------------
// The API of log.hpp

bool enabled(Level level, std::string_view target) {
    Sink* sink = g_sink.load(std::memory_order_acquire);
    return sink != nullptr && sink->enabled(level, target);
}

void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
    if (Sink* sink = g_sink.load(std::memory_order_acquire))
        sink->event(level, target, message, fields);
}

Span::Span(std::string_view name, std::initializer_list<Field> fields) {
    std::string text;
    append_escaped(text, name);
    if (fields.size() != 0) {
        text += '{';
        text += render_fields(fields).substr(1);
        text += '}';
    }
    t_spans.push_back(std::move(text));
}

Span::~Span() {
    if (!t_spans.empty()) t_spans.pop_back();
}

}  // namespace vornek::log
