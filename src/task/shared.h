// A record shared between tasks: one mutex, held only for short steps of plain computation.
#pragma once

#include <memory>
#include <mutex>

namespace tavix {

template <class T>
class Shared {
  public:
    explicit Shared(T initial) : value_(std::move(initial)) {}

    // Runs f on the value under the lock and gives back its result. The only way in, so no
    // caller can forget the lock or hold it past f.
    template <class F>
    auto with(F&& f) {
        std::lock_guard lock(mutex_);
        return f(value_);
    }

  private:
    std::mutex mutex_;
    T value_;
};

template <class T>
using SharedHandle = std::shared_ptr<Shared<T>>;

template <class T>
SharedHandle<T> make_shared_record(T initial) {
    return std::make_shared<Shared<T>>(std::move(initial));
}

}  // namespace tavix
