// The link's health as both sides see it, grouped by the task that writes it: the link watch's
// bus counts (frames, error frames, the controller's own state), the receive task's sample
// sets, the supervision's sends, the publishing task's figures and the registration watch's. Every
// field is an atomic with one writer, so the diagnostics read them without a lock; each group loads
// itself into plain values.
//
// Each field is declared once, in its group's table below: the plain copy, the atomic and the
// load are made from it, and a test checks that each field named with a /diagnostics value
// moves that value and that the README lists it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace tavix {

// The CAN controller's error state, as its error frames report it.
enum class BusState : std::uint8_t { ErrorActive, ErrorWarning, ErrorPassive, BusOff };

// A controller state or error counter the interface does not report (virtual interfaces), or
// an age not measured yet.
inline constexpr int HEALTH_UNKNOWN = -1;

// X(type, name, initial value, the /diagnostics value that shows it: "" where it shows only in
// a status's message or not at all).

// The link watch: the receive counts summed over every socket the link had, error frames, the
// controller.
#define TAVIX_BUS_HEALTH(X)                                                             \
    X(std::uint64_t, frames_read, 0, "Frames read")                                     \
    X(std::uint64_t, frames_dropped, 0, "Frames dropped by kernel")                     \
    /* bytes the system gave the data socket's queue; 0: unknown */                     \
    X(std::uint32_t, receive_buffer, 0, "Receive buffer (bytes)")                       \
    X(std::uint64_t, frames_unstamped, 0, "Frames without kernel stamp")                \
    /* the "CAN bus" status where the controller reports no state of its own */         \
    X(BusState, bus_state, BusState::ErrorActive, "")                                   \
    X(std::uint64_t, controller_frames, 0, "Controller error frames")                   \
    X(std::uint64_t, bus_off_frames, 0, "Bus-off frames")                               \
    X(std::uint64_t, restarted_frames, 0, "Restarted frames")                           \
    /* the system's error opening the error-frame socket (in the status); 0: reading */ \
    X(int, error_frames_unreadable, 0, "")                                              \
    /* CAN_STATE_* of linux/can/netlink.h */                                            \
    X(int, controller_state, HEALTH_UNKNOWN, "Controller state")                        \
    X(int, tx_errors, HEALTH_UNKNOWN, "Transmit error counter")                         \
    X(int, rx_errors, HEALTH_UNKNOWN, "Receive error counter")

// The receive task: sample sets closed before they were whole (dropped); whole sets dropped
// from a full queue that no tick had taken.
#define TAVIX_RECEIVE_HEALTH(X)                                                               \
    /* the identified model's period, for the tasks that start before it is known (the        \
       expected rate, the period warning); 0: not yet identified */                           \
    X(std::uint8_t, model_period_ms, 0, "")                                                   \
    X(std::uint64_t, incomplete_sets, 0, "Incomplete sample sets")                            \
    /* whole sets pushed out of a full queue before any tick took them */                     \
    X(std::uint64_t, sets_pushed_out, 0, "Sample sets overwritten unpublished")               \
    /* steady-clock times (ns; 0: none yet) of the first and the newest frame of a sample set \
       and of the last frame that completed one: sets that keep arriving without ever being   \
       whole show in the status */                                                            \
    X(std::int64_t, first_set_frame_ns, 0, "")                                                \
    X(std::int64_t, newest_set_frame_ns, 0, "")                                               \
    X(std::int64_t, last_whole_set_ns, 0, "")                                                 \
    /* bit i: 0xB1 + i */                                                                     \
    X(std::uint8_t, missing_codes, 0, "Codes the last incomplete set lacked")                 \
    /* how the frames are taken: 0 learning the IMU's order, 1 whole sets, 2 frames as they   \
       come, and why (SampleSet::Why) */                                                      \
    X(std::uint8_t, taken_as, 0, "Published as")                                              \
    X(std::uint8_t, frames_why, 0, "")                                                        \
    /* the period the IMU keeps its sets at, as learned; 0: not taking sets */                \
    X(std::int64_t, set_period_ns, 0, "IMU set period (ms)")                                  \
    /* codes of the learned order not sent for two periods, bit i: 0xB1 + i */                \
    X(std::uint8_t, absent_codes, 0, "Codes not sent lately")

// The supervision's sends.
#define TAVIX_SUPERVISION_HEALTH(X)                           \
    X(std::uint32_t, settings_written, 0, "Settings written") \
    X(std::uint64_t, state_commands_sent, 0, "State commands sent")

// The registration watch: a master started again, given the node's registrations.
#define TAVIX_MASTER_HEALTH(X)                                                  \
    X(std::uint64_t, registered_again, 0, "Registered again with a new master") \
    /* when last, on the steady clock; 0: never */                              \
    X(std::int64_t, registered_again_ns, 0, "Last registered again (s ago)")

// The publishing task.
#define TAVIX_PUBLISHING_HEALTH(X)                                                           \
    X(std::uint64_t, imu_published, 0, "Messages published")                                 \
    /* when /imu_data was last published */                                                  \
    X(std::int64_t, newest_measurement_age_ns, HEALTH_UNKNOWN,                               \
      "Age of newest measurement at publish (s)")                                            \
    X(std::uint64_t, ticks_waited_for_drain, 0, "Ticks that waited for the drain")           \
    X(std::uint64_t, drain_waits_given_up, 0, "Drain waits given up")                        \
    /* queued sets no tick could send in time */                                             \
    X(std::uint64_t, sets_not_sent_in_time, 0, "Sample sets overwritten unpublished")        \
    /* sets of an IMU faster than the ticks, beyond the one a tick sends */                  \
    X(std::uint64_t, sets_superseded, 0, "Sample sets superseded (IMU faster than ticks)")   \
    /* stamped fields left out: the product overflowed */                                    \
    X(std::uint64_t, fields_not_finite, 0, "Stamped fields not finite")                      \
    /* field frames that came faster than the ticks could keep them */                       \
    X(std::uint64_t, fields_overwritten, 0, "Stamped fields overwritten unpublished")        \
    /* where the last cut stood against the IMU's sets */                                    \
    X(bool, ticks_locked, false, "Ticks locked to the IMU")                                  \
    X(std::int64_t, cut_after_set_ns, 0, "Cut after the set (ms)")                           \
    X(std::int64_t, cut_margin_ns, 0, "Cut margin (ms)")                                     \
    /* the period the IMU keeps, fitted; 0: not yet known */                                 \
    X(std::int64_t, imu_period_ns, 0, "IMU period (ms)")                                     \
    /* header.stamp is the measurement's receive stamp, or once fitted its beat on the IMU's \
       clock: set once, at start-up */                                                       \
    X(bool, reception_stamps, false, "Stamp source")                                         \
    X(bool, imu_clock_stamps, false, "Stamp source")                                         \
    /* the IMU's clock stamps the sets now (in "Stamp source in force", with imu_clock) */   \
    X(bool, imu_clock_fitted, false, "")                                                     \
    /* the IMU's period by that fit; 0: none yet */                                          \
    X(std::int64_t, imu_clock_period_ps, 0, "IMU clock period (us)")                         \
    /* the arrivals above its line, p99 - p1 */                                              \
    X(std::int64_t, arrival_spread_ns, 0, "Arrival spread p99-p1 (ms)")

#define TAVIX_HEALTH_PLAIN(type, name, initial, shown) type name = initial;
#define TAVIX_HEALTH_ATOMIC(type, name, initial, shown) std::atomic<type> name{initial};
#define TAVIX_HEALTH_LOAD(type, name, initial, shown) \
    out.name = name.load(std::memory_order_relaxed);

// A copy of the counts in plain values.
struct LinkHealthCounts {
    static constexpr int UNKNOWN = HEALTH_UNKNOWN;

    struct Bus {
        TAVIX_BUS_HEALTH(TAVIX_HEALTH_PLAIN)
    };
    struct Receive {
        TAVIX_RECEIVE_HEALTH(TAVIX_HEALTH_PLAIN)
    };
    struct Supervision {
        TAVIX_SUPERVISION_HEALTH(TAVIX_HEALTH_PLAIN)
    };
    struct Publishing {
        TAVIX_PUBLISHING_HEALTH(TAVIX_HEALTH_PLAIN)
    };
    struct Master {
        TAVIX_MASTER_HEALTH(TAVIX_HEALTH_PLAIN)
    };

    Bus bus;
    Receive receive;
    Supervision supervision;
    Publishing publishing;
    Master master;
};

struct LinkHealth {
    // The IMU counts as offline once no frame was heard for this long.
    static constexpr std::chrono::seconds OFFLINE_AFTER{2};

    struct Bus {
        TAVIX_BUS_HEALTH(TAVIX_HEALTH_ATOMIC)
        LinkHealthCounts::Bus load() const {
            LinkHealthCounts::Bus out;
            TAVIX_BUS_HEALTH(TAVIX_HEALTH_LOAD)
            return out;
        }
    };
    struct Receive {
        TAVIX_RECEIVE_HEALTH(TAVIX_HEALTH_ATOMIC)
        LinkHealthCounts::Receive load() const {
            LinkHealthCounts::Receive out;
            TAVIX_RECEIVE_HEALTH(TAVIX_HEALTH_LOAD)
            return out;
        }
    };
    struct Supervision {
        TAVIX_SUPERVISION_HEALTH(TAVIX_HEALTH_ATOMIC)
        LinkHealthCounts::Supervision load() const {
            LinkHealthCounts::Supervision out;
            TAVIX_SUPERVISION_HEALTH(TAVIX_HEALTH_LOAD)
            return out;
        }
    };
    struct Publishing {
        TAVIX_PUBLISHING_HEALTH(TAVIX_HEALTH_ATOMIC)
        LinkHealthCounts::Publishing load() const {
            LinkHealthCounts::Publishing out;
            TAVIX_PUBLISHING_HEALTH(TAVIX_HEALTH_LOAD)
            return out;
        }
    };
    struct Master {
        TAVIX_MASTER_HEALTH(TAVIX_HEALTH_ATOMIC)
        LinkHealthCounts::Master load() const {
            LinkHealthCounts::Master out;
            TAVIX_MASTER_HEALTH(TAVIX_HEALTH_LOAD)
            return out;
        }
    };

    Bus bus;
    Receive receive;
    Supervision supervision;
    Publishing publishing;
    Master master;

    LinkHealthCounts counts() const {
        return {.bus = bus.load(),
                .receive = receive.load(),
                .supervision = supervision.load(),
                .publishing = publishing.load(),
                .master = master.load()};
    }
};

#undef TAVIX_HEALTH_PLAIN
#undef TAVIX_HEALTH_ATOMIC
#undef TAVIX_HEALTH_LOAD

// Each counter has one writer: a relaxed load and store keeps it exact without a locked add.
template <class T>
void count_up(std::atomic<T>& counter, T by = 1) {
    counter.store(counter.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
}

}  // namespace tavix
