// Publishes health reports on "/diagnostics" through diagnostic_updater, once per
// "~diagnostic_period" (1 s by default). The updater's message headers only compile as C++17,
// so this interface carries plain values and no ROS type.
#pragma once

#include <memory>
#include <string>

#include "health/health_report.h"

namespace tavix::diagnostics {

class DiagnosticsPublisher {
  public:
    // Advertises "/diagnostics" and reads the period. The ROS client must be started, and the
    // caller has asked the master, as for every advertisement. Nothing on failure, with the
    // client's error text in `error`.
    static std::unique_ptr<DiagnosticsPublisher> advertise(std::string& error);
    ~DiagnosticsPublisher();
    DiagnosticsPublisher(const DiagnosticsPublisher&) = delete;
    DiagnosticsPublisher& operator=(const DiagnosticsPublisher&) = delete;

    // Seconds between two updates.
    double period() const;

    // Publishes the four statuses of the report as one DiagnosticArray. False with the client's
    // error text in `error` when the client failed.
    bool publish(const HealthReport& report, std::string& error);

  private:
    struct Updater;
    explicit DiagnosticsPublisher(std::unique_ptr<Updater> updater);
    std::unique_ptr<Updater> updater_;
};

}  // namespace tavix::diagnostics
