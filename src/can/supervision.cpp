#include "can/supervision.h"

#include "console/log.h"
#include "console/messages.h"
#include "crash_report/debug_form.h"
#include "crash_report/fatal.h"
#include "imu/frame_decoding.h"

namespace tavix {
namespace {

void send(CanWriteHalf& writer, const can_types::CanMessage& message) {
    if (auto error = writer.write_frame(can_types::to_frame(message)))
        crash_report::crash_with("Failed to send can message",
                                 crash_report::debug_os_error(error.value()));
}

}  // namespace

void supervise_link(CanWriteHalf writer, SharedSettings settings, SharedImu device,
                    const CanTimings& timings, std::stop_token stop, TaskClock& clock) {
    const ImuId id = device->with([](const ImuDevice& d) { return d.id.value_or(ImuId{}); });
    bool online = false;
    TaskClock::time_point last_offline_report = clock.now();
    ImuDevice snapshot;
    for (;;) {
        device->with([&snapshot](const ImuDevice& d) { snapshot = d; });
        if (!clock.sleep_until(clock.now() + timings.supervision_cycle, stop)) return;
        if (!snapshot.last_rx) continue;
        const TaskClock::time_point now = clock.now();
        if (now - *snapshot.last_rx >= timings.offline_after) {
            if (now - last_offline_report >= timings.offline_after) {
                log(LogLevel::Error, translate("device-offline"));
                last_offline_report = now;
            }
            online = false;
            continue;
        }
        if (!online) {
            online = true;
            log(LogLevel::Info, translate("device-online"));
        }
        if (snapshot.heartbeat_status == 0) {
            send(writer, state_command(id));
            continue;
        }
        const bool pending =
            settings->with([](DeviceSettings& s) { return std::exchange(s.pending, false); });
        if (!pending) continue;
        const auto values = settings->with([](const DeviceSettings& s) { return s.values; });
        for (std::uint8_t i = 0; i < values.size(); ++i) {
            send(writer, command_message(id, setting_code(i), {values[i]}));
        }
    }
}

}  // namespace tavix
