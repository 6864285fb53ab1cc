/*
 * Lets one operation at a time work on a site, keyed by id, while other sites go on independently.
 * try_hold records the operation in held_ and hands out a Hold, whose release or destruction
 * removes the entry and wakes the waiters. One mutex covers holds, wait time and notes. A Hold
 * keeps a plain pointer, so the SiteGuards must outlive it.
 */
#include "vornek/app/state/site_guard.hpp"

namespace vornek::app {

SiteGuards::Hold::Hold(Hold&& other) noexcept : guards_(other.guards_), id_(other.id_) {
    other.guards_ = nullptr;
}

SiteGuards::Hold& SiteGuards::Hold::operator=(Hold&& other) noexcept {
    if (this != &other) {
        // Without this the site held so far would keep its entry in held_ with no Hold left to
        // erase it.
        release();
        guards_ = other.guards_;
        id_ = other.id_;
        other.guards_ = nullptr;
    }
    return *this;
}

SiteGuards::Hold::~Hold() { release(); }

void SiteGuards::Hold::release() {
    if (guards_ == nullptr) return;
    {
        std::lock_guard lock(guards_->mutex_);
        guards_->held_.erase(id_);
    }
    // Waiters for other sites wake too and go back to sleep; there are never many.
    guards_->released_.notify_all();
    guards_ = nullptr;
}

SiteGuards::Attempt SiteGuards::try_hold(std::int64_t id, std::string operation) {
    std::unique_lock lock(mutex_);
    // Fixed once on entry, so a later set_wait leaves calls already waiting unchanged.
    const auto until = std::chrono::steady_clock::now() + wait_;
    const bool free =
        released_.wait_until(lock, until, [&] { return held_.find(id) == held_.end(); });
    Attempt attempt;
    if (!free) {
        attempt.running = held_[id];
        return attempt;
    }
    held_.emplace(id, std::move(operation));
    attempt.held = true;
    // The mutex is still locked here; the move empties the temporary, so its destructor returns
    // without locking it again.
    attempt.hold = Hold(this, id);
    return attempt;
}

std::string SiteGuards::running(std::int64_t id) const {
    std::lock_guard lock(mutex_);
    auto it = held_.find(id);
    return it == held_.end() ? std::string() : it->second;
}

std::chrono::milliseconds SiteGuards::wait() const {
    std::lock_guard lock(mutex_);
    return wait_;
}

void SiteGuards::set_wait(std::chrono::milliseconds wait) {
    std::lock_guard lock(mutex_);
    wait_ = wait;
}

void SiteGuards::add_note(std::int64_t id, std::string note) {
    std::lock_guard lock(mutex_);
    notes_[id].push_back(std::move(note));
}

std::vector<std::string> SiteGuards::take_notes(std::int64_t id) {
    std::lock_guard lock(mutex_);
    auto it = notes_.find(id);
    if (it == notes_.end()) return {};
    auto notes = std::move(it->second);
    notes_.erase(it);
    return notes;
}

}  // namespace vornek::app
