// vornek-ui-host: serves the window's page to a browser for the page tests.
//
//   vornek-ui-host [--port N] [--data DIR]
//
// The first line of output is the URL to open. The page's files are the ones the window embeds
// from ui/ at build time, sent with the window's content policy as a header. A test's init
// script gives the page the same window.vornek the window's bridge gives it:
//
//   POST /invoke  {"cmd": name, "args": {...}}  ->  {"ok": value} or {"err": value}
//   GET  /events  Server-Sent Events, one "data:" line per progress report
//
// The cheap commands (list_sites and the blueprint commands) run for real, through
// dispatch_command, on the engine state of a temporary data folder. Every other command is
// answered from a script the test sets, after its arguments were read by the real argument
// readers in the command table's order, so a missing or ill-typed argument gets the real
// invalid-args text. Nothing here opens a URL, a folder or a terminal.
//
// The control endpoints a test drives:
//
//   POST /control/script   {"cmd", "ok"|"err", "once"?, "hold"?}   sets the next answer(s)
//   POST /control/release  {"cmd"}                                 lets held calls answer
//   POST /control/progress {"action","label","percent","done"}     emits one progress report
//   POST /control/site     {"name","domain",...,"status","wpVersion"}  stores a site
//   GET  /control/calls    every call received: [{"cmd","args"}], args exactly as sent
//   POST /control/reset    forgets scripts and calls (stored sites stay)

#include <fmt/format.h>
#include <httplib.h>
#include <sys/prctl.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "embedded_files.hpp"
#include "vornek/app/commands/dispatch.hpp"
#include "vornek/app/ops/site_views.hpp"
#include "vornek/app/state/app_state.hpp"
#include "vornek/app/state/progress.hpp"
#include "vornek/testing/temp_dir.hpp"

namespace vornek::uihost {

namespace {

using Json = nlohmann::ordered_json;
using app::CommandAnswer;
using app::CommandArgs;

// The window's content security policy (the window sets the same text on its web view), sent
// as the header the browser enforces.
constexpr std::string_view kContentPolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self'";

// Commands that run for real on the temporary data folder unless a script overrides them.
bool runs_for_real(std::string_view name) {
    return name == "list_sites" || name == "list_blueprints" || name == "create_blueprint";
}

// Each scripted command reads its arguments as the command table does, in the same order, so
// the page meets the real readers' answers for a wrong key or type.
using ArgReader = std::function<void(const CommandArgs&)>;

const std::map<std::string, ArgReader, std::less<>>& scripted_commands() {
    auto none = [](const CommandArgs&) {};
    auto id = [](const CommandArgs& a) { a.site_id("id"); };
    auto id_text = [](std::string key) {
        return [key](const CommandArgs& a) {
            a.site_id("id");
            a.text(key);
        };
    };
    auto id_flag = [](const CommandArgs& a) {
        a.site_id("id");
        a.flag("on");
    };
    static const std::map<std::string, ArgReader, std::less<>> table = {
        {"list_sites", none},
        {"create_site", [](const CommandArgs& a) { a.create_opts("opts"); }},
        {"start_site", id},
        {"stop_site", id},
        {"delete_site", id},
        {"list_wp_versions", none},
        {"change_wp_version", id_text("version")},
        {"export_site", id_text("dest")},
        {"import_site",
         [](const CommandArgs& a) {
             a.text("zip");
             a.text("name");
         }},
        {"clone_site", id_text("newName")},
        {"change_database",
         [](const CommandArgs& a) {
             a.site_id("id");
             a.text("engine");
             a.text("version");
         }},
        {"list_db_engines", none},
        {"list_db_versions", [](const CommandArgs& a) { a.text("engine"); }},
        {"change_php_version", id_text("version")},
        {"list_php_versions", none},
        {"set_site_https", id_flag},
        {"change_domain", id_text("domain")},
        {"change_web_server", id_text("server")},
        {"list_web_servers", none},
        {"open_mailpit", id},
        {"stop_mailpit", id},
        {"enable_adminer", [](const CommandArgs& a) { a.site_id("siteId"); }},
        {"set_xdebug", id_flag},
        {"wp_admin_login",
         [](const CommandArgs& a) {
             a.site_id("id");
             a.optional_text("user");
         }},
        {"list_admin_users", id},
        {"site_access", id},
        {"fix_site_access", id},
        {"trust_ssl", none},
        {"open_folder", id},
        {"open_shell", id},
        {"list_blueprints", none},
        {"create_blueprint",
         [](const CommandArgs& a) {
             a.text("name");
             a.text("phpVersion");
             a.text("wpVersion");
         }},
        {"open_url", [](const CommandArgs& a) { a.text("url"); }},
    };
    return table;
}

// The page must never reach the desktop from a test: a real opener is replaced by one that
// refuses, should a real command ever try.
class RefusingOpener : public app::ops::SystemOpener {
  public:
    std::expected<void, std::string> open_uri(const std::string&) override {
        return std::unexpected(std::string("the test host opens nothing"));
    }
    std::expected<void, std::string> open_path(const std::filesystem::path&) override {
        return std::unexpected(std::string("the test host opens nothing"));
    }
};

struct Script {
    bool ok = true;
    Json value;
    bool once = false;
    bool hold = false;
};

// Everything the control endpoints change, behind one lock.
class Control {
  public:
    void record(const std::string& name, const Json& args) {
        std::lock_guard lock(mutex_);
        calls_.push_back(Json{{"cmd", name}, {"args", args}});
    }
    Json calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    void set(const std::string& name, Script script) {
        std::lock_guard lock(mutex_);
        auto& queue = scripts_[name];
        if (!script.once) std::erase_if(queue, [](const Script& s) { return !s.once; });
        queue.push_back(std::move(script));
    }
    // The next answer for a command: the first one-time script, else the standing one.
    std::optional<Script> take(const std::string& name) {
        std::lock_guard lock(mutex_);
        auto it = scripts_.find(name);
        if (it == scripts_.end()) return std::nullopt;
        auto& queue = it->second;
        for (auto s = queue.begin(); s != queue.end(); ++s) {
            if (s->once) {
                Script taken = std::move(*s);
                queue.erase(s);
                return taken;
            }
        }
        if (queue.empty()) return std::nullopt;
        return queue.back();
    }
    // Waits until the test releases held calls of this command (or gives up after a minute,
    // so a forgotten release never hangs a run).
    void wait_for_release(const std::string& name) {
        std::unique_lock lock(mutex_);
        const auto generation = releases_[name];
        cv_.wait_for(lock, std::chrono::minutes(1), [&] { return releases_[name] != generation; });
    }
    void release(const std::string& name) {
        {
            std::lock_guard lock(mutex_);
            ++releases_[name];
        }
        cv_.notify_all();
    }
    void reset() {
        std::lock_guard lock(mutex_);
        scripts_.clear();
        calls_ = Json::array();
        for (auto& [name, generation] : releases_) ++generation;
        cv_.notify_all();
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::map<std::string, std::deque<Script>> scripts_;
    std::map<std::string, unsigned> releases_;
    Json calls_ = Json::array();
};

// Progress reports fan out to every open event stream.
class EventHub {
  public:
    struct Subscriber {
        std::mutex mutex;
        std::condition_variable cv;
        std::deque<std::string> queue;
    };
    std::shared_ptr<Subscriber> subscribe() {
        auto sub = std::make_shared<Subscriber>();
        std::lock_guard lock(mutex_);
        subscribers_.push_back(sub);
        return sub;
    }
    void unsubscribe(const std::shared_ptr<Subscriber>& sub) {
        std::lock_guard lock(mutex_);
        std::erase(subscribers_, sub);
    }
    void publish(const std::string& json) {
        std::lock_guard lock(mutex_);
        for (auto& sub : subscribers_) {
            {
                std::lock_guard sub_lock(sub->mutex);
                sub->queue.push_back(json);
            }
            sub->cv.notify_all();
        }
    }

  private:
    std::mutex mutex_;
    std::vector<std::shared_ptr<Subscriber>> subscribers_;
};

void answer_json(httplib::Response& res, const std::string& body, int status = 200) {
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(body, "application/json");
}

std::optional<Json> parse_body(const httplib::Request& req, httplib::Response& res) {
    auto value = Json::parse(req.body, nullptr, false);
    if (value.is_discarded() || !value.is_object()) {
        answer_json(res, Json{{"error", "the body must be a JSON object"}}.dump(), 400);
        return std::nullopt;
    }
    return value;
}

struct Options {
    std::uint16_t port = 0;
    std::optional<std::filesystem::path> data;
};

std::optional<Options> parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--port" && i + 1 < argc) {
            char* end = nullptr;
            const long port = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || port < 0 || port > 65535) return std::nullopt;
            options.port = static_cast<std::uint16_t>(port);
        } else if (arg == "--data" && i + 1 < argc) {
            options.data = std::filesystem::absolute(argv[++i]);
        } else {
            return std::nullopt;
        }
    }
    return options;
}

// Stores one site from a control request and answers its view, so a test knows its id.
std::string store_site(app::AppState& state, const Json& body, int& next_port) {
    store::NewSite site;
    site.name = body.value("name", "site");
    site.domain = body.value("domain", site.name + ".local");
    site.path = (state.paths.sites_dir() / site.name).string();
    site.php_version = body.value("phpVersion", "8.3.30");
    site.web_server = body.value("webServer", "nginx");
    site.db_engine = body.value("dbEngine", "mariadb");
    site.db_version = body.value("dbVersion", "11.4.5");
    site.db_name = body.value("dbName", "wp");
    site.http_port = static_cast<std::uint16_t>(next_port);
    site.https_port = static_cast<std::uint16_t>(next_port + 1);
    next_port += 10;
    site.https = body.value("https", false);
    auto stored = state.store.insert_site(site);
    if (!stored) throw std::runtime_error(stored.error().message());
    const auto status = store::parse_site_status(body.value("status", "stopped"));
    if (auto set = state.store.set_site_status(stored->id, status); !set)
        throw std::runtime_error(set.error().message());
    if (body.value("xdebug", false)) {
        if (auto set = state.store.set_xdebug_enabled(stored->id, true); !set)
            throw std::runtime_error(set.error().message());
    }
    if (body.contains("wpVersion")) {
        if (auto app_dir = state.paths.site_app_dir(site.name)) {
            std::filesystem::create_directories(*app_dir / "wp-includes");
            std::ofstream(*app_dir / "wp-includes" / "version.php")
                << "<?php\n$wp_version = '" << body["wpVersion"].get<std::string>() << "';\n";
        }
    }
    auto again = state.store.get_site(stored->id);
    if (!again || !*again) throw std::runtime_error("the stored site cannot be read back");
    return Json(app::ops::site_view(state, **again)).dump();
}

int run(int argc, char** argv) {
    auto options = parse_options(argc, argv);
    if (!options) {
        std::fprintf(stderr, "usage: vornek-ui-host [--port N] [--data DIR]\n");
        return 2;
    }
    // The host belongs to the test that started it and goes with it.
    prctl(PR_SET_PDEATHSIG, SIGTERM);

    std::optional<testing::TempDir> temp;
    std::filesystem::path base;
    if (options->data) {
        base = *options->data;
    } else {
        temp.emplace("vornek-ui-host");
        base = temp->path();
    }
    core::Paths paths{base / "data", base / "config", base / "cache"};
    for (const auto& dir : {paths.data_dir, paths.config_dir, paths.cache_dir})
        std::filesystem::create_directories(dir);
    auto opened = app::open_engine_at(paths);
    if (!opened) {
        std::fprintf(stderr, "vornek-ui-host: %s\n", opened.error().message.c_str());
        return 1;
    }
    app::CommandContext context{*opened, std::make_shared<RefusingOpener>(),
                                std::make_shared<app::TaskRunner>()};

    Control control;
    EventHub hub;
    app::install_progress_sink(*context.state, [&hub](app::ProgressEvent event) {
        hub.publish(app::progress_json(event));
    });
    std::mutex store_mutex;
    int next_port = 20000;

    httplib::Server server;
    // Every browser connection, the event stream and each held call keep a worker while they
    // are open; a pool sized by the machine's cores could run out on a small one and hang a test.
    server.new_task_queue = [] { return new httplib::ThreadPool(48); };
    // Every embedded file at its own path, the page also at "/".
    const std::string policy(kContentPolicy);
    for (const auto& file : app::shell::embedded_files()) {
        const std::string content(reinterpret_cast<const char*>(file.data), file.size);
        const std::string name(file.name);
        const char* type = name.ends_with(".html")  ? "text/html; charset=utf-8"
                           : name.ends_with(".js")  ? "text/javascript; charset=utf-8"
                           : name.ends_with(".css") ? "text/css; charset=utf-8"
                           : name.ends_with(".svg") ? "image/svg+xml"
                                                    : "application/octet-stream";
        auto serve = [&policy, content, type](const httplib::Request&, httplib::Response& res) {
            res.set_header("Content-Security-Policy", policy);
            res.set_header("Cache-Control", "no-store");
            res.set_content(content, type);
        };
        server.Get("/" + name, serve);
        if (name == "index.html") server.Get("/", serve);
    }

    // A real call goes through the window's own dispatcher; this handler's thread waits for the
    // one answer the task delivers.
    auto dispatch_for_real = [&context](const std::string& name, const Json& args) {
        auto answered = std::make_shared<std::promise<CommandAnswer>>();
        auto future = answered->get_future();
        app::handle_command_call(
            context, app::CommandCall::from_text(name, args.dump(), [answered](CommandAnswer a) {
                answered->set_value(std::move(a));
            }));
        return future.get();
    };

    server.Post("/invoke", [&](const httplib::Request& req, httplib::Response& res) {
        auto body = parse_body(req, res);
        if (!body) return;
        const std::string name = body->value("cmd", "");
        const Json args = body->contains("args") ? (*body)["args"] : Json::object();
        control.record(name, args);

        auto script = control.take(name);
        const auto fake = scripted_commands().find(name);
        if (!script && runs_for_real(name)) {
            answer_json(res, dispatch_for_real(name, args).envelope());
            return;
        }
        if (fake == scripted_commands().end()) {
            // Outside the table: the real dispatcher gives its own answer.
            answer_json(res, dispatch_for_real(name, args).envelope());
            return;
        }
        const CommandArgs read = CommandArgs::from_text(name, args.dump());
        try {
            fake->second(read);
        } catch (const app::ArgError& e) {
            answer_json(res, CommandAnswer::plain_error(e.text).envelope());
            return;
        }
        if (!script) {
            answer_json(
                res,
                CommandAnswer::failure(
                    Json{{"kind", "internal"},
                         {"detail", fmt::format("vornek-ui-host: no answer scripted for {}", name)}}
                        .dump())
                    .envelope());
            return;
        }
        if (script->hold) control.wait_for_release(name);
        const std::string value = script->value.dump();
        answer_json(res,
                    (script->ok ? CommandAnswer::success(value) : CommandAnswer::failure(value))
                        .envelope());
    });

    server.Get("/events", [&](const httplib::Request&, httplib::Response& res) {
        auto sub = hub.subscribe();
        res.set_header("Cache-Control", "no-store");
        auto greeted = std::make_shared<bool>(false);
        res.set_chunked_content_provider(
            "text/event-stream",
            [sub, greeted](std::size_t, httplib::DataSink& sink) {
                if (!*greeted) {
                    *greeted = true;
                    const std::string hello = ": connected\n\n";
                    return sink.write(hello.data(), hello.size());
                }
                std::unique_lock lock(sub->mutex);
                sub->cv.wait_for(lock, std::chrono::milliseconds(500),
                                 [&] { return !sub->queue.empty(); });
                while (!sub->queue.empty()) {
                    const std::string chunk = "data: " + sub->queue.front() + "\n\n";
                    sub->queue.pop_front();
                    if (!sink.write(chunk.data(), chunk.size())) return false;
                }
                return sink.is_writable();
            },
            [&hub, sub](bool) { hub.unsubscribe(sub); });
    });

    server.Post("/control/script", [&](const httplib::Request& req, httplib::Response& res) {
        auto body = parse_body(req, res);
        if (!body) return;
        Script script;
        script.ok = !body->contains("err");
        script.value = script.ok ? body->value("ok", Json()) : (*body)["err"];
        script.once = body->value("once", false);
        script.hold = body->value("hold", false);
        control.set(body->value("cmd", ""), std::move(script));
        answer_json(res, "{}");
    });
    server.Post("/control/release", [&](const httplib::Request& req, httplib::Response& res) {
        auto body = parse_body(req, res);
        if (!body) return;
        control.release(body->value("cmd", ""));
        answer_json(res, "{}");
    });
    server.Post("/control/progress", [&](const httplib::Request& req, httplib::Response& res) {
        auto body = parse_body(req, res);
        if (!body) return;
        app::ProgressEvent event;
        event.action = body->value("action", "");
        event.label = body->value("label", "");
        if (body->contains("percent") && (*body)["percent"].is_number_unsigned())
            event.percent = static_cast<std::uint8_t>((*body)["percent"].get<unsigned>());
        event.done = body->value("done", false);
        app::emit_progress(*context.state, std::move(event));
        answer_json(res, "{}");
    });
    server.Post("/control/site", [&](const httplib::Request& req, httplib::Response& res) {
        auto body = parse_body(req, res);
        if (!body) return;
        std::lock_guard lock(store_mutex);
        try {
            answer_json(res, store_site(*context.state, *body, next_port));
        } catch (const std::exception& e) {
            answer_json(res, Json{{"error", e.what()}}.dump(), 500);
        }
    });
    server.Get("/control/calls", [&](const httplib::Request&, httplib::Response& res) {
        answer_json(res, control.calls().dump());
    });
    server.Post("/control/reset", [&](const httplib::Request&, httplib::Response& res) {
        control.reset();
        answer_json(res, "{}");
    });

    int port = options->port;
    if (port == 0) {
        port = server.bind_to_any_port("127.0.0.1");
    } else if (!server.bind_to_port("127.0.0.1", port)) {
        port = -1;
    }
    if (port <= 0) {
        std::fprintf(stderr, "vornek-ui-host: cannot listen on 127.0.0.1:%u\n", options->port);
        return 1;
    }
    std::printf("http://127.0.0.1:%d/\n", port);
    std::fflush(stdout);

    // SIGTERM and SIGINT end the server through its own stop, so the temporary folder goes too.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    std::thread stopper([&] {
        int signal = 0;
        sigwait(&stop_signals, &signal);
        server.stop();
    });
    stopper.detach();
    server.listen_after_bind();
    control.reset();
    return 0;
}

}  // namespace
}  // namespace vornek::uihost

int main(int argc, char** argv) {
    // Block the stop signals before any thread starts, so only the stopper's sigwait sees them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    return vornek::uihost::run(argc, argv);
}
