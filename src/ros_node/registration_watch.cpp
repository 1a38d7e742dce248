/*
 * Runs a check, and a renewal when one is due, on a thread of its own at regular slots, while
 * other threads read the outcome through verdict(). The mutex guards the start time and the last
 * verdict but is never held during a callback, so a hanging check cannot block a reader.
 */
#include "ros_node/registration_watch.h"

#include "task/next_slot.h"
#include "task/thread_name.h"

namespace tavix {

// The thread starts in this list and uses the other members at once, so thread_ must be declared
// after them.
RegistrationWatch::RegistrationWatch(TaskClock& clock, std::chrono::nanoseconds period,
                                     std::chrono::nanoseconds deadline, Check check, Renew renew)
    : clock_(clock),
      period_(period),
      deadline_(deadline),
      check_(std::move(check)),
      renew_(std::move(renew)),
      thread_([this](const std::stop_token& stop) { run(stop); }) {}

RegistrationWatch::~RegistrationWatch() = default;

RegistrationWatch::Verdict RegistrationWatch::verdict() {
    const SteadyTime now = clock_.now();
    std::lock_guard lock(mutex_);
    // With a deadline of 5 s, a check begun at 10 s reads as NoAnswer from 15 s on; before that
    // the previous verdict stands.
    if (running_ && now - started_ >= deadline_) return Verdict::NoAnswer;
    return last_;
}

void RegistrationWatch::run(const std::stop_token& stop) {
    name_this_thread("registration");
    SteadyTime slot = clock_.now() + period_;
    while (clock_.sleep_until(slot, stop)) {
        const SteadyTime started = clock_.now();
        {
            std::lock_guard lock(mutex_);
            running_ = true;
            started_ = started;
        }
        const std::optional<bool> known = check_();
        if (known && !*known) renewing_ = true;
        // renewing_ outlives the cycle: after a failed renewal the next answered check tries
        // again, even if it says "known". A check without an answer neither renews nor clears it.
        if (known && renewing_) renewing_ = !renew_();
        const Verdict verdict = !known      ? Verdict::NoAnswer
                                : renewing_ ? Verdict::Forgotten
                                            : Verdict::Known;
        {
            std::lock_guard lock(mutex_);
            running_ = false;
            last_ = verdict;
        }
        slot = next_slot_after(slot, period_, clock_.now());
    }
}

}  // namespace tavix
