#include "ros_node/ros_handler.h"

#include <optional>
#include <string>

#include "console/log.h"
#include "crash_report/fatal.h"
#include "imu/message_building.h"
#include "ros1/node.h"
#include "ros1/publisher.h"
#include "ros_node/ros_failure.h"
#include "task/sleeper.h"

namespace tavix {
namespace {

using ImuPublisher = ros1::Publisher<msg_conv::Imu>;
using MagneticPublisher = ros1::Publisher<msg_conv::Vector3>;

// The process-wide "/magnetic_data" publisher, advertised at the first good sample.
struct MagneticSlot {
    std::mutex mutex;
    std::optional<MagneticPublisher> publisher;
};
MagneticSlot MAGNETIC_PUBLISHER;

class RosSink : public PublishSink {
  public:
    explicit RosSink(ImuPublisher imu) : imu_(std::move(imu)) {}

    void publish_imu(const msg_conv::Imu& message) override {
        auto result = imu_.publish(message);
        if (auto* e = std::get_if<ros1::RosInterfaceError>(&result)) ros_failure(e->debug());
    }

    void publish_magnetic(const msg_conv::Vector3& field) override {
        std::optional<ros1::Result<std::monostate>> result;
        {
            // Only this task takes the slot's lock; advertising once under it keeps the
            // publisher unique.
            std::lock_guard lock(MAGNETIC_PUBLISHER.mutex);
            if (!MAGNETIC_PUBLISHER.publisher) {
                auto advertised = MagneticPublisher::advertise("/magnetic_data");
                if (auto* e = std::get_if<ros1::RosInterfaceError>(&advertised))
                    ros_failure(e->debug());
                MAGNETIC_PUBLISHER.publisher.emplace(
                    std::move(std::get<MagneticPublisher>(advertised)));
            }
            result = MAGNETIC_PUBLISHER.publisher->publish(field);
        }
        if (auto* e = std::get_if<ros1::RosInterfaceError>(&*result))
            ros_failure(e->debug(), "Failed to publish magnetic data");
    }

  private:
    ImuPublisher imu_;
};

}  // namespace

void run_publish_cycles(const SharedImu& device, std::chrono::nanoseconds period, PublishSink& sink,
                        std::stop_token stop, LinkHealth* health, PublishSchedule* schedule) {
    if (period <= std::chrono::nanoseconds::zero())
        crash_report::crash("`period` must be non-zero.");
    Sleeper sleeper(std::move(stop));
    ImuDevice snapshot;
    msg_conv::Imu imu_message;
    const auto start = std::chrono::steady_clock::now();
    if (schedule) schedule->start(start, period);
    for (std::int64_t tick = 0;; ++tick) {
        // The snapshot and the clearing of new_data are one locked step, so a measurement
        // stored meanwhile keeps its mark for the next cycle.
        const bool new_data = device->with([&snapshot](ImuDevice& d) {
            snapshot = d;
            const bool was_set = d.new_data;
            d.new_data = false;
            return was_set;
        });
        if (new_data) {
            build_imu_message(snapshot, imu_message);
            const auto published_at = std::chrono::steady_clock::now();
            sink.publish_imu(imu_message);
            if (health) {
                count_up(health->imu_published);
                health->newest_measurement_age_ns.store(
                    (published_at - snapshot.measured_at).count(), std::memory_order_relaxed);
            }
        }
        if (auto field = magnetic_vector(snapshot)) {
            if (snapshot.mag_error != 0) {
                log(LogLevel::Error, "Failed to get magnetic data, error code: " +
                                         std::to_string(snapshot.mag_error));
            } else {
                sink.publish_magnetic(*field);
            }
        }
        if (!sleeper.until(start + tick * period)) return;
    }
}

void run_ros_publisher(SharedImu device, std::uint8_t period_ms, std::stop_token stop,
                       SharedLinkHealth health, std::shared_ptr<PublishSchedule> schedule) {
    auto advertised = ImuPublisher::advertise("/imu_data");
    if (auto* e = std::get_if<ros1::RosInterfaceError>(&advertised)) ros_failure(e->debug());
    RosSink sink(std::move(std::get<ImuPublisher>(advertised)));
    run_publish_cycles(device, std::chrono::milliseconds(period_ms), sink, stop, health.get(),
                       schedule.get());
}

}  // namespace tavix
