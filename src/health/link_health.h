// The link's health as both sides see it, grouped by the task that writes it: the link watch's
// bus counts (frames, error frames, the controller's own state), the receive task's sample
// sets, the supervision's sends and the publishing task's figures. Every field is an atomic
// with one writer, so the diagnostics read them without a lock; each group loads itself into
// plain values.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace tavix {

// The CAN controller's error state, as its error frames report it.
enum class BusState : std::uint8_t { ErrorActive, ErrorWarning, ErrorPassive, BusOff };

// A copy of the counts in plain values.
struct LinkHealthCounts {
    // A controller state or error counter the interface does not report (virtual interfaces),
    // or an age not measured yet.
    static constexpr int UNKNOWN = -1;

    // The link watch: the receive counts summed over every socket the link had, error frames,
    // the controller.
    struct Bus {
        std::uint64_t frames_read = 0;
        std::uint64_t frames_dropped = 0;
        // Bytes the system gave the data socket's queue; 0: unknown.
        std::uint32_t receive_buffer = 0;
        std::uint64_t frames_unstamped = 0;
        BusState bus_state = BusState::ErrorActive;
        std::uint64_t controller_frames = 0;
        std::uint64_t bus_off_frames = 0;
        std::uint64_t restarted_frames = 0;
        // The system's error opening the error-frame socket; 0: reading.
        int error_frames_unreadable = 0;
        int controller_state = UNKNOWN;  // CAN_STATE_* of linux/can/netlink.h
        int tx_errors = UNKNOWN;
        int rx_errors = UNKNOWN;
    };
    // The receive task: sample sets closed before they were whole (dropped); whole sets dropped
    // from a full queue that no tick had taken.
    struct Receive {
        // The identified model's period, for the tasks that start before it is known; 0: not
        // yet identified.
        std::uint8_t model_period_ms = 0;
        std::uint64_t incomplete_sets = 0;
        std::uint64_t sets_overwritten = 0;
        // Steady-clock times (nanoseconds; 0: none yet) of the first and the newest frame of a
        // sample set and of the last frame that completed one, and the codes the last
        // incomplete set lacked (bit i: 0xB1 + i): sets that keep arriving without ever being
        // whole show here.
        std::int64_t first_set_frame_ns = 0;
        std::int64_t newest_set_frame_ns = 0;
        std::int64_t last_whole_set_ns = 0;
        std::uint8_t missing_codes = 0;
    };
    struct Supervision {
        std::uint32_t settings_written = 0;
        std::uint64_t state_commands_sent = 0;
    };
    struct Publishing {
        std::uint64_t imu_published = 0;
        std::int64_t newest_measurement_age_ns = UNKNOWN;  // when /imu_data was last published
        std::uint64_t ticks_waited_for_drain = 0;
        std::uint64_t drain_waits_given_up = 0;
        std::uint64_t sets_overwritten = 0;   // queued sets no tick could send in time
        std::uint64_t fields_not_finite = 0;  // stamped fields left out: the product overflowed
        bool ticks_locked = false;            // the cuts follow the IMU's sets
        std::int64_t cut_after_set_ns = 0;
        std::int64_t cut_margin_ns = 0;
        std::int64_t imu_period_ns = 0;        // the period the IMU keeps, fitted; 0: not yet known
        bool reception_stamps = false;         // header.stamp is the measurement's receive stamp
        bool imu_clock_stamps = false;         // or, once fitted, its beat on the IMU's clock
        bool imu_clock_fitted = false;         // the IMU's clock stamps the sets now
        std::int64_t imu_clock_period_ps = 0;  // the IMU's period by that fit; 0: none yet
        std::int64_t arrival_spread_ns = 0;    // the arrivals above its line, p99 - p1
    };

    Bus bus;
    Receive receive;
    Supervision supervision;
    Publishing publishing;
};

struct LinkHealth {
    // The IMU counts as offline once no frame was heard for this long.
    static constexpr std::chrono::seconds OFFLINE_AFTER{2};

    struct Bus {
        std::atomic<std::uint64_t> frames_read{0};
        std::atomic<std::uint64_t> frames_dropped{0};
        std::atomic<std::uint32_t> receive_buffer{0};
        std::atomic<std::uint64_t> frames_unstamped{0};
        std::atomic<BusState> bus_state{BusState::ErrorActive};
        std::atomic<std::uint64_t> controller_frames{0};
        std::atomic<std::uint64_t> bus_off_frames{0};
        std::atomic<std::uint64_t> restarted_frames{0};
        std::atomic<int> error_frames_unreadable{0};
        std::atomic<int> controller_state{LinkHealthCounts::UNKNOWN};
        std::atomic<int> tx_errors{LinkHealthCounts::UNKNOWN};
        std::atomic<int> rx_errors{LinkHealthCounts::UNKNOWN};

        LinkHealthCounts::Bus load() const {
            constexpr auto r = std::memory_order_relaxed;
            return {.frames_read = frames_read.load(r),
                    .frames_dropped = frames_dropped.load(r),
                    .receive_buffer = receive_buffer.load(r),
                    .frames_unstamped = frames_unstamped.load(r),
                    .bus_state = bus_state.load(r),
                    .controller_frames = controller_frames.load(r),
                    .bus_off_frames = bus_off_frames.load(r),
                    .restarted_frames = restarted_frames.load(r),
                    .error_frames_unreadable = error_frames_unreadable.load(r),
                    .controller_state = controller_state.load(r),
                    .tx_errors = tx_errors.load(r),
                    .rx_errors = rx_errors.load(r)};
        }
    };
    struct Receive {
        std::atomic<std::uint8_t> model_period_ms{0};
        std::atomic<std::uint64_t> incomplete_sets{0};
        std::atomic<std::uint64_t> sets_overwritten{0};
        std::atomic<std::int64_t> first_set_frame_ns{0};
        std::atomic<std::int64_t> newest_set_frame_ns{0};
        std::atomic<std::int64_t> last_whole_set_ns{0};
        std::atomic<std::uint8_t> missing_codes{0};

        LinkHealthCounts::Receive load() const {
            constexpr auto r = std::memory_order_relaxed;
            return {.model_period_ms = model_period_ms.load(r),
                    .incomplete_sets = incomplete_sets.load(r),
                    .sets_overwritten = sets_overwritten.load(r),
                    .first_set_frame_ns = first_set_frame_ns.load(r),
                    .newest_set_frame_ns = newest_set_frame_ns.load(r),
                    .last_whole_set_ns = last_whole_set_ns.load(r),
                    .missing_codes = missing_codes.load(r)};
        }
    };
    struct Supervision {
        std::atomic<std::uint32_t> settings_written{0};
        std::atomic<std::uint64_t> state_commands_sent{0};

        LinkHealthCounts::Supervision load() const {
            constexpr auto r = std::memory_order_relaxed;
            return {.settings_written = settings_written.load(r),
                    .state_commands_sent = state_commands_sent.load(r)};
        }
    };
    struct Publishing {
        std::atomic<std::uint64_t> imu_published{0};
        std::atomic<std::int64_t> newest_measurement_age_ns{LinkHealthCounts::UNKNOWN};
        std::atomic<std::uint64_t> ticks_waited_for_drain{0};
        std::atomic<std::uint64_t> drain_waits_given_up{0};
        std::atomic<std::uint64_t> sets_overwritten{0};
        std::atomic<std::uint64_t> fields_not_finite{0};
        // Where the last cut stood against the IMU's sets.
        std::atomic<bool> ticks_locked{false};
        std::atomic<std::int64_t> cut_after_set_ns{0};
        std::atomic<std::int64_t> cut_margin_ns{0};
        std::atomic<std::int64_t> imu_period_ns{0};
        std::atomic<bool> reception_stamps{false};  // set once, at start-up
        std::atomic<bool> imu_clock_stamps{false};  // likewise
        std::atomic<bool> imu_clock_fitted{false};
        std::atomic<std::int64_t> imu_clock_period_ps{0};
        std::atomic<std::int64_t> arrival_spread_ns{0};

        LinkHealthCounts::Publishing load() const {
            constexpr auto r = std::memory_order_relaxed;
            return {.imu_published = imu_published.load(r),
                    .newest_measurement_age_ns = newest_measurement_age_ns.load(r),
                    .ticks_waited_for_drain = ticks_waited_for_drain.load(r),
                    .drain_waits_given_up = drain_waits_given_up.load(r),
                    .sets_overwritten = sets_overwritten.load(r),
                    .fields_not_finite = fields_not_finite.load(r),
                    .ticks_locked = ticks_locked.load(r),
                    .cut_after_set_ns = cut_after_set_ns.load(r),
                    .cut_margin_ns = cut_margin_ns.load(r),
                    .imu_period_ns = imu_period_ns.load(r),
                    .reception_stamps = reception_stamps.load(r),
                    .imu_clock_stamps = imu_clock_stamps.load(r),
                    .imu_clock_fitted = imu_clock_fitted.load(r),
                    .imu_clock_period_ps = imu_clock_period_ps.load(r),
                    .arrival_spread_ns = arrival_spread_ns.load(r)};
        }
    };

    Bus bus;
    Receive receive;
    Supervision supervision;
    Publishing publishing;

    LinkHealthCounts counts() const {
        return {.bus = bus.load(),
                .receive = receive.load(),
                .supervision = supervision.load(),
                .publishing = publishing.load()};
    }
};

// Each counter has one writer: a relaxed load and store keeps it exact without a locked add.
template <class T>
void count_up(std::atomic<T>& counter, T by = 1) {
    counter.store(counter.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
}

}  // namespace tavix
