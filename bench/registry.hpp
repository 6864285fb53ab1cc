#pragma once

// Subcommands of vornek-bench. A file registers its own with a static Registration:
//   static bench::Registration reg{"extract", "<archive> <dest>", run_extract};
// A subcommand gets its arguments after the subcommand name and returns the exit code; it prints
// nothing but errors unless it reports a figure.

#include <functional>
#include <string>
#include <vector>

namespace bench {

using Command = std::function<int(const std::vector<std::string>& args)>;

struct Registration {
    Registration(std::string name, std::string usage, Command run);
};

}  // namespace bench
