#include "diagnostics/diagnostics_publisher.h"

#include <diagnostic_msgs/DiagnosticArray.h>
#include <diagnostic_updater/diagnostic_updater.h>
#include <diagnostic_updater/update_functions.h>
#include <ros/console.h>
#include <ros/node_handle.h>
#include <ros/this_node.h>

#include <exception>
#include <limits>

namespace tavix::diagnostics {
namespace {

void fill(diagnostic_updater::DiagnosticStatusWrapper& out, const Status& status) {
    out.summary(static_cast<unsigned char>(status.level), status.message);
    for (const KeyValue& kv : status.values) out.add(kv.key, kv.value);
}

// diagnostic_updater's Updater as it publishes (the same arrays, names and start-up statuses),
// but for the period: the caller's. The Updater reads "~diagnostic_period" again at every update
// (getParamCached), a call to the master without a time limit whenever the value is not
// cached, and the reports must never wait on the master.
class StatusPublisher : public diagnostic_updater::DiagnosticTaskVector {
  public:
    StatusPublisher() : node_name_(ros::this_node::getName()) {
        ros::NodeHandle node;
        publisher_ = node.advertise<diagnostic_msgs::DiagnosticArray>("/diagnostics", 1);
    }

    void set_hardware_id(const std::string& id) { hardware_id_ = id; }

    // Runs every task and publishes their statuses as one array.
    void publish_all() {
        bool warn_no_hardware_id = hardware_id_.empty();
        std::vector<diagnostic_msgs::DiagnosticStatus> statuses;
        {
            boost::mutex::scoped_lock lock(lock_);
            for (const DiagnosticTaskInternal& task : getTasks()) {
                diagnostic_updater::DiagnosticStatusWrapper status;
                status.name = task.getName();
                status.level = 2;
                status.message = "No message was set";
                status.hardware_id = hardware_id_;
                task.run(status);
                statuses.push_back(status);
                if (status.level) warn_no_hardware_id = false;
            }
        }
        if (warn_no_hardware_id && !warned_no_hardware_id_) {
            ROS_WARN(
                "diagnostic_updater: No HW_ID was set. This is probably a bug. Please report "
                "it. For devices that do not have a HW_ID, set this value to 'none'. This "
                "warning only occurs once all diagnostics are OK so it is okay to wait until "
                "the device is open before calling setHardwareID.");
            warned_no_hardware_id_ = true;
        }
        publish(statuses);
    }

  private:
    void publish(std::vector<diagnostic_msgs::DiagnosticStatus>& statuses) {
        for (auto& status : statuses) status.name = node_name_.substr(1) + ": " + status.name;
        diagnostic_msgs::DiagnosticArray message;
        message.status = statuses;
        message.header.stamp = ros::Time::now();
        publisher_.publish(message);
    }

    void addedTaskCallback(DiagnosticTaskInternal& task) override {
        diagnostic_updater::DiagnosticStatusWrapper status;
        status.name = task.getName();
        status.summary(0, "Node starting up");
        std::vector<diagnostic_msgs::DiagnosticStatus> statuses{status};
        publish(statuses);
    }

    std::string node_name_;
    ros::Publisher publisher_;
    std::string hardware_id_;
    bool warned_no_hardware_id_ = false;
};

}  // namespace

struct DiagnosticsPublisher::Updater {
    StatusPublisher updater;
    const HealthReport* report = nullptr;  // the report being published

    // The rate check: 100 Hz means 90 to 110 Hz, over the updater's window of five updates.
    double rate_hz = 0;
    diagnostic_updater::FrequencyStatus rate{
        diagnostic_updater::FrequencyStatusParam(&rate_hz, &rate_hz, 0.1, 5)};
    std::uint64_t published_seen = 0;
    bool measuring = false;

    Updater() {
        updater.add(CAN_LINK, [this](auto& out) { fill(out, report->can_link); });
        updater.add(CAN_BUS, [this](auto& out) { fill(out, report->can_bus); });
        updater.add(IMU_DATA, [this](auto& out) { run_imu_data(out); });
        updater.add(MAGNETOMETER, [this](auto& out) { fill(out, report->magnetometer); });
    }

    // The rate check's window holds only updates while data flows: it starts afresh at the
    // first update of a flow and judges from the next one on.
    void run_imu_data(diagnostic_updater::DiagnosticStatusWrapper& out) {
        const std::uint64_t published = report->imu_published;
        const std::uint64_t new_events = published - published_seen;
        published_seen = published;
        if (!report->measure_rate || !measuring) {
            rate.clear();
            fill(out, report->imu_data);
            measuring = report->measure_rate;
            if (measuring)
                out.summary(out.OK, "Data flowing; the rate is measured from the next update");
            return;
        }
        rate_hz = report->expected_rate_hz;
        // The updater counts events one tick at a time; the task publishing /imu_data only
        // counts, so the ticks are given here, just before the count is read.
        for (std::uint64_t i = 0; i < new_events; ++i) rate.tick();
        rate.run(out);
        // What the node itself finds wrong with the data (an IMU at another period) joins the
        // rate check's verdict.
        if (report->imu_data.level != Level::Ok)
            out.mergeSummary(static_cast<unsigned char>(report->imu_data.level),
                             report->imu_data.message);
        for (const KeyValue& kv : report->imu_data.values) out.add(kv.key, kv.value);
    }
};

DiagnosticsPublisher::DiagnosticsPublisher(std::unique_ptr<Updater> updater)
    : updater_(std::move(updater)) {}
DiagnosticsPublisher::~DiagnosticsPublisher() = default;

ros1::Result<std::unique_ptr<DiagnosticsPublisher>> DiagnosticsPublisher::advertise() {
    try {
        return std::unique_ptr<DiagnosticsPublisher>(
            new DiagnosticsPublisher(std::make_unique<Updater>()));
    } catch (const std::exception& e) {
        return ros1::RosInterfaceError::ros_error(e.what());
    }
}

ros1::Result<std::monostate> DiagnosticsPublisher::publish(const HealthReport& report) {
    try {
        updater_->report = &report;
        updater_->updater.set_hardware_id(report.hardware_id);
        updater_->updater.publish_all();
        updater_->report = nullptr;
        return std::monostate{};
    } catch (const std::exception& e) {
        updater_->report = nullptr;
        return ros1::RosInterfaceError::ros_error(e.what());
    }
}

}  // namespace tavix::diagnostics
