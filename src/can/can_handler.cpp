#include "can/can_handler.h"

#include <thread>

#include "console/log.h"
#include "console/messages.h"
#include "crash_report/debug_form.h"
#include "crash_report/fatal.h"
#include "imu/frame_decoding.h"
#include "task/sleeper.h"
#include "task/thread_name.h"

namespace tavix {
namespace {

using Clock = std::chrono::steady_clock;

bool is_accepted_heartbeat(const can_types::CanMessage& message) {
    return message.id[0] == IMU_CLASS && function_code(message) == FunctionCode::Heartbeat &&
           is_valid_heartbeat(message.data);
}

// The handler's link. It reads data frames; when the interface is removed, it waits for an
// interface of the same name, opens it again with the same filter and hands it to the writer.
class LinkKeeper {
  public:
    LinkKeeper(std::string name, CanOpener open, std::shared_ptr<CanLink> link,
               const CanTimings& timings, std::shared_ptr<PublishSchedule> schedule,
               std::stop_token stop)
        : name_(std::move(name)),
          open_(std::move(open)),
          link_(std::move(link)),
          slot_(std::make_shared<LinkSlot>(link_)),
          timings_(timings),
          pacing_(std::move(schedule), timings.drain_before_tick),
          stop_(std::move(stop)) {}

    // The next data frame, or nothing after `limit` without one, with the silence warning
    // (none when stop was asked). Once the publishing task runs, an empty queue is looked at
    // again just before its next tick: frames wait at most one period in the socket, and all
    // of a cycle's frames are in the record when the tick takes its snapshot.
    std::optional<can_frame> read(std::chrono::nanoseconds limit) {
        for (;;) {
            const DataFrameRead got = read_data_frame(*link_, Clock::now() + limit, &pacing_);
            if (got.frame) return got.frame;
            if (!got.interface_gone) {
                if (!stop_.stop_requested()) warn_of_silence();
                return std::nullopt;
            }
            if (!reopen(limit)) return std::nullopt;
        }
    }

    void install_filter(const can_types::CanFilter& filter) {
        filter_ = filter;
        apply_filter(*link_);
    }

    CanWriteHalf writer() const { return CanWriteHalf(slot_); }
    std::shared_ptr<LinkSlot> slot() const { return slot_; }

  private:
    static void warn_of_silence() { log(LogLevel::Warn, translate("no-can-message-for-too-long")); }

    void apply_filter(CanLink& link) const {
        if (!filter_) return;
        if (auto error = link.install_filter(*filter_))
            crash_report::crash_with("Failed to set the CAN receive filter",
                                     crash_report::debug_os_error(error.value()));
    }

    // Tries to open the interface every reopen interval, warning after each `limit` without
    // frames as a silent link does. False when stop was asked.
    bool reopen(std::chrono::nanoseconds limit) {
        Sleeper sleeper(stop_);
        auto silent_since = Clock::now();
        for (;;) {
            if (OpenedLink opened = open_(name_); opened.link) {
                apply_filter(*opened.link);
                link_ = std::move(opened.link);
                slot_->store(link_);
                return true;
            }
            const auto now = Clock::now();
            if (now - silent_since >= limit) {
                warn_of_silence();
                silent_since = now;
            }
            if (!sleeper.until(now + timings_.reopen_interval)) return false;
        }
    }

    // The next point `margin` before a publishing tick, strictly after now (so a drain just
    // before a tick waits for the next one, rather than reading frame by frame up to the
    // tick); no pause before the publishing task runs.
    class BeforeTheTick : public ReadPacing {
      public:
        BeforeTheTick(std::shared_ptr<PublishSchedule> schedule, std::chrono::nanoseconds margin)
            : schedule_(std::move(schedule)), margin_(margin) {}
        Deadline hold_until(Deadline now) const override {
            const auto tick = schedule_ ? schedule_->next_tick_after(now + margin_) : std::nullopt;
            return tick ? *tick - margin_ : Deadline{};
        }

      private:
        std::shared_ptr<PublishSchedule> schedule_;
        std::chrono::nanoseconds margin_;
    };

    std::string name_;
    CanOpener open_;
    std::shared_ptr<CanLink> link_;
    std::shared_ptr<LinkSlot> slot_;
    std::optional<can_types::CanFilter> filter_;
    CanTimings timings_;
    BeforeTheTick pacing_;
    std::stop_token stop_;
};

void receive_loop(LinkKeeper& link, const SharedImu& device, const CanTimings& timings,
                  const std::stop_token& stop) {
    while (!stop.stop_requested()) {
        const auto frame = link.read(timings.receive_limit);
        if (!frame) continue;
        const MonotonicTime now = Clock::now();
        device->with([&frame, now](ImuDevice& d) { receive_frame(d, *frame, now); });
    }
}

// Waits for the first valid IMU heartbeat on the unfiltered link and gives its type id and
// number, warning after every discovery limit of silence. Nothing when stop was asked.
std::optional<ImuId> wait_for_heartbeat(LinkKeeper& link, const CanTimings& timings,
                                        const std::stop_token& stop) {
    log(LogLevel::Info, translate("wait-for-heartbeat"));
    while (!stop.stop_requested()) {
        const auto frame = link.read(timings.discovery_limit);
        if (!frame) continue;
        const auto message = can_types::from_frame(*frame);
        if (!message || !is_accepted_heartbeat(*message)) continue;
        const ImuId id{IMU_CLASS, message->id[1], message->id[2]};
        log(LogLevel::Info, identity_line("found-imu-device", id.type_id, id.number));
        return id;
    }
    return std::nullopt;
}

}  // namespace

void run_can_handler(const std::string& interface_name, SharedImu device, SharedSettings settings,
                     const CanHandlerEnvironment& environment) {
    auto [link, open_error] = environment.open(interface_name);
    if (!link) {
        const std::string reason = open_error.message();
        crash_report::crash(translate("failed-to-open-can-device",
                                      {{"device", interface_name}, {"reason", reason}}));
    }

    LinkKeeper keeper(interface_name, environment.open, std::move(link), environment.timings,
                      environment.schedule, environment.stop);
    const SharedLinkHealth health =
        environment.health ? environment.health : std::make_shared<LinkHealth>();
    // The watch runs as long as the receive loop, from before the IMU is found: a bus-off during
    // discovery is worth seeing too.
    std::jthread watch([interface_name, slot = keeper.slot(), health,
                        watch_environment = LinkWatchEnvironment{
                            environment.open_error_frames, environment.query_controller,
                            environment.timings, environment.stop}] {
        name_this_thread("can_watch");
        watch_link(interface_name, slot, *health, watch_environment);
    });
    std::optional<ImuId> id = device->with([](const ImuDevice& d) { return d.id; });
    if (!id) {
        id = wait_for_heartbeat(keeper, environment.timings, environment.stop);
        if (!id) return;
        device->with([&id](ImuDevice& d) { d.id = id; });
    }
    log(LogLevel::Info,
        std::string(translate("Currently-only-receiving-messages-from-IMU-devices")) + ":" +
            std::to_string(id->type_id) + "-" + std::to_string(id->number));

    keeper.install_filter(can_types::for_prefix(id->prefix()));
    CanWriteHalf writer = keeper.writer();

    const std::uint8_t period =
        device->with([&id](const ImuDevice& d) { return model_period(d, id->type_id); });
    settings->with([period](DeviceSettings& s) { s.values.fill(period); });
    settings->with([](DeviceSettings& s) {
        s.pending = true;
        s.taken = 0;
    });

    // Both tasks run as long as the receive loop: for ever in the node.
    std::jthread supervision([writer, settings, device, health, timings = environment.timings,
                              stop = environment.stop]() mutable {
        name_this_thread("can_supervise");
        supervise_link(std::move(writer), std::move(settings), std::move(device), timings, stop,
                       steady_task_clock(), health.get());
    });
    std::jthread publishing;
    if (environment.publisher) {
        publishing = std::jthread(
            [publisher = environment.publisher, device, period, stop = environment.stop] {
                name_this_thread("imu_publish");
                publisher(device, period, stop);
            });
    }
    receive_loop(keeper, device, environment.timings, environment.stop);
}

}  // namespace tavix
