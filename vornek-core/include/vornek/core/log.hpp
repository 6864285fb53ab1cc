#pragma once

// Structured logging: events with a level, a target naming the component, a message and named
// fields. Until a sink is installed (init_logging, config.hpp), every event is discarded.

#include <fmt/format.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace vornek::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

/// One named field of an event; the value is already rendered as text.
struct Field {
    std::string_view name;
    std::string value;
};

/// Makes a field from anything fmt can format.
template <typename T>
Field field(std::string_view name, const T& value) {
    return Field{name, fmt::to_string(value)};
}

/// True when an event of this level and target would reach the sink; lets callers skip
/// building messages nobody reads.
bool enabled(Level level, std::string_view target);

/// Raises one event. Never blocks on the disk and never fails.
void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    event(Level::Error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    event(Level::Warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    event(Level::Info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    event(Level::Debug, target, message, fields);
}

/// A named context for the events raised on this thread while it lives: each such line carries
/// "name{field=value ...}:" before the target. Spans nest; drop them in reverse order.
class Span {
public:
    explicit Span(std::string_view name, std::initializer_list<Field> fields = {});
    ~Span();
    Span(const Span&) = delete;
    Span& operator=(const Span&) = delete;
};

}  // namespace vornek::log
