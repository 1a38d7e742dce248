#include "can/can_handler.h"

#include <thread>

#include "console/log.h"
#include "console/messages.h"
#include "crash_report/debug_form.h"
#include "crash_report/fatal.h"
#include "imu/frame_decoding.h"
#include "task/thread_name.h"

namespace tavix {
namespace {

using Clock = std::chrono::steady_clock;

bool is_accepted_heartbeat(const can_types::CanMessage& message) {
    return message.id[0] == IMU_CLASS && function_code(message) == FunctionCode::Heartbeat &&
           is_valid_heartbeat(message.data);
}

void receive_loop(CanReadHalf reader, const SharedImu& device, const CanTimings& timings,
                  const std::stop_token& stop) {
    while (!stop.stop_requested()) {
        const auto frame = reader.read_data_frame(Clock::now() + timings.receive_limit);
        if (!frame) {
            if (!stop.stop_requested())
                log(LogLevel::Warn, translate("no-can-message-for-too-long"));
            continue;
        }
        const MonotonicTime now = Clock::now();
        device->with([&frame, now](ImuDevice& d) { receive_frame(d, *frame, now); });
    }
}

}  // namespace

std::optional<ImuId> wait_for_heartbeat(CanLink& link, const CanTimings& timings,
                                        const std::stop_token& stop) {
    log(LogLevel::Info, translate("wait-for-heartbeat"));
    while (!stop.stop_requested()) {
        const auto frame = read_data_frame(link, Clock::now() + timings.discovery_limit);
        if (!frame) {
            if (!stop.stop_requested())
                log(LogLevel::Warn, translate("no-can-message-for-too-long"));
            continue;
        }
        const auto message = can_types::from_frame(*frame);
        if (!message || !is_accepted_heartbeat(*message)) continue;
        const ImuId id{IMU_CLASS, message->id[1], message->id[2]};
        log(LogLevel::Info, identity_line("found-imu-device", id.type_id, id.number));
        return id;
    }
    return std::nullopt;
}

void run_can_handler(const std::string& interface_name, SharedImu device, SharedSettings settings,
                     const CanHandlerEnvironment& environment) {
    auto [link, open_error] = environment.open(interface_name);
    if (!link) {
        const std::string reason = open_error.message();
        crash_report::crash(translate("failed-to-open-can-device",
                                      {{"device", interface_name}, {"reason", reason}}));
    }

    std::optional<ImuId> id = device->with([](const ImuDevice& d) { return d.id; });
    if (!id) {
        id = wait_for_heartbeat(*link, environment.timings, environment.stop);
        if (!id) return;
        device->with([&id](ImuDevice& d) { d.id = id; });
    }
    log(LogLevel::Info,
        std::string(translate("Currently-only-receiving-messages-from-IMU-devices")) + ":" +
            std::to_string(id->type_id) + "-" + std::to_string(id->number));

    if (auto error = link->install_filter(can_types::for_prefix(id->prefix())))
        crash_report::crash_with("Failed to set the CAN receive filter",
                                 crash_report::debug_os_error(error.value()));
    CanReadHalf reader(link);
    CanWriteHalf writer(link);
    link.reset();

    const std::uint8_t period =
        device->with([&id](const ImuDevice& d) { return model_period(d, id->type_id); });
    settings->with([period](DeviceSettings& s) { s.values.fill(period); });
    settings->with([](DeviceSettings& s) {
        s.pending = true;
        s.taken = 0;
    });

    // Both tasks run as long as the receive loop: for ever in the node.
    std::jthread supervision([writer, settings, device, timings = environment.timings,
                              stop = environment.stop]() mutable {
        name_this_thread("can_supervise");
        supervise_link(std::move(writer), std::move(settings), std::move(device), timings, stop);
    });
    std::jthread publishing;
    if (environment.publisher) {
        publishing = std::jthread(
            [publisher = environment.publisher, device, period, stop = environment.stop] {
                name_this_thread("imu_publish");
                publisher(device, period, stop);
            });
    }
    receive_loop(std::move(reader), device, environment.timings, environment.stop);
}

}  // namespace tavix
