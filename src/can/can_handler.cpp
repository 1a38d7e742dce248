#include "can/can_handler.h"

#include <thread>

#include "can/frame_io.h"
#include "console/log.h"
#include "console/messages.h"
#include "crash_report/debug_form.h"
#include "crash_report/fatal.h"
#include "imu/frame_decoding.h"
#include "imu/sample_set.h"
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
               const CanTimings& timings, TaskClock& clock, SnapshotGate& gate,
               std::stop_token stop)
        : name_(std::move(name)),
          open_(std::move(open)),
          link_(std::move(link)),
          slot_(std::make_shared<LinkSlot>(link_)),
          timings_(timings),
          clock_(clock),
          pacing_(gate, stop),
          stop_(std::move(stop)) {}

    // The next data frame, or nothing after `limit` without one, with the silence warning
    // (none when stop was asked). Once the publishing task runs, an empty queue is looked at
    // again at the next tick's cut: frames wait at most one period in the socket, and every set
    // completed before the cut is in the record when the tick takes its snapshot.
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
    // Every frame that arrived before this time has been read.
    SteadyTime read_through() const { return pacing_.read_through(); }
    std::shared_ptr<LinkSlot> slot() const { return slot_; }
    // How often the interface was opened again.
    std::uint64_t reopened() const { return reopened_; }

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
        // Nothing to read meanwhile: no tick waits for this reader.
        pacing_.parked(true);
        auto silent_since = clock_.now();
        for (;;) {
            if (OpenedLink opened = open_(name_); opened.link) {
                apply_filter(*opened.link);
                link_ = std::move(opened.link);
                slot_->store(link_);
                ++reopened_;
                pacing_.parked(false);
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

    // Tells the gate how far the queue has been read and sleeps until the next cut after that
    // (so a drain just before a cut waits for the next one, rather than reading frame by frame
    // up to it); no pause before the publishing task runs. A cut that has passed since the
    // last look is no reason to sleep: the reader looks again first, so each tick finds the
    // queue read up to its cut.
    class AtTheCuts : public ReadPacing {
      public:
        AtTheCuts(SnapshotGate& gate, std::stop_token stop) : gate_(gate), stop_(std::move(stop)) {}
        void read_through(SteadyTime time) override {
            read_through_ = time;
            gate_.drained_through(time);
        }
        bool pause(SteadyTime deadline) override {
            TaskClock& clock = gate_.clock();
            const auto cut = gate_.next_cut_after(read_through_);
            if (!cut) return true;
            if (*cut <= clock.now()) return false;
            clock.sleep_until(std::min(*cut, deadline), stop_);
            return true;
        }
        void parked(bool parked) override { gate_.set_parked(parked); }
        SteadyTime read_through() const { return read_through_; }

      private:
        SnapshotGate& gate_;
        std::stop_token stop_;
        SteadyTime read_through_{};
    };

    std::string name_;
    CanOpener open_;
    std::shared_ptr<CanLink> link_;
    std::shared_ptr<LinkSlot> slot_;
    std::optional<can_types::CanFilter> filter_;
    CanTimings timings_;
    TaskClock& clock_;
    AtTheCuts pacing_;
    std::stop_token stop_;
    std::uint64_t reopened_ = 0;
};

// Applies every frame of the IMU read; a sample set's frames go into the record in one step
// once the set is whole, and the set is queued for the publishing task. A partial set is
// dropped, at the frame that shows it cannot complete or once its time has passed by the
// newest arrival (receive_frame) or by how far the queue has been read (a silence). Completed
// sets with the kernel's stamp tell the gate where the IMU's period lies. A new opening of the
// interface learns the IMU's order afresh.
void receive_loop(LinkKeeper& link, const SharedImu& device, const ImuId& id,
                  std::chrono::nanoseconds period, SnapshotGate& gate, LinkHealth& health,
                  const CanTimings& timings, const std::stop_token& stop) {
    SampleSet set(period);
    const auto with_record = [&device](auto&& step) { return device->with(step); };
    constexpr auto r = std::memory_order_relaxed;
    const auto count = [&](const Received& got) {
        if (got.incomplete != 0) {
            count_up(health.receive.incomplete_sets, std::uint64_t{got.incomplete});
            health.receive.missing_codes.store(set.missing_codes(), r);
        }
        // Before the first snapshot nothing has been published that a set could miss.
        if (got.pushed_out != 0 && gate.any_snapshot_taken())
            count_up(health.receive.sets_pushed_out, std::uint64_t{got.pushed_out});
    };
    // When set frames came, when one last made a set whole, and how the frames are taken.
    const auto note_set_frame = [&](const Received& got, SteadyTime at) {
        const std::int64_t ns = at.time_since_epoch().count();
        if (health.receive.first_set_frame_ns.load(r) == 0)
            health.receive.first_set_frame_ns.store(ns, r);
        health.receive.newest_set_frame_ns.store(ns, r);
        if (got.complete != 0) health.receive.last_whole_set_ns.store(ns, r);
        health.receive.taken_as.store(static_cast<std::uint8_t>(set.mode()), r);
        health.receive.frames_why.store(static_cast<std::uint8_t>(set.why_frames()), r);
        health.receive.set_period_ns.store(set.set_period().count(), r);
        health.receive.absent_codes.store(set.absent_codes(), r);
    };
    std::uint64_t reopened = link.reopened();
    while (!stop.stop_requested()) {
        const DataFrameRead got = link.read(timings.receive_limit);
        if (!got.frame) {
            count(close_stale_set(set, link.read_through(), with_record));
            continue;
        }
        if (link.reopened() != reopened) {
            // Sets from here on came over another opening: the IMU's order and clock are
            // learned anew.
            reopened = link.reopened();
            count(with_record([&](ImuDevice& d) {
                d.interface_reopened = reopened;
                return set.restart(d);
            }));
        }
        const ArrivalTime& arrival = got.arrival;
        set.note_frames_dropped(arrival.frames_dropped);
        const Received received =
            receive_frame(set, id, *got.frame, arrival.received, arrival.stamp, with_record);
        count(received);
        if (received.member) note_set_frame(received, arrival.received);
        if (received.complete != 0 && arrival.kernel_stamped)
            gate.set_completed(received.completed_at);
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

    // The one period every timing of the sets follows, and what the IMU is told.
    const ModelPeriod period = device->with([&id](const ImuDevice& d) {
        return ModelPeriod::from_milliseconds(model_period(d, id->type_id));
    });
    environment.health.receive.model_period_ms.store(period.setting_byte(),
                                                     std::memory_order_relaxed);
    settings->with([period](DeviceSettings& s) { s.values.fill(period.setting_byte()); });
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
    receive_loop(keeper, device, *id, period.value(), environment.gate, environment.health,
                 environment.timings, environment.stop);
}

}  // namespace tavix
