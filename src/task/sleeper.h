// Sleeping until a deadline, cut short when a task is asked to stop (tests stop tasks; the
// node never does).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

namespace tavix {

class Sleeper {
  public:
    explicit Sleeper(std::stop_token stop) : stop_(std::move(stop)) {}

    // False when stop was asked.
    bool until(std::chrono::steady_clock::time_point deadline) {
        if (!stop_.stop_possible()) {
            std::this_thread::sleep_until(deadline);
            return true;
        }
        std::unique_lock lock(mutex_);
        cv_.wait_until(lock, stop_, deadline, [] { return false; });
        return !stop_.stop_requested();
    }

  private:
    std::stop_token stop_;
    std::mutex mutex_;
    std::condition_variable_any cv_;
};

}  // namespace tavix
