/*
 * Turns the argument list into a typed command, a text to print or a bare failure. The option tree
 * is built over a set of plain variables, CLI11 fills these while parsing, and the chosen
 * subcommand's values are then moved into the result. Only the shape of the command line is judged
 * here: host names, addresses, ids and paths pass on as typed.
 */
#include "vornek/helper/cli.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <memory>
#include <sstream>

namespace vornek::helper {
namespace {

// CLI11 keeps references to these fields and writes to them during the parse, so the object must
// stay in place and outlive it. Paths are taken as strings first because single() binds only
// strings.
struct Values {
    std::string out;
    AddHostsEntry add;
    RemoveHostsEntry remove;
    std::string cert_path;
    InstallCa install;
    UninstallCa uninstall;
    std::string exe;
    std::vector<std::string> help_topic;
};

// The raw pointers belong to the app and are valid only as long as it lives.
struct Parser {
    std::unique_ptr<CLI::App> app;
    CLI::Option* out = nullptr;
    CLI::App* add = nullptr;
    CLI::App* remove = nullptr;
    CLI::App* install = nullptr;
    CLI::App* uninstall = nullptr;
    CLI::App* allow = nullptr;
    CLI::App* help = nullptr;
};

// A single-valued option: one value per occurrence and at most one occurrence.
CLI::Option* single(CLI::App* app, const std::string& name, std::string& value, const std::string& value_name) {
    // With the Throw policy a repeated option fails the parse instead of letting the first or last
    // value win.
    return app->add_option(name, value)->type_name(value_name)->multi_option_policy(CLI::MultiOptionPolicy::Throw);
}

// Settings such as fallthrough are copied to a subcommand when it is added, so they have to be set
// on the app before the add_subcommand calls.
Parser build_cli(Values& values) {
    Parser parser;
    parser.app = std::make_unique<CLI::App>("Vornek privileged helper — enumerated actions only", "vornek-helper");
    CLI::App& app = *parser.app;
    app.set_version_flag("-V,--version", std::string("vornek-helper ") + kHelperVersion);
    app.require_subcommand(1);
    // Subcommands hand options they do not know to this level, so --out may
    // come before or after the subcommand and its options.
    app.fallthrough();
    parser.out = single(&app, "--out", values.out,
                        "OUT")->description("Where to write the JSON response. The GUI passes this when it runs "
                                            "the helper through pkexec (or directly when it already runs as root), "
                                            "so the answer does not depend on the elevation tool passing stdout "
                                            "through");

    parser.add = app.add_subcommand("add-hosts-entry", "Add/update the managed hosts entries for one site");
    single(parser.add, "--site-id", values.add.site_id, "SITE_ID")->required();
    // Each occurrence takes exactly one value and TakeAll gathers them in order: "--hostname
    // a.test --hostname b.test" gives two names, while "--hostname a.test b.test" fails because
    // b.test is left over.
    parser.add->add_option("--hostname", values.add.hostnames)
        ->type_name("HOSTNAMES")
        ->required()
        ->allow_extra_args(false)
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    // Not required: when it is absent the field keeps its default of 127.0.0.1.
    single(parser.add, "--ip", values.add.ip, "IP");

    parser.remove = app.add_subcommand("remove-hosts-entry", "Remove the managed hosts entries for one site");
    single(parser.remove, "--site-id", values.remove.site_id, "SITE_ID")->required();

    parser.install = app.add_subcommand("install-ca", "Install a root CA into the machine trust store");
    single(parser.install, "--cert-path", values.cert_path, "CERT_PATH")->required();
    single(parser.install, "--friendly-name", values.install.friendly_name, "FRIENDLY_NAME")->required();

    parser.uninstall = app.add_subcommand("uninstall-ca", "Remove a root CA by its SHA-1 thumbprint");
    single(parser.uninstall, "--thumbprint", values.uninstall.thumbprint, "THUMBPRINT")->required();

    parser.allow = app.add_subcommand("allow-port-bind",
                                      "Let a bundled web server bind ports 80/443 without running as root");
    single(parser.allow, "--exe", values.exe, "EXE")->required();

    parser.help = app.add_subcommand("help", "Print this message or the help of the given subcommand");
    // Bound to a list so that surplus words reach parse_cli, which accepts at most one.
    parser.help->add_option("subcommand", values.help_topic)->type_name("SUBCOMMAND");
    return parser;
}

}  // namespace

ParseOutcome parse_cli(const std::vector<std::string>& args) {
    ParseOutcome outcome;
    try {
        Values values;
        Parser parser = build_cli(values);
        // CLI11 consumes its argument vector from the back.
        std::vector<std::string> reversed(args.rbegin(), args.rend());
        // CLI11 reports help and version requests by throwing. They also derive from
        // std::exception, so they must be caught here before the outer handler counts them as
        // failures.
        try {
            parser.app->parse(reversed);
        } catch (const CLI::CallForHelp& e) {
            std::ostringstream out, err;
            // exit() renders the text into the given stream; its return code is not needed.
            parser.app->exit(e, out, err);
            outcome.printed = out.str();
            return outcome;
        } catch (const CLI::CallForAllHelp& e) {
            std::ostringstream out, err;
            parser.app->exit(e, out, err);
            outcome.printed = out.str();
            return outcome;
        } catch (const CLI::CallForVersion& e) {
            std::ostringstream out, err;
            parser.app->exit(e, out, err);
            outcome.printed = out.str();
            return outcome;
        }
        // Handled before any Cli is built, since help has no Command alternative.
        if (parser.help->parsed()) {
            if (values.help_topic.empty()) {
                // App::help would describe the help subcommand itself once it was selected.
                outcome.printed = parser.app->get_formatter()->make_help(parser.app.get(), "vornek-helper",
                                                                         CLI::AppFormatMode::Normal);
                return outcome;
            }
            if (values.help_topic.size() != 1) {
                outcome.failed = true;
                return outcome;
            }
            // The name must match exactly, and help itself is not in the list, so "help help" ends
            // as a failure.
            for (CLI::App* sub : {parser.add, parser.remove, parser.install, parser.uninstall, parser.allow}) {
                if (sub->get_name() == values.help_topic.front()) {
                    outcome.printed = parser.app->get_formatter()->make_help(
                        sub, "vornek-helper " + sub->get_name(), CLI::AppFormatMode::Normal);
                    return outcome;
                }
            }
            outcome.failed = true;
            return outcome;
        }
        Cli cli;
        // Going by the count leaves cli.out unset when the option was not given, instead of
        // holding an empty path.
        if (parser.out->count() > 0) cli.out = std::filesystem::path(values.out);
        if (parser.add->parsed()) {
            cli.command = std::move(values.add);
        } else if (parser.remove->parsed()) {
            cli.command = std::move(values.remove);
        } else if (parser.install->parsed()) {
            values.install.cert_path = values.cert_path;
            cli.command = std::move(values.install);
        } else if (parser.uninstall->parsed()) {
            cli.command = std::move(values.uninstall);
        } else if (parser.allow->parsed()) {
            cli.command = AllowPortBind{values.exe};
        } else {
            // A default Command already holds an empty AddHostsEntry, so falling through here
            // would pass that on as a real request.
            outcome.failed = true;
            return outcome;
        }
        // Set last, so an exception on the way leaves no half-filled request behind.
        outcome.cli = std::move(cli);
    } catch (const std::exception&) {
        // Covers CLI11's parse errors as well as failures while building the tree; the reason is
        // dropped and only the flag remains.
        outcome.failed = true;
    }
    return outcome;
}

}  // namespace vornek::helper
