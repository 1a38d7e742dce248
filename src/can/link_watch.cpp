#include "can/link_watch.h"

#include <cerrno>

#include "can/bus_errors.h"

namespace tavix {
namespace {

// The data link's receive counts over all its sockets. A socket the slot no longer holds is
// never read again, so its counts are final when they are added to the retired ones.
class ReceiveTotals {
  public:
    void sample(const std::shared_ptr<CanLink>& current, LinkHealth& health) {
        if (current != counted_) {
            if (counted_) {
                const ReceiveCounts last = counted_->receive_counts();
                retired_read_ += last.frames_read;
                retired_dropped_ += last.frames_dropped;
                retired_unstamped_ += last.frames_unstamped;
            }
            counted_ = current;
        }
        const ReceiveCounts now = current->receive_counts();
        health.bus.frames_read.store(retired_read_ + now.frames_read, std::memory_order_relaxed);
        health.bus.frames_dropped.store(retired_dropped_ + now.frames_dropped,
                                        std::memory_order_relaxed);
        health.bus.receive_buffer.store(now.receive_buffer, std::memory_order_relaxed);
        health.bus.frames_unstamped.store(retired_unstamped_ + now.frames_unstamped,
                                          std::memory_order_relaxed);
    }

  private:
    std::shared_ptr<CanLink> counted_;
    std::uint64_t retired_read_ = 0;
    std::uint64_t retired_dropped_ = 0;
    std::uint64_t retired_unstamped_ = 0;
};

// Reads error frames until the deadline. False when the interface was removed: this socket
// will never read again.
bool read_error_frames(CanLink& link, LinkHealth& health, TaskClock& clock, SteadyTime deadline) {
    for (;;) {
        can_frame frame;
        const std::error_code error = link.try_read(frame);
        if (!error) {
            note_error_frame(health, frame);
            continue;
        }
        if (error.value() == ENODEV) return false;
        // The kernel reports an interface set down once, as this read error, and keeps the
        // socket bound: a controller set down and up starts error-active, and sends no
        // "restarted" frame to say so.
        if (error.value() == ENETDOWN)
            health.bus.bus_state.store(BusState::ErrorActive, std::memory_order_relaxed);
        if (clock.now() >= deadline) return true;
        link.wait_readable(deadline);
    }
}

}  // namespace

void watch_link(const std::string& interface_name, std::shared_ptr<LinkSlot> data_link,
                const LinkWatchEnvironment& environment) {
    LinkHealth& health = environment.health;
    TaskClock& clock = environment.clock;
    ReceiveTotals totals;
    std::shared_ptr<CanLink> errors;
    while (!environment.stop.stop_requested()) {
        const SteadyTime cycle_end = clock.now() + environment.timings.watch_cycle;
        if (!errors) {
            OpenedLink opened = environment.open_error_frames(interface_name);
            errors = std::move(opened.link);
            // A new socket knows nothing of the old one's bus-off.
            if (errors)
                health.bus.bus_state.store(BusState::ErrorActive, std::memory_order_relaxed);
            health.bus.error_frames_unreadable.store(errors ? 0 : opened.error.value(),
                                                     std::memory_order_relaxed);
        }
        if (errors) {
            if (!read_error_frames(*errors, health, clock, cycle_end)) {
                errors.reset();
                health.bus.error_frames_unreadable.store(ENODEV, std::memory_order_relaxed);
            }
        }
        totals.sample(data_link->load(), health);
        const ControllerStatus controller = environment.query(interface_name);
        health.bus.controller_state.store(controller.state, std::memory_order_relaxed);
        health.bus.tx_errors.store(controller.tx_errors, std::memory_order_relaxed);
        health.bus.rx_errors.store(controller.rx_errors, std::memory_order_relaxed);
        if (!clock.sleep_until(cycle_end, environment.stop)) return;
    }
}

}  // namespace tavix
