#include "vornek/app/state/tasks.hpp"

#include <thread>

namespace vornek::app {

struct TaskRunner::Shared {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::function<void()>> queue;
    std::size_t idle = 0;
    std::size_t workers = 0;
    bool stopping = false;
};

namespace {

void worker_loop(std::shared_ptr<TaskRunner::Shared> shared) {
    std::unique_lock lock(shared->mutex);
    for (;;) {
        ++shared->idle;
        shared->ready.wait(lock, [&] { return shared->stopping || !shared->queue.empty(); });
        --shared->idle;
        if (shared->queue.empty()) break;  // stopping and nothing left to do
        auto task = std::move(shared->queue.front());
        shared->queue.pop_front();
        lock.unlock();
        try {
            task();
        } catch (...) {
            // A task answers its own call; an escaped exception must not end the program.
        }
        task = nullptr;
        lock.lock();
    }
    --shared->workers;
}

}  // namespace

TaskRunner::TaskRunner() : shared_(std::make_shared<Shared>()) {}

TaskRunner::~TaskRunner() {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
    shared_->ready.notify_all();
}

void TaskRunner::spawn(std::function<void()> task) {
    std::lock_guard lock(shared_->mutex);
    shared_->queue.push_back(std::move(task));
    // Every queued task needs a worker of its own right now; idle workers cover some of them.
    if (shared_->queue.size() > shared_->idle) {
        ++shared_->workers;
        // Workers hold the shared part themselves, so a task may outlive the pool's owner.
        std::thread(worker_loop, shared_).detach();
    } else {
        shared_->ready.notify_one();
    }
}

std::size_t TaskRunner::workers() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->workers;
}

}  // namespace vornek::app
