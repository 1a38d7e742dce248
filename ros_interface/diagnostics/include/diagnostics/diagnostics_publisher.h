// Publishes health reports on "/diagnostics" with diagnostic_updater's statuses, as often as the
// caller does. The updater's message headers only compile as C++17, so this interface carries
// plain values and no ROS type.
#pragma once

#include <memory>
#include <string>
#include <variant>

#include "diagnostics/health_report.h"
#include "ros1/error.h"

namespace tavix::diagnostics {

class DiagnosticsPublisher {
  public:
    // Advertises "/diagnostics". The ROS client must be started, and the caller has asked the
    // master, as for every advertisement.
    static ros1::Result<std::unique_ptr<DiagnosticsPublisher>> advertise();
    ~DiagnosticsPublisher();
    DiagnosticsPublisher(const DiagnosticsPublisher&) = delete;
    DiagnosticsPublisher& operator=(const DiagnosticsPublisher&) = delete;

    // Publishes the four statuses of the report as one DiagnosticArray.
    ros1::Result<std::monostate> publish(const HealthReport& report);

  private:
    struct Updater;
    explicit DiagnosticsPublisher(std::unique_ptr<Updater> updater);
    std::unique_ptr<Updater> updater_;
};

}  // namespace tavix::diagnostics
