// Whether the master still knows this node, asked on a thread of its own so that no report
// waits on the master: a master that hangs, or a name lookup of its host that never ends,
// holds up only the next check. One check at a time, one per period at most; a check that ran
// late is followed by the next slot after it, never by a burst. A master that answers that it
// does not know the node (one started again) is given the node's registrations on the same
// thread, right after that check and at each slot until it has them all, whatever the checks
// say meanwhile (the first registrations given make the master know the node).
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "task/clock.h"

namespace tavix {

class RegistrationWatch {
  public:
    enum class Verdict {
        NotYet,     // no check has ended yet
        Known,      // the master knows this node, or was given its registrations
        Forgotten,  // it answered that it does not, and the registrations did not all go
        NoAnswer,   // the last check gave no answer, or the running one is past its deadline
    };
    // True: the master knows this node; false: it answered that it does not; nothing: no
    // answer. May block (the master, a name lookup); runs only on the watch's thread.
    using Check = std::function<std::optional<bool>()>;
    // Registers the node again with a master that forgot it: true once the master has every
    // registration, false when it stopped answering on the way. May block.
    using Renew = std::function<bool()>;

    // The first check one period after the start.
    RegistrationWatch(TaskClock& clock, std::chrono::nanoseconds period,
                      std::chrono::nanoseconds deadline, Check check, Renew renew);
    // Waits for a running check to end.
    ~RegistrationWatch();
    RegistrationWatch(const RegistrationWatch&) = delete;
    RegistrationWatch& operator=(const RegistrationWatch&) = delete;

    // The newest verdict; never waits for a check.
    Verdict verdict();

  private:
    void run(const std::stop_token& stop);

    TaskClock& clock_;
    const std::chrono::nanoseconds period_;
    const std::chrono::nanoseconds deadline_;
    const Check check_;
    const Renew renew_;
    std::mutex mutex_;  // held only to read or write the three below
    Verdict last_ = Verdict::NotYet;
    bool running_ = false;
    SteadyTime started_{};
    bool renewing_ = false;  // the watch's thread alone
    std::jthread thread_;    // last: it starts once the rest is in place
};

}  // namespace tavix
