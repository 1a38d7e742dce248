// The IMU model table, the shared IMU record and the rule that turns the ID parameters into the
// IMU's identity.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "task/clock.h"
#include "task/shared.h"

namespace tavix {

inline constexpr std::uint8_t IMU_CLASS = 0x0B;

// The first three bytes of every CAN identifier the IMU sends or receives.
struct ImuId {
    std::uint8_t class_ = IMU_CLASS;
    std::uint8_t type_id = 0;
    std::uint8_t number = 0;

    std::array<std::uint8_t, 3> prefix() const { return {class_, type_id, number}; }
    friend bool operator==(const ImuId&, const ImuId&) = default;
};

struct ImuConfig {
    std::string name;
    std::uint8_t period_ms = 0;
    friend bool operator==(const ImuConfig&, const ImuConfig&) = default;
};

struct Quat {
    double x = 0, y = 0, z = 0, w = 1;
    friend bool operator==(const Quat&, const Quat&) = default;
};

struct Vec3 {
    double x = 0, y = 0, z = 0;
    friend bool operator==(const Vec3&, const Vec3&) = default;
};

// The published values of one whole sample set, as the receive path completed it.
struct ImuSample {
    Quat orientation;
    Vec3 angular_velocity;
    Vec3 linear_acceleration;
    SteadyTime completed_at{};   // when its completing frame arrived
    RealTime completed_stamp{};  // and that frame's receive stamp
    std::uint64_t opening = 0;   // over which opening of the interface it came
    // The period of the IMU's sets it is one of; 0 for `frames`.
    std::chrono::nanoseconds set_period{0};
    // The record's values as frames came, not one set's: a stream without a regular order, of
    // which each tick publishes the newest.
    bool frames = false;
    // Gathered from frames kept while the IMU's order was learned: held by the node, not late
    // on the bus, so a tick sends these beside its allowance for late sets (unless the IMU
    // is faster than the ticks: then the rate bound holds for them as for any set).
    bool held = false;
    // The set's place among the sets the receive path closed, whole or not, so that sets taken
    // late and bunched are not told from sets lost in between by their arrivals; 0: unknown.
    std::uint64_t number = 0;
    friend bool operator==(const ImuSample&, const ImuSample&) = default;
};

// Whole sets completed and not yet taken by the publishing task, oldest first. A set that
// misses its tick waits here for a later one instead of being overwritten in the record. Fixed
// storage: pushing allocates nothing; a push into a full queue drops the oldest.
class SampleQueue {
  public:
    // Holds this many periods of sets: a publishing task stalled for that long loses nothing.
    static constexpr std::size_t CAPACITY = 16;

    // Gives whether the oldest set was dropped to make room (values of frames that newer ones
    // supersede are not a set).
    bool push(const ImuSample& sample) {
        const bool full = size_ == CAPACITY;
        const bool lost = full && !(*this)[0].frames;
        if (full) pop();
        samples_[(first_ + size_) % CAPACITY] = sample;
        ++size_;
        overflowed_ = overflowed_ || full;
        return lost;
    }
    // A push dropped a set since the publishing task last looked.
    bool overflowed() const { return overflowed_; }
    void clear_overflowed() { overflowed_ = false; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // The k-th oldest.
    const ImuSample& operator[](std::size_t k) const { return samples_[(first_ + k) % CAPACITY]; }
    ImuSample& newest() { return samples_[(first_ + size_ - 1) % CAPACITY]; }
    // Drops the oldest.
    void pop() {
        if (size_ == 0) return;
        first_ = (first_ + 1) % CAPACITY;
        --size_;
    }
    void clear() {
        first_ = size_ = 0;
        overflowed_ = false;
    }

  private:
    std::array<ImuSample, CAPACITY> samples_{};
    std::size_t first_ = 0;
    std::size_t size_ = 0;
    bool overflowed_ = false;
};

// Shared between the CAN side (writer) and the supervision and publishing tasks, which work
// on copies taken under its lock. Copy-assigning into an existing copy reuses its storage.
struct ImuDevice {
    std::string frame_name;
    std::map<std::uint8_t, ImuConfig> models;
    std::optional<ImuId> id;
    std::optional<SteadyTime> last_rx;
    std::uint8_t heartbeat_status = 0;
    Quat orientation;
    Vec3 angular_velocity;
    Vec3 linear_acceleration;
    bool new_data = false;
    // The arrival of the frame that completed the newest measurement (a set's last frame, or
    // the newest frame as frames come), and its receive stamp as read.
    SteadyTime completed_at{};
    RealTime completed_stamp{};
    std::optional<Vec3> mag_raw;  // raw signed 16-bit counts
    std::uint8_t mag_error = 0;
    // How many field frames arrived, and the newest one's receive stamp: the publishing task
    // sends each field once on the stamped topic by comparing counts, with the tick whose cut
    // lies after its arrival, as the set it came with.
    std::uint64_t mag_frames = 0;
    RealTime mag_stamp{};
    // The newest field frames: number n (from 1) at fields[(n - 1) % FIELDS_KEPT], so a field
    // frame that came after one tick's cut is still there for the next.
    struct FieldFrame {
        Vec3 raw;
        std::uint8_t error = 0;
        SteadyTime at{};
        RealTime stamp{};
    };
    static constexpr std::size_t FIELDS_KEPT = 8;
    std::array<FieldFrame, FIELDS_KEPT> fields{};
    std::optional<float> mag_scale;
    // Whole sets not yet published (the receive path pushes, the publishing task takes).
    SampleQueue completed;
    // How often the CAN handler opened the interface again after it was removed.
    std::uint64_t interface_reopened = 0;
};

// Queues the record's current measurement, as a whole set of that period (or `frames`) has
// just left it, for publishing. Gives whether an unpublished set was dropped to make room.
inline bool queue_sample(ImuDevice& device, std::chrono::nanoseconds set_period = {},
                         bool frames = false) {
    return device.completed.push({.orientation = device.orientation,
                                  .angular_velocity = device.angular_velocity,
                                  .linear_acceleration = device.linear_acceleration,
                                  .completed_at = device.completed_at,
                                  .completed_stamp = device.completed_stamp,
                                  .opening = device.interface_reopened,
                                  .set_period = set_period,
                                  .frames = frames});
}

// The record as the node's tasks share it.
using SharedImu = SharedHandle<ImuDevice>;

// Both IDs 0: automatic recognition (no identity yet). Both non-zero: the identity from their
// low 8 bits, announced at INFO. Exactly one 0: a crash.
ImuDevice new_imu_device(std::int64_t type_id, std::int64_t number, std::string frame_name);

// The model's entry in the record's table; nullptr for a model id not in it.
const ImuConfig* find_model(const ImuDevice& device, std::uint8_t model_id);

// The model's period in milliseconds; crashes for a model id not in the table.
std::uint8_t model_period(const ImuDevice& device, std::uint8_t model_id);

}  // namespace tavix
