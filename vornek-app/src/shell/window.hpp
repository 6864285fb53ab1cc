#pragma once

// The program's one window: a GTK application showing the page in a web view, with the bridge
// between the page and the command layer, the progress channel and the close sequence.

#include <memory>

#include "vornek/app/state/app_state.hpp"

namespace vornek::app::shell {

/// Runs the window until it has closed and the close sequence has ended (or its bound has
/// passed); returns 0, or 101 with the message on standard error when the window cannot start.
int run_window(std::shared_ptr<AppState> state, int argc, char** argv);

}  // namespace vornek::app::shell
