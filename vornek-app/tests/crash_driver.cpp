// A stand-in for the program that the crash tests end the hard way. It opens the engine on the
// given folders and either runs one command through the real dispatcher, ending itself with
// SIGKILL when the command reaches the named step, or starts the front proxy for one site and
// waits to be killed.
//
//   app_crash_driver <root> <router-http> <router-https> <port-base> step <step> <command> <json>
//   app_crash_driver <root> <router-http> <router-https> <port-base> proxy <domain> <port>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "vornek/app/access/site_access.hpp"
#include "vornek/app/commands/dispatch.hpp"
#include "vornek/app/state/app_state.hpp"
#include "vornek/router/router.hpp"

int main(int argc, char** argv) {
    using namespace vornek;
    if (argc < 8) {
        std::fprintf(stderr, "usage: see the file's head\n");
        return 2;
    }
    const std::filesystem::path root = argv[1];
    auto port = [](const char* text) { return static_cast<std::uint16_t>(std::atoi(text)); };
    auto opened = app::open_engine_at(core::Paths{root / "data", root / "config", root / "cache"},
                                      port(argv[2]), port(argv[3]));
    if (!opened) {
        std::fprintf(stderr, "%s\n", opened.error().message.c_str());
        return 2;
    }
    auto state = *opened;
    state->config.http_port_base = port(argv[4]);
    state->config.https_port_base = static_cast<std::uint16_t>(port(argv[4]) + 500);
    const std::string mode = argv[5];

    if (mode == "proxy") {
        router::Route route;
        route.server_name = argv[6];
        route.site_id = 1;
        route.upstream_port = port(argv[7]);
        route.http_port = route.upstream_port;
        if (auto applied = router::router_apply(state->router, {route}); !applied) {
            std::fprintf(stderr, "%s\n", applied.error().message().c_str());
            return 2;
        }
        std::printf("ready\n");
        std::fflush(stdout);
        for (;;) ::pause();
    }

    if (mode != "step" || argc < 9) return 2;
    const std::string step = argv[6];
    state->step_hook = [step](std::string_view reached) {
        if (reached != step) return;
        std::printf("reached %s\n", step.c_str());
        std::fflush(stdout);
        ::kill(::getpid(), SIGKILL);
    };
    app::CommandContext context{state, nullptr, std::make_shared<app::TaskRunner>()};
    std::promise<app::CommandAnswer> answered;
    app::handle_command_call(context, app::CommandCall::from_text(argv[7], argv[8], [&](auto a) {
                                 answered.set_value(std::move(a));
                             }));
    // The command ended without reaching the step: the test says what it answered.
    std::printf("answered %s\n", answered.get_future().get().envelope().c_str());
    return 3;
}
