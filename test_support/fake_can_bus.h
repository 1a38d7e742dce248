// An in-process CAN bus for tests: frames put on it reach the reader through the installed
// filter (as the kernel applies it on receipt), and everything written is recorded.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "can/can_link.h"

namespace tavix::test {

can_frame extended_frame(std::uint32_t id, std::initializer_list<std::uint8_t> data);
can_frame standard_frame(std::uint32_t id, std::initializer_list<std::uint8_t> data);

class FakeCanBus : public CanLink {
  public:
    // Frames arrive, and readers wait, on `clock`.
    explicit FakeCanBus(TaskClock& clock = steady_task_clock()) : clock_(clock) {}

    // A frame arriving from the bus now (data, remote, error, standard: as given).
    void deliver(const can_frame& frame);
    // A frame that arrived at `received`, stamped with that time.
    void deliver(const can_frame& frame, SteadyTime received);
    // A frame that arrived at `received` with the given receive stamp.
    void deliver(const can_frame& frame, SteadyTime received, RealTime stamp);
    // A failed read, as a socket reports it.
    void deliver_read_error(int error);

    std::vector<can_frame> written() const;
    std::optional<can_types::CanFilter> filter() const;
    std::size_t write_attempts() const;
    // Once `after` more writes were taken, every later write fails with the error (0: none
    // fails any more).
    void fail_writes_with(int error, std::size_t after = 0);
    // The next `attempts` writes fail with the error, then writes succeed again.
    void refuse_writes(int attempts, int error);
    // Reads block from now on, as a reader that is not scheduled, until resumed.
    void stall_reads();
    void resume_reads();
    // Waits until a read is held up by stall_reads().
    void wait_for_stalled_read() const;
    // Waits until at least `count` frames were written.
    bool wait_for_writes(std::size_t count, std::chrono::milliseconds timeout) const;

    // An opener that gives this bus for any name.
    static CanOpener opener_for(std::shared_ptr<FakeCanBus> bus);

    std::error_code install_filter(const can_types::CanFilter& filter) override;
    std::error_code try_read(can_frame& frame) override;
    ArrivalTime last_arrival() const override;
    SteadyTime queue_empty_at() const override;
    void wait_readable(SteadyTime deadline) override;
    std::error_code try_write(const can_frame& frame) override;
    void wait_writable(std::chrono::milliseconds timeout) override;
    ReceiveCounts receive_counts() const override;

  private:
    struct Incoming {
        can_frame frame;
        int error;
        SteadyTime received;
        RealTime stamp;
    };
    // With the lock held: a frame or error came in.
    void wake_readers();

    TaskClock& clock_;
    mutable std::mutex mutex_;
    mutable std::condition_variable_any changed_;
    bool stalled_ = false;
    bool read_stalled_ = false;
    ArrivalTime last_arrival_;
    SteadyTime empty_at_{};
    std::deque<Incoming> incoming_;
    std::vector<can_frame> written_;
    std::optional<can_types::CanFilter> filter_;
    std::size_t write_attempts_ = 0;
    std::uint64_t frames_read_ = 0;
    int refused_writes_ = 0;
    int refusal_error_ = 0;
    int permanent_error_ = 0;
    std::size_t taken_before_failing_ = 0;
};

}  // namespace tavix::test
