#include "diagnostics/diagnostics_publisher.h"

#include <diagnostic_updater/diagnostic_updater.h>
#include <diagnostic_updater/update_functions.h>

#include <exception>
#include <limits>

namespace tavix::diagnostics {
namespace {

void fill(diagnostic_updater::DiagnosticStatusWrapper& out, const Status& status) {
    out.summary(static_cast<unsigned char>(status.level), status.message);
    for (const KeyValue& kv : status.values) out.add(kv.key, kv.value);
}

}  // namespace

struct DiagnosticsPublisher::Updater {
    diagnostic_updater::Updater updater;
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

double DiagnosticsPublisher::period() const {
    return updater_->updater.getPeriod();
}

ros1::Result<std::monostate> DiagnosticsPublisher::publish(const HealthReport& report) {
    try {
        updater_->report = &report;
        updater_->updater.setHardwareID(report.hardware_id);
        updater_->updater.force_update();
        updater_->report = nullptr;
        return std::monostate{};
    } catch (const std::exception& e) {
        updater_->report = nullptr;
        return ros1::RosInterfaceError::ros_error(e.what());
    }
}

}  // namespace tavix::diagnostics
