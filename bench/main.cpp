/*
 * Runs one bench subcommand by name: static Registration objects fill a table before main starts,
 * and main passes the remaining arguments to the chosen command and returns its result as the exit
 * code.
 */
#include <fmt/format.h>

#include <map>

#include "registry.hpp"

namespace bench {
namespace {

struct Entry {
    std::string usage;
    Command run;
};

// Built on first call, so registrations work whatever order the source files' globals initialise
// in.
std::map<std::string, Entry>& commands() {
    static std::map<std::string, Entry> table;
    return table;
}

}  // namespace

Registration::Registration(std::string name, std::string usage, Command run) {
    commands().emplace(std::move(name), Entry{std::move(usage), std::move(run)});
}

}  // namespace bench

int main(int argc, char** argv) {
    auto& table = bench::commands();
    if (argc < 2 || table.find(argv[1]) == table.end()) {
        fmt::print(stderr, "usage: vornek-bench <subcommand> [arguments]\n");
        for (const auto& [name, entry] : table) fmt::print(stderr, "  {} {}\n", name, entry.usage);
        return 2;
    }
    std::vector<std::string> args(argv + 2, argv + argc);
    try {
        return table[argv[1]].run(args);
    } catch (const std::exception& e) {
        fmt::print(stderr, "vornek-bench {}: {}\n", argv[1], e.what());
        return 1;
    }
}
