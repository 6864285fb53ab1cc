#pragma once

// The helper's command line: five subcommands and the global --out.

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vornek::helper {

inline constexpr const char* kHelperVersion = "0.1.0";

struct AddHostsEntry {
    std::string site_id;
    std::vector<std::string> hostnames;
    std::string ip = "127.0.0.1";
};
struct RemoveHostsEntry {
    std::string site_id;
};
struct InstallCa {
    std::filesystem::path cert_path;
    std::string friendly_name;  // required, but no action uses it
};
struct UninstallCa {
    std::string thumbprint;
};
struct AllowPortBind {
    std::filesystem::path exe;
};

using Command = std::variant<AddHostsEntry, RemoveHostsEntry, InstallCa, UninstallCa, AllowPortBind>;

/// The parsed command line.
struct Cli {
    std::optional<std::filesystem::path> out;
    Command command;
};

/// A parse ends with a request, with help or version text to print, or failed.
struct ParseOutcome {
    std::optional<Cli> cli;  // set when parsing succeeded
    std::string printed;     // help or version text when one was asked for
    bool failed = false;
};

/// Returns the parse of the arguments after the program name; never throws.
ParseOutcome parse_cli(const std::vector<std::string>& args);

}  // namespace vornek::helper
