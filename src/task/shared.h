// A record shared between tasks: one mutex, held only for short steps of plain computation.
#pragma once

#include <memory>
#include <mutex>

namespace tavix {

template <class T>
struct Shared {
    std::mutex mutex;
    T value;

    explicit Shared(T initial) : value(std::move(initial)) {}

    // Runs f on the value under the lock and gives back its result.
    template <class F>
    auto with(F&& f) {
        std::lock_guard lock(mutex);
        return f(value);
    }
};

template <class T>
using SharedHandle = std::shared_ptr<Shared<T>>;

template <class T>
SharedHandle<T> make_shared_record(T initial) {
    return std::make_shared<Shared<T>>(std::move(initial));
}

}  // namespace tavix
