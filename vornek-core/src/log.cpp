#include "vornek/core/log.hpp"

// Placeholder sink: discards every event until the daily file writer is installed.

namespace vornek::log {

bool enabled(Level, std::string_view) { return false; }

void event(Level, std::string_view, std::string_view, std::initializer_list<Field>) {}

}  // namespace vornek::log
