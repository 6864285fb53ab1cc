#include "vornek/app/state/progress.hpp"

#include "vornek/app/state/app_state.hpp"

namespace vornek::app {

void to_json(nlohmann::ordered_json& j, const ProgressEvent& event) {
    j = nlohmann::ordered_json::object();
    j["action"] = event.action;
    j["label"] = event.label;
    j["percent"] =
        event.percent ? nlohmann::ordered_json(*event.percent) : nlohmann::ordered_json(nullptr);
    j["done"] = event.done;
}

std::string progress_json(const ProgressEvent& event) {
    return nlohmann::ordered_json(event).dump(-1, ' ', false,
                                              nlohmann::ordered_json::error_handler_t::replace);
}

void ProgressSlot::install(ProgressSink sink) {
    std::unique_lock lock(mutex_);
    sink_ = std::move(sink);
}

void ProgressSlot::emit(ProgressEvent event) const {
    std::shared_lock lock(mutex_);
    if (!sink_ || !*sink_) return;
    try {
        (*sink_)(std::move(event));
    } catch (...) {
        // A report is best effort: a sink that fails loses this report and nothing else.
    }
}

bool ProgressSlot::installed() const {
    std::shared_lock lock(mutex_);
    return sink_.has_value();
}

void install_progress_sink(AppState& state, ProgressSink sink) {
    state.progress.install(std::move(sink));
}

void emit_progress(const AppState& state, ProgressEvent event) {
    state.progress.emit(std::move(event));
}

void report_step(const AppState& state, std::string_view action, std::string_view label) {
    emit_progress(state,
                  ProgressEvent{std::string(action), std::string(label), std::nullopt, false});
}

void report_done(const AppState& state, std::string_view action, std::string_view label) {
    emit_progress(state,
                  ProgressEvent{std::string(action), std::string(label), std::nullopt, true});
}

void ProgressRelay::push(const ProgressEvent& event) {
    std::string text = progress_json(event);
    bool was_empty = false;
    {
        std::lock_guard lock(mutex_);
        was_empty = queue_.empty();
        queue_.push_back(std::move(text));
    }
    // Only the push that finds the queue empty wakes the delivering thread; its drain then takes
    // everything queued up to that moment, so no report waits without a wake-up pending.
    if (was_empty && wake_) wake_();
}

std::vector<std::string> ProgressRelay::drain() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out(std::make_move_iterator(queue_.begin()),
                                 std::make_move_iterator(queue_.end()));
    queue_.clear();
    return out;
}

}  // namespace vornek::app
