#include "can/supervision.h"

#include <optional>

#include "console/log.h"
#include "console/messages.h"
#include "crash_report/debug_form.h"
#include "crash_report/fatal.h"
#include "imu/frame_decoding.h"

namespace tavix {
namespace {

// True when the frame was taken; false when the transmit queue stayed full until `until`.
bool send(CanWriteHalf& writer, const can_types::CanMessage& message, SteadyTime until) {
    const std::error_code error = writer.write_frame(can_types::to_frame(message), until);
    if (!error) return true;
    if (is_queue_full(error)) return false;
    crash_report::crash_with("Failed to send can message",
                             crash_report::debug_os_error(error.value()));
}

// Writes the settings not yet taken, in order, while the cycle's time lasts. An interrupted set
// resumes at the first frame not taken, so each setting goes out once.
void write_pending_settings(CanWriteHalf& writer, Shared<DeviceSettings>& settings, const ImuId& id,
                            SteadyTime until, LinkHealth& health) {
    for (;;) {
        struct Next {
            std::size_t index;
            std::uint8_t value;
        };
        const auto next = settings.with([](const DeviceSettings& s) -> std::optional<Next> {
            if (!s.pending || s.taken >= s.values.size()) return std::nullopt;
            return Next{s.taken, s.values[s.taken]};
        });
        if (!next) return;
        if (!send(writer, command_message(id, setting_code(next->index), {next->value}), until))
            return;
        const std::size_t taken = settings.with([](DeviceSettings& s) {
            if (++s.taken == s.values.size()) s.pending = false;
            return s.taken;
        });
        health.supervision.settings_written.store(static_cast<std::uint32_t>(taken),
                                                  std::memory_order_relaxed);
    }
}

}  // namespace

void supervise_link(CanWriteHalf writer, SharedSettings settings, SharedImu device,
                    const SupervisionEnvironment& environment) {
    const CanTimings& timings = environment.timings;
    TaskClock& clock = environment.clock;
    LinkHealth& health = environment.health;
    const std::stop_token& stop = environment.stop;
    const ImuId id = device->with([](const ImuDevice& d) { return d.id.value_or(ImuId{}); });
    bool online = false;
    SteadyTime last_offline_report = clock.now();
    ImuDevice snapshot;
    for (;;) {
        device->with([&snapshot](const ImuDevice& d) { snapshot = d; });
        if (!clock.sleep_until(clock.now() + timings.supervision_cycle, stop)) return;
        if (!snapshot.last_rx) continue;
        const SteadyTime now = clock.now();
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
        // The link's queue is real, so the sends' budget is in real time.
        const SteadyTime sends_until = std::chrono::steady_clock::now() + timings.supervision_cycle;
        if (snapshot.heartbeat_status == 0) {
            // Due again next cycle if not taken.
            if (send(writer, state_command(id), sends_until))
                count_up(health.supervision.state_commands_sent);
            continue;
        }
        write_pending_settings(writer, *settings, id, sends_until, health);
    }
}

}  // namespace tavix
