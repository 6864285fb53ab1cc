#pragma once

// The worker pool that command tasks run on. A task never waits for a free worker: when every
// worker is busy a new one is started, so a long site operation never holds up a short listing.
// Idle workers are kept for the next tasks; the pool never cancels a task.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace vornek::app {

class TaskRunner {
  public:
    TaskRunner();
    /// Lets idle workers end; tasks still running go on until they finish or the process ends.
    ~TaskRunner();
    TaskRunner(const TaskRunner&) = delete;
    TaskRunner& operator=(const TaskRunner&) = delete;

    /// Starts the task on an idle worker, or on a new one when none is idle; never blocks on a
    /// running task. An exception leaving the task is swallowed.
    void spawn(std::function<void()> task);
    /// Returns how many workers exist (busy or idle).
    std::size_t workers() const;

    struct Shared;

  private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace vornek::app
