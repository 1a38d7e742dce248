/*
 * Stands in for a CAN socket with a queue of incoming frames and errors and a list of written
 * frames, guarded by one mutex. Test code fills the queue through deliver and try_read empties it
 * from the front, while wait_readable sleeps on the task clock until something is queued. One
 * condition variable serves readers, stalled reads and waits for writes, so each waiter checks its
 * own condition.
 */
#include "test_support/fake_can_bus.h"

#include <algorithm>
#include <cerrno>

namespace tavix::test {

can_frame extended_frame(std::uint32_t id, std::initializer_list<std::uint8_t> data) {
    can_frame f{};
    f.can_id = id | CAN_EFF_FLAG;
    f.can_dlc = static_cast<std::uint8_t>(data.size());
    std::copy(data.begin(), data.end(), f.data);
    return f;
}

can_frame standard_frame(std::uint32_t id, std::initializer_list<std::uint8_t> data) {
    can_frame f = extended_frame(id, data);
    f.can_id = id;
    return f;
}

void FakeCanBus::deliver(const can_frame& frame) {
    deliver(frame, clock_.now(), std::chrono::system_clock::now());
}

void FakeCanBus::deliver(const can_frame& frame, SteadyTime received) {
    // The test's clock stands in for both of the kernel's clocks.
    deliver(frame, received, RealTime(received.time_since_epoch()));
}

void FakeCanBus::deliver(const can_frame& frame, SteadyTime received, RealTime stamp) {
    std::lock_guard lock(mutex_);
    // Filtering happens on arrival, so a frame already queued when a filter is installed can still
    // be read.
    if (filter_ && !filter_->matches(frame.can_id)) return;
    incoming_.push_back({frame, 0, received, stamp});
    wake_readers();
}

void FakeCanBus::deliver_read_error(int error) {
    std::lock_guard lock(mutex_);
    // Errors bypass the filter and keep their place in the queue, so the failure shows up after
    // whatever was delivered before it.
    incoming_.push_back({{}, error, {}, {}});
    wake_readers();
}

void FakeCanBus::wake_readers() {
    // Goes through the clock so that a manual clock drops its blocked mark for these readers
    // before they run; a plain notify would leave them counted as asleep.
    clock_.notify_all(changed_);
}

void FakeCanBus::stall_reads() {
    std::lock_guard lock(mutex_);
    stalled_ = true;
}

void FakeCanBus::wait_for_stalled_read() const {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return read_stalled_; });
}

void FakeCanBus::resume_reads() {
    std::lock_guard lock(mutex_);
    stalled_ = false;
    changed_.notify_all();
}

std::vector<can_frame> FakeCanBus::written() const {
    std::lock_guard lock(mutex_);
    return written_;
}

std::optional<can_types::CanFilter> FakeCanBus::filter() const {
    std::lock_guard lock(mutex_);
    return filter_;
}

std::size_t FakeCanBus::write_attempts() const {
    std::lock_guard lock(mutex_);
    return write_attempts_;
}

void FakeCanBus::fail_writes_with(int error, std::size_t after) {
    std::lock_guard lock(mutex_);
    permanent_error_ = error;
    taken_before_failing_ = after;
}

void FakeCanBus::refuse_writes(int attempts, int error) {
    std::lock_guard lock(mutex_);
    refused_writes_ = attempts;
    refusal_error_ = error;
}

bool FakeCanBus::wait_for_writes(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return written_.size() >= count; });
}

CanOpener FakeCanBus::opener_for(std::shared_ptr<FakeCanBus> bus) {
    // The opener shares ownership, so the bus lives as long as any copy of it.
    return [bus](const std::string&) { return OpenedLink{bus, {}}; };
}

std::error_code FakeCanBus::install_filter(const can_types::CanFilter& filter) {
    std::lock_guard lock(mutex_);
    filter_ = filter;
    return {};
}

std::error_code FakeCanBus::try_read(can_frame& frame) {
    std::unique_lock lock(mutex_);
    if (stalled_) {
        read_stalled_ = true;
        changed_.notify_all();
        // Waits on the condition variable directly, so a stalled reader is not counted as a task
        // waiting on the clock.
        changed_.wait(lock, [this] { return !stalled_; });
        read_stalled_ = false;
    }
    if (incoming_.empty()) {
        empty_at_ = clock_.now();
        return os_error(EAGAIN);
    }
    const Incoming next = incoming_.front();
    incoming_.pop_front();
    frame = next.frame;
    // A failed read uses up its entry but leaves the frame count and the last arrival as they
    // were.
    if (next.error != 0) return os_error(next.error);
    ++frames_read_;
    last_arrival_ = {next.received, next.stamp, true};
    return {};
}

ArrivalTime FakeCanBus::last_arrival() const {
    std::lock_guard lock(mutex_);
    return last_arrival_;
}

SteadyTime FakeCanBus::queue_empty_at() const {
    std::lock_guard lock(mutex_);
    return empty_at_;
}

ReceiveCounts FakeCanBus::receive_counts() const {
    std::lock_guard lock(mutex_);
    return {frames_read_, 0};  // the queue has no limit, so nothing is ever dropped
}

void FakeCanBus::wait_readable(SteadyTime deadline) {
    std::unique_lock lock(mutex_);
    clock_.wait_until(lock, changed_, deadline, [this] { return !incoming_.empty(); }, {});
}

std::error_code FakeCanBus::try_write(const can_frame& frame) {
    std::lock_guard lock(mutex_);
    ++write_attempts_;
    // With a count of 2 the next two writes pass this check, and later ones fail. Once the
    // permanent error takes effect, it comes before any temporary refusals still left.
    if (permanent_error_ != 0) {
        if (taken_before_failing_ == 0) return os_error(permanent_error_);
        --taken_before_failing_;
    }
    if (refused_writes_ > 0) {
        --refused_writes_;
        return os_error(refusal_error_);
    }
    written_.push_back(frame);
    changed_.notify_all();
    return {};
}

// Returns at once, since refusals run out by attempts and not by time.
void FakeCanBus::wait_writable(std::chrono::milliseconds) {}

}  // namespace tavix::test
