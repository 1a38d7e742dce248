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

bool is_accepted_heartbeat(const can_types::CanMessage& message) {
    return message.id[0] == IMU_CLASS && function_code(message) == FunctionCode::Heartbeat &&
           is_valid_heartbeat(message.data);
}

// The handler's link. It reads data frames; when the interface is removed, it waits for an
// interface of the same name, opens it again with the same filter and hands it to the writer.
class LinkKeeper {
  public:
    LinkKeeper(std::string name, CanOpener open, std::shared_ptr<CanLink> link,
               const CanTimings& timings, TaskClock& clock, std::shared_ptr<SnapshotGate> gate,
               std::stop_token stop)
        : name_(std::move(name)),
          open_(std::move(open)),
          link_(std::move(link)),
          slot_(std::make_shared<LinkSlot>(link_)),
          timings_(timings),
          clock_(clock),
          pacing_(std::move(gate), stop),
          stop_(std::move(stop)) {}

    // The next data frame, or nothing after `limit` without one, with the silence warning
    // (none when stop was asked). Once the publishing task runs, an empty queue is looked at
    // again just before its next tick: frames wait at most one period in the socket, and all
    // of a cycle's frames are in the record when the tick takes its snapshot.
    DataFrameRead read(std::chrono::nanoseconds limit) {
        for (;;) {
            DataFrameRead got = read_data_frame(*link_, clock_.now() + limit, &pacing_, clock_);
            if (got.frame) return got;
            if (!got.interface_gone) {
                if (!stop_.stop_requested()) warn_of_silence();
                return {};
            }
            if (!reopen(limit)) return {};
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
        auto silent_since = clock_.now();
        for (;;) {
            if (OpenedLink opened = open_(name_); opened.link) {
                apply_filter(*opened.link);
                link_ = std::move(opened.link);
                slot_->store(link_);
                return true;
            }
            const auto now = clock_.now();
            if (now - silent_since >= limit) {
                warn_of_silence();
                silent_since = now;
            }
            if (!clock_.sleep_until(now + timings_.reopen_interval, stop_)) return false;
        }
    }

    // Tells the gate how far the queue has been read and sleeps until the next cut (strictly
    // after now, so a drain just before a cut waits for the next one, rather than reading frame
    // by frame up to it); no pause before the publishing task runs.
    class BeforeTheCut : public ReadPacing {
      public:
        BeforeTheCut(std::shared_ptr<SnapshotGate> gate, std::stop_token stop)
            : gate_(std::move(gate)), stop_(std::move(stop)) {}
        void read_through(Deadline time) override {
            if (gate_) gate_->drained_through(time);
        }
        void pause(Deadline deadline) override {
            if (!gate_) return;
            TaskClock& clock = gate_->clock();
            if (const auto cut = gate_->next_cut_after(clock.now()))
                clock.sleep_until(std::min(*cut, deadline), stop_);
        }
        void parked(bool parked) override {
            if (gate_) gate_->set_parked(parked);
        }

      private:
        std::shared_ptr<SnapshotGate> gate_;
        std::stop_token stop_;
    };

    std::string name_;
    CanOpener open_;
    std::shared_ptr<CanLink> link_;
    std::shared_ptr<LinkSlot> slot_;
    std::optional<can_types::CanFilter> filter_;
    CanTimings timings_;
    TaskClock& clock_;
    BeforeTheCut pacing_;
    std::stop_token stop_;
};

// Applies every frame read. A frame that arrived after a tick's cut waits for that tick's
// snapshot; a measurement that would replace one no snapshot has taken waits for a snapshot
// asked for at once, while the gate's budget allows. Either wait lasts at most the gate's hold
// limit; then the frame is applied anyway, and the wait counted, as is a refused ask.
void receive_loop(LinkKeeper& link, const SharedImu& device, SnapshotGate* gate, LinkHealth& health,
                  const CanTimings& timings, const std::stop_token& stop) {
    while (!stop.stop_requested()) {
        const DataFrameRead got = link.read(timings.receive_limit);
        if (!got.frame) continue;
        const can_frame& frame = *got.frame;
        const ArrivalTime& arrival = got.arrival;
        if (gate && !gate->wait_for_the_tick_before(arrival.received, stop))
            count_up(health.holds_given_up);
        bool overwrite = gate == nullptr;
        for (;;) {
            const bool applied = device->with([&](ImuDevice& d) {
                if (!overwrite && would_overwrite_unpublished(d, frame)) return false;
                receive_frame(d, frame, arrival.received, arrival.stamp);
                return true;
            });
            if (applied) break;
            const SnapshotGate::Hold hold = gate->ask_for_snapshot(stop);
            if (hold == SnapshotGate::Hold::GivenUp) count_up(health.holds_given_up);
            if (hold == SnapshotGate::Hold::Refused) count_up(health.snapshots_refused);
            overwrite = hold != SnapshotGate::Hold::Taken;
        }
    }
}

// Waits for the first valid IMU heartbeat on the unfiltered link and gives its type id and
// number, warning after every discovery limit of silence. Nothing when stop was asked.
std::optional<ImuId> wait_for_heartbeat(LinkKeeper& link, const CanTimings& timings,
                                        const std::stop_token& stop) {
    log(LogLevel::Info, translate("wait-for-heartbeat"));
    while (!stop.stop_requested()) {
        const auto frame = link.read(timings.discovery_limit).frame;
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
                      environment.clock, environment.gate, environment.stop);
    // The watch runs as long as the receive loop, from before the IMU is found: a bus-off during
    // discovery is worth seeing too.
    std::jthread watch([interface_name, slot = keeper.slot(),
                        watch_environment =
                            LinkWatchEnvironment{.open_error_frames = environment.open_error_frames,
                                                 .query = environment.query_controller,
                                                 .timings = environment.timings,
                                                 .clock = environment.clock,
                                                 .health = environment.health,
                                                 .stop = environment.stop}] {
        name_this_thread("can_watch");
        watch_link(interface_name, slot, watch_environment);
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
    std::jthread supervision(
        [writer, settings, device,
         supervision_environment = SupervisionEnvironment{.timings = environment.timings,
                                                          .clock = environment.clock,
                                                          .health = environment.health,
                                                          .stop = environment.stop}]() mutable {
            name_this_thread("can_supervise");
            supervise_link(std::move(writer), std::move(settings), std::move(device),
                           supervision_environment);
        });
    std::jthread publishing;
    if (environment.publisher) {
        publishing = std::jthread(
            [publisher = environment.publisher, device, period, stop = environment.stop] {
                name_this_thread("imu_publish");
                publisher(device, period, stop);
            });
    }
    receive_loop(keeper, device, environment.gate.get(), environment.health, environment.timings,
                 environment.stop);
}

}  // namespace tavix
