#pragma once

// Running the few system tools the helper needs, as root: by absolute path,
// with a fixed environment, no standard input and captured output.

#include <string>
#include <vector>

namespace vornek::helper {

struct ToolRun {
    bool started = false;     // false when the program could not be started
    std::string start_error;  // the system's text when it could not
    int exit_code = -1;       // the exit code, or 128 + signal when it was killed
    std::string out;
    std::string err;
};

/// Returns how the program at an absolute path ran with these arguments; a
/// failure to start is reported in the result, never thrown.
ToolRun run_tool(const std::string& program, const std::vector<std::string>& args);

}  // namespace vornek::helper
