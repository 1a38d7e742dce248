#include "ros_node/ros_handler.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <thread>

#include "console/log.h"
#include "crash_report/fatal.h"
#include "imu/message_building.h"
#include "ros1/master.h"
#include "ros1/node.h"
#include "ros1/publisher.h"
#include "ros_node/ros_failure.h"
#include "task/imu_clock.h"
#include "task/thread_name.h"

namespace tavix {
namespace {

using ImuPublisher = ros1::Publisher<msg_conv::Imu>;
using MagneticPublisher = ros1::Publisher<msg_conv::Vector3>;
using MagneticFieldPublisher = ros1::Publisher<msg_conv::MagneticField>;

// The process-wide "/magnetic_data" publisher, advertised at the first good sample.
struct MagneticSlot {
    std::mutex mutex;
    std::optional<MagneticPublisher> publisher;
    std::jthread confirmation;
};
MagneticSlot MAGNETIC_PUBLISHER;

// The master lists this node as the topic's publisher, or the node ends as for a lost master.
void confirm_or_fail(const std::string& topic) {
    ros_value(ros1::confirm_publisher(topic));
}

class RosSink : public PublishSink {
  public:
    explicit RosSink(ImuPublisher imu) : imu_(std::move(imu)) {}

    void publish_imu(const msg_conv::Imu& message) override { ros_value(imu_.publish(message)); }

    void publish_magnetic(const msg_conv::Vector3& field) override {
        std::optional<ros1::Result<std::monostate>> result;
        {
            // Only this task takes the slot's lock; advertising once under it keeps the
            // publisher unique.
            std::lock_guard lock(MAGNETIC_PUBLISHER.mutex);
            if (!MAGNETIC_PUBLISHER.publisher) {
                ros1::MasterPhase phase("advertising /magnetic_data", master_failure);
                MAGNETIC_PUBLISHER.publisher.emplace(
                    ros_value(MagneticPublisher::advertise("/magnetic_data")));
                // Confirmed beside the cycles, which go on meanwhile.
                MAGNETIC_PUBLISHER.confirmation = std::jthread([] {
                    name_this_thread("confirm_mag");
                    ros1::MasterPhase confirming("confirming /magnetic_data", master_failure);
                    confirm_or_fail("/magnetic_data");
                });
            }
            result = MAGNETIC_PUBLISHER.publisher->publish(field);
        }
        ros_value(std::move(*result), "Failed to publish magnetic data");
    }

    void publish_magnetic_field(const msg_conv::MagneticField& message) override {
        if (!field_) {
            ros1::MasterPhase phase("advertising /magnetic_field", master_failure);
            field_.emplace(ros_value(MagneticFieldPublisher::advertise("/magnetic_field")));
            field_confirmation_ = std::jthread([] {
                name_this_thread("confirm_field");
                ros1::MasterPhase confirming("confirming /magnetic_field", master_failure);
                confirm_or_fail("/magnetic_field");
            });
        }
        ros_value(field_->publish(message));
    }

  private:
    ImuPublisher imu_;
    std::optional<MagneticFieldPublisher> field_;
    std::jthread field_confirmation_;
};

}  // namespace

namespace {

// One cycle's work on the shared record and the sink.
class Cycle {
  public:
    Cycle(const SharedImu& device, PublishSink& sink, const RosPublisherEnvironment& environment,
          std::chrono::nanoseconds period)
        : device_(device),
          sink_(sink),
          clock_(environment.clock),
          health_(environment.health),
          gate_(environment.gate),
          options_(environment.options),
          period_(period),
          imu_period_(0) {
        if (options_.imu_clock_stamp) imu_clock_.emplace(period);
    }

    // The snapshot of the open cut's tick (`at_cut`), or the extra one at the start. The tick
    // sends the queued sets completed before its cut; those after it wait for the next tick,
    // so overdue ticks run back to back each send their own.
    void run(bool at_cut, bool catching_up) {
        const std::size_t allowance = std::min(unused_ticks_ + 1, UNUSED_TICKS_KEPT + 1);
        // The extra snapshot at the start takes every set queued.
        const SteadyTime cut = at_cut ? gate_.open_cut() : SteadyTime::max();
        // The snapshot, the sets this tick takes and the clearing of new_data are one locked
        // step, so a set completed meanwhile stays queued for the next tick.
        const Taken taken = device_->with([&](ImuDevice& d) {
            snapshot_ = d;
            std::size_t due = 0;
            while (due < d.completed.size() && d.completed[due].completed_at <= cut) ++due;
            // The queue overflowed since the last tick and holds no set before the cut: more
            // sets completed than it holds (a flooded bus) pushed out those before the cut, and
            // the oldest left is the nearest to it.
            if (due == 0 && d.completed.overflowed())
                due = std::min<std::size_t>(1, d.completed.size());
            d.completed.clear_overflowed();
            for (std::size_t k = 0; k < due; ++k) d.completed.pop();
            d.new_data = !d.completed.empty();
            return choose(snapshot_.completed, due, allowance);
        });
        publish_phase(gate_.snapshot_taken(at_cut, catching_up));
        // Before the first snapshot nothing was published that a set could miss.
        if (snapshots_ != 0) {
            if (taken.lost != 0)
                count_up(health_.publishing.sets_not_sent_in_time, std::uint64_t{taken.lost});
            if (taken.superseded != 0)
                count_up(health_.publishing.sets_superseded, std::uint64_t{taken.superseded});
        }
        ++snapshots_;
        for (std::size_t k = 0; k < taken.sent; ++k) {
            const ImuSample& sample = snapshot_.completed[taken.send[k]];
            snapshot_.orientation = sample.orientation;
            snapshot_.angular_velocity = sample.angular_velocity;
            snapshot_.linear_acceleration = sample.linear_acceleration;
            snapshot_.completed_at = sample.completed_at;
            snapshot_.completed_stamp = sample.completed_stamp;
            // Values of frames as they came are no set: they keep their receive stamp and stay
            // out of the IMU clock's fit.
            if (imu_clock_ && !sample.frames) stamp_on_the_imus_clock(sample);
            publish_imu();
        }
        unused_ticks_ = allowance - taken.allowed;
        if (auto field = magnetic_vector(snapshot_)) {
            if (snapshot_.mag_error != 0) {
                log(LogLevel::Error, "Failed to get magnetic data, error code: " +
                                         std::to_string(snapshot_.mag_error));
            } else {
                sink_.publish_magnetic(*field);
            }
        }
        publish_magnetic_fields(cut);
        // After the tick's messages have gone: a refit takes a pass over two minutes of sets.
        if (imu_clock_) imu_clock_->refit_if_due();
    }

  private:
    struct Taken {
        std::array<std::size_t, SampleQueue::CAPACITY> send{};  // this tick's, oldest first
        std::size_t sent = 0;
        std::size_t allowed = 0;     // of them, those the allowance counts
        std::size_t lost = 0;        // sets no tick can send in time
        std::size_t superseded = 0;  // sets of an IMU faster than the ticks
    };

    // Of the `due` oldest queued samples, those this tick sends, oldest first: every set held
    // while the IMU's order was learned, and the newest `allowance` of the others (sets, and
    // values of frames: only the newest of those in a row, as each tick publishes the newest
    // values). The older sets beyond the allowance are lost, or superseded where the IMU keeps
    // sets faster than the ticks come; so are held ones then, for the rate bound holds for
    // them too.
    Taken choose(const SampleQueue& queue, std::size_t due, std::size_t allowance) const {
        const auto superseded_by_next = [&](std::size_t k) {
            return queue[k].frames && k + 1 < due && queue[k + 1].frames;
        };
        // The IMU's period as the ticks fitted it over many sets, else as its order was learned.
        const auto faster_than_ticks = [&](const ImuSample& sample) {
            const auto imu_period =
                imu_period_ > std::chrono::nanoseconds::zero() ? imu_period_ : sample.set_period;
            return imu_period > std::chrono::nanoseconds::zero() && imu_period * 10 < period_ * 9;
        };
        const auto beside_allowance = [&](const ImuSample& sample) {
            return sample.held && !faster_than_ticks(sample);
        };
        std::size_t candidates = 0;
        for (std::size_t k = 0; k < due; ++k)
            candidates += !beside_allowance(queue[k]) && !superseded_by_next(k);
        std::size_t skip = candidates > allowance ? candidates - allowance : 0;
        Taken t;
        for (std::size_t k = 0; k < due; ++k) {
            const ImuSample& sample = queue[k];
            const bool beside = beside_allowance(sample);
            if (!beside && superseded_by_next(k)) continue;
            if (!beside && skip > 0) {
                --skip;
                if (sample.frames) continue;
                ++(faster_than_ticks(sample) ? t.superseded : t.lost);
                continue;
            }
            t.send[t.sent++] = k;
            t.allowed += !beside;
        }
        return t;
    }

    // The set's beat on the IMU's clock, on the realtime clock as its receive stamp is. Until
    // the fit converges, the receive stamp.
    void stamp_on_the_imus_clock(const ImuSample& sample) {
        const auto beat = imu_clock_->stamp(sample.completed_at, sample.opening, sample.number);
        // The realtime clock less the steady one. Each read of the socket measures it a few
        // microseconds apart, so the offset kept follows them by 0.1 us a set at most, and is
        // taken anew only when the realtime clock stepped (a millisecond or more).
        const auto measured = std::chrono::duration_cast<std::chrono::nanoseconds>(
            sample.completed_stamp.time_since_epoch() - sample.completed_at.time_since_epoch());
        const bool stepped = !real_offset_ || std::chrono::abs(measured - *real_offset_) >=
                                                  std::chrono::milliseconds(1);
        if (stepped)
            real_offset_ = measured;
        else
            *real_offset_ += std::clamp(measured - *real_offset_, -OFFSET_STEP, OFFSET_STEP);
        if (beat) {
            RealTime stamp{std::chrono::duration_cast<RealTime::duration>(beat->time_since_epoch() +
                                                                          *real_offset_)};
            // In this order: never after the set's own receive stamp, never before the stamp
            // before it but where the realtime clock stepped.
            if (!stepped && last_imu_stamp_ && stamp < *last_imu_stamp_) stamp = *last_imu_stamp_;
            snapshot_.completed_stamp = std::min(stamp, sample.completed_stamp);
        }
        last_imu_stamp_ = snapshot_.completed_stamp;
        const ImuClock::State state = imu_clock_->state();
        constexpr auto r = std::memory_order_relaxed;
        health_.publishing.imu_clock_fitted.store(beat.has_value(), r);
        health_.publishing.imu_clock_period_ps.store(std::llround(state.period_ns * 1e3), r);
        health_.publishing.arrival_spread_ns.store(state.spread.count(), r);
    }

    void publish_imu() {
        build_imu_message(snapshot_, imu_message_, options_);
        const auto published_at = clock_.now();
        sink_.publish_imu(imu_message_);
        count_up(health_.publishing.imu_published);
        health_.publishing.newest_measurement_age_ns.store(
            (published_at - snapshot_.completed_at).count(), std::memory_order_relaxed);
    }

    // Each field frame once, oldest first: the bare topic repeats the newest sample every
    // cycle, a filter must not take it twice. A frame that arrived after the tick's cut goes
    // with the next tick, as the set that came with it does, so that the two carry one tick's
    // time.
    void publish_magnetic_fields(SteadyTime cut) {
        if (!options_.magnetic_field) return;
        constexpr std::size_t KEPT = ImuDevice::FIELDS_KEPT;
        const std::uint64_t newest = snapshot_.mag_frames;
        std::uint64_t n = field_frames_sent_;
        if (newest - n > KEPT) {
            // More came since the last tick than the record keeps: the oldest are gone. Without
            // a scale they had no value to publish anyway.
            if (snapshot_.mag_scale)
                count_up(health_.publishing.fields_overwritten, newest - KEPT - n);
            n = newest - KEPT;
        }
        std::uint64_t due = n;
        while (due < newest && snapshot_.fields[due % KEPT].at <= cut) ++due;
        if (!snapshot_.mag_scale) {
            // Without a scale a field has no value: the newest one due waits for it.
            if (due > n) field_frames_sent_ = due - 1;
            return;
        }
        for (; n < due; ++n) {
            const ImuDevice::FieldFrame& frame = snapshot_.fields[n % KEPT];
            if (frame.error != 0) continue;
            snapshot_.mag_raw = frame.raw;
            snapshot_.mag_stamp = frame.stamp;
            const auto field = magnetic_vector(snapshot_);
            if (!build_magnetic_field_message(snapshot_, *field, *options_.magnetic_field,
                                              options_.reception_stamp, field_message_)) {
                count_up(health_.publishing.fields_not_finite);
                continue;
            }
            sink_.publish_magnetic_field(field_message_);
        }
        field_frames_sent_ = due;
    }

    void publish_phase(const TickPhase::State& state) {
        imu_period_ = state.imu_period;
        constexpr auto r = std::memory_order_relaxed;
        health_.publishing.ticks_locked.store(state.locked, r);
        health_.publishing.cut_after_set_ns.store(state.cut_after_set.count(), r);
        health_.publishing.cut_margin_ns.store(state.margin.count(), r);
        health_.publishing.imu_period_ns.store(state.imu_period.count(), r);
    }

    const SharedImu& device_;
    PublishSink& sink_;
    TaskClock& clock_;
    LinkHealth& health_;
    SnapshotGate& gate_;
    const ImuMessageOptions& options_;
    std::chrono::nanoseconds period_;      // the ticks'
    std::chrono::nanoseconds imu_period_;  // the IMU's, as the ticks last fitted it; 0: unknown
    std::optional<ImuClock> imu_clock_;    // with ~stamp_source imu_clock
    static constexpr std::chrono::nanoseconds OFFSET_STEP{100};
    std::optional<std::chrono::nanoseconds> real_offset_;
    std::optional<RealTime> last_imu_stamp_;
    ImuDevice snapshot_;
    msg_conv::Imu imu_message_;
    msg_conv::MagneticField field_message_;
    std::uint64_t field_frames_sent_ = 0;
    std::size_t unused_ticks_ = 0;  // ticks whose message a later tick may still send
    std::uint64_t snapshots_ = 0;
};

}  // namespace

void run_publish_cycles(const SharedImu& device, std::chrono::nanoseconds period, PublishSink& sink,
                        const RosPublisherEnvironment& environment) {
    if (period <= std::chrono::nanoseconds::zero())
        crash_report::crash("`period` must be non-zero.");
    TaskClock& clock = environment.clock;
    LinkHealth& health = environment.health;
    SnapshotGate& gate = environment.gate;
    const std::stop_token& stop = environment.stop;
    Cycle cycle(device, sink, environment, period);
    gate.start(clock.now() - CUT_BEFORE_TICK, period);
    // The snapshot once the receive task has read up to the open cut.
    const auto drained = [&] {
        switch (gate.wait_for_drain(stop)) {
            case SnapshotGate::Drain::Stopped:
                return false;
            case SnapshotGate::Drain::Waited:
                count_up(health.publishing.ticks_waited_for_drain);
                break;
            case SnapshotGate::Drain::GivenUp:
                count_up(health.publishing.drain_waits_given_up);
                break;
            case SnapshotGate::Drain::Ready:
                break;
        }
        return true;
    };
    // A first cycle at the start, then the first tick at once.
    if (!drained()) return;
    cycle.run(false, false);
    for (;;) {
        const auto due = gate.open_cut() + CUT_BEFORE_TICK;
        if (!clock.sleep_until(due, stop)) return;
        // Late by more than half a period: catching up, which says nothing of the IMU's phase.
        const bool catching_up = clock.now() - due > period / 2;
        if (!drained()) return;
        cycle.run(true, catching_up);
    }
}

void run_ros_publisher(SharedImu device, ModelPeriod period,
                       const RosPublisherEnvironment& environment) {
    std::optional<RosSink> sink;
    {
        ros1::MasterPhase phase("advertising /imu_data", master_failure);
        auto advertised = ros_value(ImuPublisher::advertise("/imu_data"));
        confirm_or_fail("/imu_data");
        sink.emplace(std::move(advertised));
    }
    run_publish_cycles(device, period.value(), *sink, environment);
}

}  // namespace tavix
