#include "window.hpp"

#include <fmt/format.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "embedded_files.hpp"
#include "gio_opener.hpp"
#include "vornek/app/commands/dispatch.hpp"
#include "vornek/app/state/lifecycle.hpp"
#include "vornek/core/files.hpp"
#include "vornek/core/log.hpp"
#include "vornek/supervisor/platform.hpp"

namespace vornek::app::shell {

namespace {

constexpr const char* kScheme = "vornek-ui";
constexpr std::string_view kOrigin = "vornek-ui://app/";
constexpr const char* kStartUri = "vornek-ui://app/index.html";
constexpr const char* kCsp =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self'";
// The supervisor's grace periods bound each stop; this bounds the whole close sequence, so a
// hung stop can never keep a hidden window's process alive for ever.
constexpr guint kCloseBoundSeconds = 30;

// Gives the page window.vornek.invoke(name, args), a promise of the command's result that is
// rejected with the error value, and window.vornek.listen(event, handler), which resolves to a
// function that stops listening. Answers arrive as {"ok":v} or {"err":e}.
constexpr const char* kBridgeScript = R"JS((() => {
  'use strict';
  if (window.vornek) return;
  const channel = window.webkit.messageHandlers.vornek;
  const listeners = new Map();
  const invoke = (name, args) => {
    const bytes = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
    const given = args === undefined || args === null ? {} : args;
    const message = bytes ? { name: String(name), bytes: true }
                          : { name: String(name), args: given };
    let text;
    try { text = JSON.stringify(message); } catch (e) { return Promise.reject(String(e)); }
    return channel.postMessage(text).then((reply) => {
      const answer = JSON.parse(reply);
      if (Object.prototype.hasOwnProperty.call(answer, 'ok')) return answer.ok;
      throw answer.err;
    });
  };
  const listen = (event, handler) => {
    const name = String(event);
    if (!listeners.has(name)) listeners.set(name, new Set());
    const entry = (e) => handler(e);
    listeners.get(name).add(entry);
    return Promise.resolve(() => { const set = listeners.get(name); if (set) set.delete(entry); });
  };
  Object.defineProperty(window, '__vornekEmit', {
    value: (event, payload) => {
      const set = listeners.get(event);
      if (!set) return;
      for (const h of [...set]) { try { h({ event, payload }); } catch (e) { console.error(e); } }
    },
  });
  Object.defineProperty(window, 'vornek',
                        { value: Object.freeze({ invoke, listen }), enumerable: true });
})();)JS";

#ifdef VORNEK_PROBE
// The test switch: window.vornekProbeDone(value) hands value, as JSON, back to the program.
constexpr const char* kProbeScript = R"JS((() => {
  Object.defineProperty(window, 'vornekProbeDone', {
    value: (value) => {
      let text;
      try {
        text = JSON.stringify(value === undefined ? null : value);
      } catch (e) {
        text = JSON.stringify(String(e));
      }
      window.webkit.messageHandlers.vornekProbe.postMessage(text);
    },
  });
})();)JS";
#endif

std::string_view mime_of(std::string_view name) {
    const auto ends = [&](std::string_view ext) { return name.ends_with(ext); };
    if (ends(".html")) return "text/html";
    if (ends(".js") || ends(".mjs")) return "text/javascript";
    if (ends(".css")) return "text/css";
    if (ends(".svg")) return "image/svg+xml";
    if (ends(".png")) return "image/png";
    if (ends(".json")) return "application/json";
    if (ends(".woff2")) return "font/woff2";
    if (ends(".ico")) return "image/x-icon";
    return "application/octet-stream";
}

struct Shell {
    std::shared_ptr<AppState> state;
    CommandContext context;
    GtkApplication* app = nullptr;
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    std::unique_ptr<ProgressRelay> relay;
    std::string probe_script;  // empty: no probe
    std::string probe_out;
    bool probe_started = false;
    bool closing = false;
    bool closed = false;
    guint close_timeout = 0;
};

// ---- page files ----

void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
    std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    std::string_view path = webkit_uri_scheme_request_get_path(request);
    while (path.starts_with('/')) path.remove_prefix(1);
    if (path.empty()) path = "index.html";
    if (uri.starts_with(kOrigin)) {
        for (const auto& file : embedded_files()) {
            if (file.name != path) continue;
            GInputStream* stream = g_memory_input_stream_new_from_data(
                file.data, static_cast<gssize>(file.size), nullptr);
            webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(file.size),
                                             std::string(mime_of(file.name)).c_str());
            g_object_unref(stream);
            return;
        }
    }
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s was not found",
                                std::string(path).c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

// ---- commands ----

struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* js;
    std::string text;
};

gboolean deliver_reply(gpointer data) {
    auto* pending = static_cast<PendingReply*>(data);
    JSCValue* value = jsc_value_new_string(pending->js, pending->text.c_str());
    webkit_script_message_reply_return_value(pending->reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(pending->reply);
    g_object_unref(pending->js);
    delete pending;
    return G_SOURCE_REMOVE;
}

gboolean on_command_message(WebKitUserContentManager*, JSCValue* value,
                            WebKitScriptMessageReply* reply, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    gchar* raw = jsc_value_to_string(value);
    std::string text = raw ? raw : "";
    g_free(raw);
    auto message = parse_json_keeping_duplicates(text);
    if (!message || !message->is_object() || !message->contains("name") ||
        !(*message)["name"].is_string()) {
        webkit_script_message_reply_return_error_message(reply, "malformed command call");
        return TRUE;
    }
    std::string name = (*message)["name"].get<std::string>();
    // Answers are handed to the GTK thread through the main loop; a worker never waits for it.
    webkit_script_message_reply_ref(reply);
    JSCContext* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    Reply answer = [reply, js](CommandAnswer a) {
        g_idle_add(deliver_reply, new PendingReply{reply, js, a.envelope()});
    };
    auto args = message->contains("bytes")  ? CommandArgs::bytes_payload(name)
                : message->contains("args") ? CommandArgs(name, (*message)["args"])
                                            : CommandArgs(name, nlohmann::ordered_json::object());
    handle_command_call(shell->context,
                        CommandCall{std::move(name), std::move(args), std::move(answer)});
    return TRUE;
}

// ---- progress ----

gboolean deliver_progress(gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    for (const auto& text : shell->relay->drain()) {
        auto script = fmt::format(
            "window.__vornekEmit && window.__vornekEmit(\"vornek://progress\", {});", text);
        webkit_web_view_evaluate_javascript(shell->view, script.c_str(),
                                            static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    }
    return G_SOURCE_REMOVE;
}

// Installs the progress sink: reports from any thread are queued in order and delivered by one
// idle call on the GTK thread.
void setup_hook(Shell& shell) {
    shell.relay =
        std::make_unique<ProgressRelay>([s = &shell] { g_idle_add(deliver_progress, s); });
    install_progress_sink(*shell.state,
                          [relay = shell.relay.get()](ProgressEvent e) { relay->push(e); });
}

// ---- close sequence ----

gboolean finish_close(gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    if (!shell->closed) {
        shell->closed = true;
        if (shell->close_timeout) g_source_remove(shell->close_timeout);
        shell->close_timeout = 0;
        gtk_window_destroy(shell->window);
    }
    return G_SOURCE_REMOVE;
}

gboolean close_bound_passed(gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    shell->close_timeout = 0;
    log::warn("vornek_app", "the close sequence did not end in time; closing anyway");
    finish_close(shell);
    return G_SOURCE_REMOVE;
}

gboolean on_close_request(GtkWindow* window, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    if (shell->closed) return FALSE;
    if (shell->closing) return TRUE;
    shell->closing = true;
    // The window goes first so that the user sees the close at once; the stops run on their
    // own thread and the main loop keeps running (and answering) meanwhile.
    gtk_widget_set_visible(GTK_WIDGET(window), FALSE);
    shell->close_timeout = g_timeout_add_seconds(kCloseBoundSeconds, close_bound_passed, shell);
    std::thread([state = shell->state, shell] {
        stop_all_on_close(*state);
        g_idle_add(finish_close, shell);
    }).detach();
    return TRUE;
}

gboolean on_stop_signal(gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    if (shell->window) {
        gtk_window_close(shell->window);
    } else {
        g_application_quit(G_APPLICATION(shell->app));
    }
    return G_SOURCE_CONTINUE;
}

// ---- navigation ----

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        std::string_view uri =
            webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (!uri.starts_with(kOrigin)) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    return FALSE;
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, gpointer) {
    return TRUE;
}

// ---- the test switch ----

#ifdef VORNEK_PROBE
void write_probe_result(Shell& shell, const std::string& json) {
    if (shell.probe_out.empty()) {
        std::fwrite(json.data(), 1, json.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    } else if (auto written = supervisor::platform::write_file_atomic(shell.probe_out, json);
               !written) {
        std::fprintf(stderr, "vornek: cannot write %s: %s\n", shell.probe_out.c_str(),
                     written.error().message().c_str());
    }
    gtk_window_close(shell.window);
}

void on_probe_done(WebKitUserContentManager*, JSCValue* value, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    gchar* raw = jsc_value_to_string(value);
    std::string json = raw ? raw : "null";
    g_free(raw);
    write_probe_result(*shell, json);
}

void on_probe_evaluated(GObject* view, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    JSCValue* value =
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (value) g_object_unref(value);
    if (error) {
        // A probe that throws would otherwise leave the window open until the test times out.
        nlohmann::ordered_json failure = {{"probeError", error->message}};
        g_error_free(error);
        write_probe_result(*static_cast<Shell*>(data),
                           failure.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
}
#endif

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    if (event != WEBKIT_LOAD_FINISHED || shell->probe_script.empty() || shell->probe_started)
        return;
#ifdef VORNEK_PROBE
    shell->probe_started = true;
    webkit_web_view_evaluate_javascript(view, shell->probe_script.c_str(),
                                        static_cast<gssize>(shell->probe_script.size()), nullptr,
                                        "vornek-probe.js", nullptr, on_probe_evaluated, shell);
    // One report through the real progress path (worker, relay, main loop, page) for the probe
    // to receive; it is sent after the probe script, so its listener is already in place.
    shell->context.tasks->spawn(
        [state = shell->state] { report_step(*state, "Probe", "started"); });
#else
    (void)view;
#endif
}

// ---- the window ----

// The window holds nothing but the web view, whose pages arrive as plain images: GTK's cairo
// renderer draws them without loading a GL stack, which under a software rasteriser costs more
// than 100 MB. A renderer the user chose is kept; ours is not passed on to the programs we
// start, so it is withdrawn once the window has made its renderer.
bool g_chose_renderer = false;

void choose_renderer() {
    if (g_getenv("GSK_RENDERER")) return;
    g_setenv("GSK_RENDERER", "cairo", TRUE);
    g_chose_renderer = true;
}

void on_window_realized(GtkWidget*, gpointer) {
    if (g_chose_renderer) g_unsetenv("GSK_RENDERER");
    g_chose_renderer = false;
}

void on_activate(GtkApplication* app, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    if (shell->window) return;
    shell->window = GTK_WINDOW(gtk_application_window_new(app));
    gtk_window_set_title(shell->window, "Vornek");
    gtk_window_set_default_size(shell->window, 1100, 720);
    gtk_widget_set_size_request(GTK_WIDGET(shell->window), 880, 600);
    gtk_window_set_resizable(shell->window, TRUE);
    gtk_window_set_decorated(shell->window, TRUE);

    WebKitWebContext* web = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(web, kScheme, on_scheme_request, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(
        webkit_web_context_get_security_manager(web), kScheme);

    // A persistent session under the data folder keeps the page's local storage across runs.
    auto session_data = shell->state->paths.data_dir / "webview";
    auto session_cache = shell->state->paths.cache_dir / "webview";
    WebKitNetworkSession* session =
        webkit_network_session_new(session_data.c_str(), session_cache.c_str());

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "vornek",
                                                                           nullptr);
    g_signal_connect(content, "script-message-with-reply-received::vornek",
                     G_CALLBACK(on_command_message), shell);
    WebKitUserScript* bridge =
        webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, bridge);
    webkit_user_script_unref(bridge);
#ifdef VORNEK_PROBE
    if (!shell->probe_script.empty()) {
        webkit_user_content_manager_register_script_message_handler(content, "vornekProbe",
                                                                    nullptr);
        g_signal_connect(content, "script-message-received::vornekProbe", G_CALLBACK(on_probe_done),
                         shell);
        WebKitUserScript* probe =
            webkit_user_script_new(kProbeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, probe);
        webkit_user_script_unref(probe);
    }
#endif

    shell->view = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", web, "network-session", session,
        "user-content-manager", content, "default-content-security-policy", kCsp, nullptr));
    g_object_unref(session);
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(shell->view);
    // The page is a plain document; drawing it without GPU compositing spares the web engine
    // the GL stack.
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
#ifdef NDEBUG
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    g_signal_connect(shell->view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
#else
    webkit_settings_set_enable_developer_extras(settings, TRUE);
    (void)on_context_menu;
#endif
    g_signal_connect(shell->view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(shell->view, "load-changed", G_CALLBACK(on_load_changed), shell);
    g_signal_connect(shell->window, "close-request", G_CALLBACK(on_close_request), shell);
    g_signal_connect_after(shell->window, "realize", G_CALLBACK(on_window_realized), nullptr);
    gtk_window_set_child(shell->window, GTK_WIDGET(shell->view));

    setup_hook(*shell);
    gtk_window_present(shell->window);
    webkit_web_view_load_uri(shell->view, kStartUri);
}

std::string read_probe_script() {
#ifdef VORNEK_PROBE
    const char* path = std::getenv("VORNEK_UI_PROBE");
    if (!path || !*path) return {};
    auto text = core::read_small_file(path, 16 * 1024 * 1024, core::FinalLink::Follow);
    if (!text) std::fprintf(stderr, "vornek: cannot read the probe script %s\n", path);
    // The script's own value (often a promise) is not the result: vornekProbeDone is.
    return text.value_or(std::string()) + "\n;void 0;\n";
#else
    return {};
#endif
}

// ---- the runtime folder of the web view's sandbox ----

// True when path lies at or below /var/tmp as the file system resolves it. WebKit's sandbox
// (bubblewrap) binds parts of the session's runtime folder into the web process and then lays
// a /var/tmp of its own over it; a runtime folder below the real /var/tmp makes that step fail,
// and the web process dies before the page loads. Where /var/tmp is only a link, it cannot clash.
bool below_var_tmp(const std::filesystem::path& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status("/var/tmp", ec))) return false;
    const fs::path resolved = fs::weakly_canonical(fs::absolute(path, ec), ec);
    if (ec) return false;
    const fs::path rel = resolved.lexically_relative("/var/tmp");
    return !rel.empty() && *rel.begin() != "..";
}

// A runtime folder this program made for itself, removed when the window has closed.
struct OwnRuntimeDir {
    std::filesystem::path path;
    OwnRuntimeDir() = default;
    OwnRuntimeDir(const OwnRuntimeDir&) = delete;
    OwnRuntimeDir& operator=(const OwnRuntimeDir&) = delete;
    ~OwnRuntimeDir() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
};

// Makes sure the runtime folder the web view's sandbox will use is not below /var/tmp, before
// GTK or WebKit reads it. A session's own XDG_RUNTIME_DIR there cannot be moved (its sockets
// live there), so that is refused with the reason; without one, GLib would fall back to the
// cache folder, so this program makes a private runtime folder under /tmp instead. Answers the
// refusal text, or nothing.
std::optional<std::string> settle_runtime_dir(OwnRuntimeDir& own) {
    namespace fs = std::filesystem;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && *runtime != '\0') {
        if (!below_var_tmp(runtime)) return std::nullopt;
        return fmt::format(
            "the runtime folder {} (XDG_RUNTIME_DIR) lies below /var/tmp, where the web view's "
            "sandbox cannot bind it; start Vornek with XDG_RUNTIME_DIR set to a folder elsewhere",
            runtime);
    }
    // GLib's fallback when no runtime folder is set: the cache folder.
    const char* cache = std::getenv("XDG_CACHE_HOME");
    const char* home = std::getenv("HOME");
    const fs::path fallback = cache != nullptr && *cache != '\0'
                                  ? fs::path(cache)
                                  : fs::path(home != nullptr ? home : "") / ".cache";
    if (!below_var_tmp(fallback)) return std::nullopt;
    std::string pattern = "/tmp/vornek-runtime-XXXXXX";
    if (below_var_tmp("/tmp") || ::mkdtemp(pattern.data()) == nullptr) {
        return fmt::format(
            "no runtime folder is set and the cache folder {} lies below /var/tmp, where the web "
            "view's sandbox cannot bind it; start Vornek with XDG_RUNTIME_DIR set to a folder "
            "elsewhere",
            fallback.string());
    }
    own.path = pattern;
    ::setenv("XDG_RUNTIME_DIR", pattern.c_str(), 1);
    return std::nullopt;
}

}  // namespace

int run_window(std::shared_ptr<AppState> state, int argc, char** argv) {
    OwnRuntimeDir own_runtime;
    if (auto refused = settle_runtime_dir(own_runtime)) {
        std::fprintf(stderr, "error while running Vornek: %s\n", refused->c_str());
        return 101;
    }
    choose_renderer();
    if (!gtk_init_check()) {
        std::fprintf(stderr, "error while running Vornek: the display could not be opened\n");
        return 101;
    }
    constexpr const char* kApplicationId = "io.kestrovan.vornek";
    Shell shell;
    shell.state = state;
    shell.context =
        CommandContext{state, std::make_shared<GioOpener>(), std::make_shared<TaskRunner>()};
    shell.probe_script = read_probe_script();
    if (const char* out = std::getenv("VORNEK_UI_PROBE_OUT")) shell.probe_out = out;

    // Uniqueness is the instance lock's job: a D-Bus-unique application would hand a second
    // start to the first one and bypass the lock and its exit code.
    // The program name becomes the X11 window class, so the desktop pairs the window with the
    // installed entry io.kestrovan.vornek.desktop there as it does by application id on Wayland.
    g_set_prgname(kApplicationId);
    g_set_application_name("Vornek");
    shell.app = gtk_application_new(kApplicationId, G_APPLICATION_NON_UNIQUE);
    g_signal_connect(shell.app, "activate", G_CALLBACK(on_activate), &shell);
    guint signals[] = {g_unix_signal_add(SIGTERM, on_stop_signal, &shell),
                       g_unix_signal_add(SIGINT, on_stop_signal, &shell),
                       g_unix_signal_add(SIGHUP, on_stop_signal, &shell)};
    int status = g_application_run(G_APPLICATION(shell.app), argc > 0 ? 1 : 0, argv);
    for (guint id : signals) g_source_remove(id);
    // Reports from commands still running have nowhere to go once the window is gone.
    install_progress_sink(*state, ProgressSink());
    g_object_unref(shell.app);
    if (status != 0) {
        std::fprintf(stderr, "error while running Vornek: the application ended with status %d\n",
                     status);
        return 101;
    }
    return 0;
}

}  // namespace vornek::app::shell
