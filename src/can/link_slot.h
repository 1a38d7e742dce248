// The node's link as the writers see it: the receive task swaps in a new link when it opens a
// removed interface again, and every write goes to the link of that moment.
#pragma once

#include <linux/can.h>

#include <memory>
#include <mutex>
#include <system_error>

#include "can/can_link.h"
#include "can/frame_io.h"

namespace tavix {

// The link the writer and the link watch use. The receive task, which owns the reading, puts a
// new link here when it opens a removed interface again. A mutex held for a pointer copy, not
// std::atomic<std::shared_ptr>: libstdc++ 12 releases that one's internal lock after a load
// with relaxed order, so the load's read and the next store are not ordered (ThreadSanitizer
// reports it).
class LinkSlot {
  public:
    explicit LinkSlot(std::shared_ptr<CanLink> link) : link_(std::move(link)) {}
    std::shared_ptr<CanLink> load() const {
        std::lock_guard lock(mutex_);
        return link_;
    }
    // The old link ends up in the argument, released after the lock: closing it is a system call.
    void store(std::shared_ptr<CanLink> link) {
        std::lock_guard lock(mutex_);
        link_.swap(link);
    }

  private:
    mutable std::mutex mutex_;
    std::shared_ptr<CanLink> link_;
};

// The writing side of the node's link: each write goes to the link in the slot at that moment.
class CanWriteHalf {
  public:
    explicit CanWriteHalf(std::shared_ptr<LinkSlot> slot) : slot_(std::move(slot)) {}
    explicit CanWriteHalf(std::shared_ptr<CanLink> link)
        : slot_(std::make_shared<LinkSlot>(std::move(link))) {}
    std::error_code write_frame(const can_frame& frame, SteadyTime deadline) {
        return tavix::write_frame(*slot_->load(), frame, deadline);
    }

  private:
    std::shared_ptr<LinkSlot> slot_;
};

}  // namespace tavix
