// A simulated IMU on a CAN interface, for tests and for trying the driver without hardware.
//
//   imu_sim --interface vcan0 [--type 1] [--number 1] [--rate 100] [--duration SECONDS]
//           [--silence AT:SECONDS] [--silence-every PERIOD:SECONDS] [--mag-error CODE]
//           [--junk] [--short-payloads] [--saturate [--bitrate BITS_PER_SECOND]]
//           [--stay-in-status-0] [--motion] [--spread MS] [--numbered] [--hold] [--force]
//           [--gaps-over MS] [--drop EVERY:CODES[,EVERY:CODES...]] [--stop-mid-set AT:SECONDS]
//           [--delay MS] [--beats] [--codes CODES] [--reboot AT:SECONDS:CODES]
//           [--omit AT:CODES]
//
// It sends only onto a virtual bus (vcan, vxcan): on any other interface it refuses, with
// status 2, unless given --force, so that it never puts made-up IMU frames onto a robot's bus.
//
// It sends a heartbeat every 100 ms (status 0 until it receives the state command, then 1;
// with --stay-in-status-0 it logs the command and keeps asking for it),
// a measurement set (frames 0xB1 to 0xB5) `rate` times a second, the magnetic field (0xB6)
// and its scale (0xB7) ten times a second, and logs the setting frames it receives. It answers
// nothing else. The motion is synthetic and known: for sample k at t = k / rate,
//   angular velocity raw (k mod 32768, 3000 sin(pi t / 2), 3000 cos(pi t / 2)) in 0.01 deg/s
//   acceleration raw (100 sin(2 pi t), 100 cos(2 pi t), 981) in 0.01 m/s^2
//   orientation: a yaw of 0.5 sin(pi t / 2) rad, as float quaternion (0, 0, sin, cos)
//   magnetic raw (100, -200, 300) with scale 0.5 and the given error code
// With --motion it moves instead, as something worth drawing (imu_motion.h): a slow turn about
// x, then y, then z, within 60 degrees, its body rates, its orientation, and gravity as the
// turned body feels it; the sets are then not numbered in the angular velocity.
// --spread MS spreads a set's five frames evenly over MS milliseconds (a slow bus, an IMU that
// sends each as it is ready) instead of back to back. --numbered puts the set's number into
// every field the driver publishes from the set (angular velocity x and linear acceleration x
// in raw counts, orientation w and z as floats), so a message that mixes two sets shows it.
// Faults: silence (nothing at all is sent for a while, once or at the end of every period),
// a magnetic error code, junk frames
// between the IMU's (standard, remote, error, other class, another IMU, unknown codes, and a
// CAN FD frame with the IMU's own identifier and 16 bytes when the interface carries FD), short
// payloads of the IMU's own frames (0xB1 empty, 0xB3 without its z: decoded as 0), and
// --saturate (measurement sets back to back, each frame taking the time it takes on a bus of
// --bitrate bits per second, 1,000,000 by default; 0 sends as fast as the kernel takes them).
// Lost frames: --drop EVERY:CODES leaves the frames CODES (B1 to B5 joined by '+', as B3 or
// B1+B2) out of every EVERY-th set (sets number EVERY - 1, 2 EVERY - 1, ... counting from 0,
// so the first sets go whole); a comma list applies each item, as 211:B1,223:B5,239:B1+B2.
// A spread set keeps its other frames' times. --stop-mid-set AT:SECONDS sends the first set
// due at AT seconds with its first two frames only and then no set for SECONDS, while the
// heartbeat and the magnetic frames go on; then whole sets again.
// --delay MS sends each set late by a random time between 0 and MS milliseconds, the set as a
// whole (its frames keep their spacing), as an adapter that holds frames back does; the later
// sets keep their schedule. The random sequence is the same in every run. Not for --saturate,
// whose sets follow each other without a schedule.
// --beats prints, for each set, "imu_sim: beat NUMBER WALL_SECONDS": when its last frame was due
// by the schedule (before any --delay), on the realtime clock: the IMU's beat as a driver that
// recovers its clock should stamp it, plus the bus's own delay. It also keeps the schedule to
// the microsecond, as an IMU does: the sender spins the last 0.3 ms before each set frame
// instead of sleeping through it (a sleep wakes late by a varying time).
// --codes CODES sends the set's frames CODES in that order (B1 to B5 joined by '+', as B2+B3+B4
// for an IMU without 0xB1 and 0xB5; all five in code order by default). --reboot AT:SECONDS:CODES
// sends nothing at all for SECONDS from AT seconds on, as an IMU rebooting, and then sends its
// sets as CODES; --omit AT:CODES stops sending the frames CODES from AT seconds on (the IMU's
// output changed: the sets after are whole without them). Each prints the number of the first
// set it changed: "imu_sim: rebooted, sets from N as CODES", "imu_sim: from set N on, CODES no
// longer sent".
// --hold sends only the heartbeat until the simulator gets SIGUSR1 (a driver finds the IMU, its
// subscribers connect, and then the data starts); --duration counts from then.
// At the end it prints how many measurement sets (whole or partial) and how many frames with
// the IMU's identifier it sent, then "imu_sim: sent K partial sets" (sets sent with a frame the
// driver publishes from, 0xB2 to 0xB5, left out: 0xB1 carries nothing published), with
// --numbered followed by ": " and their numbers, and likewise "imu_sim: sent K sets pulled apart
// by its own stalls": whole sets one of whose frames the process, starved of its CPU, sent 3/8
// of a period or more behind the others (a real IMU never stalls inside a set; a driver keeps
// them whole if the next set begins within one and a half periods). --gaps-over MS
// prints each time the sender itself went longer than MS milliseconds between two whole sets (a
// sender starved of its CPU, a silence, a stop or partial sets) as "imu_sim: gap WALL_SECONDS MS":
// where the gap began (wall clock) and how long it lasted. A driver's tick that falls wholly inside
// such a gap has no new set to publish.
#include <getopt.h>
#include <linux/can/error.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "can_types/can_message.h"
#include "imu_motion.h"
#include "link_kind.h"

using Clock = std::chrono::steady_clock;

namespace {

// Every `every`-th set (numbers every - 1, 2 every - 1, ...) leaves out the codes in `codes`.
struct DropRule {
    std::uint64_t every = 0;
    std::uint8_t codes = 0;  // bit i: 0xB1 + i
};

struct Options {
    std::string interface = "vcan0";
    int type = 1;
    int number = 1;
    double rate = 100;
    double duration = 0;
    double silence_at = -1;
    double silence_for = 0;
    double silence_period = 0;
    double silence_period_for = 0;
    int mag_error = 0;
    bool junk = false;
    bool short_payloads = false;
    bool saturate = false;
    double gaps_over_ms = 0;  // 0: gaps not reported
    double bitrate = 1'000'000;
    bool motion = false;
    double spread_ms = 0;
    bool numbered = false;
    bool force = false;
    bool hold = false;
    std::vector<DropRule> drops;
    double stop_at = -1;  // --stop-mid-set; < 0: none
    double stop_for = 0;
    double delay_ms = 0;  // --delay; 0: every set on its schedule
    bool beats = false;
    std::vector<int> codes{0, 1, 2, 3, 4};  // --codes: 0 for 0xB1, in sending order
    double reboot_at = -1;                  // --reboot; < 0: none
    double reboot_for = 0;
    std::vector<int> reboot_codes;
    double omit_at = -1;  // --omit; < 0: none
    std::uint8_t omit_codes = 0;
};

// CODES as B1 to B5 joined by '+', each once, in the order given (0 for 0xB1); false for
// anything else.
bool parse_codes(const std::string& text, std::vector<int>& out) {
    out.clear();
    std::size_t c = 0;
    for (;;) {
        if (c + 2 > text.size() || (text[c] != 'B' && text[c] != 'b') || text[c + 1] < '1' ||
            text[c + 1] > '5')
            return false;
        const int code = text[c + 1] - '1';
        if (std::find(out.begin(), out.end(), code) != out.end()) return false;
        out.push_back(code);
        c += 2;
        if (c == text.size()) return true;
        if (text[c++] != '+') return false;
    }
}

std::string codes_text(const std::vector<int>& codes) {
    std::string text;
    for (const int c : codes) text += (text.empty() ? "B" : "+B") + std::to_string(c + 1);
    return text;
}

// Bit i: code 0xB1 + i; the codes of a set's frames after its first two.
constexpr std::uint8_t AFTER_FIRST_TWO = 0b11100;

// The codes set k leaves out by the rules.
std::uint8_t dropped_codes(const std::vector<DropRule>& rules, std::uint64_t k) {
    std::uint8_t codes = 0;
    for (const DropRule& r : rules)
        if ((k + 1) % r.every == 0) codes |= r.codes;
    return codes;
}

// "EVERY:CODES[,EVERY:CODES...]", CODES as B1 to B5 joined by '+'; false for anything else.
bool parse_drops(const std::string& text, std::vector<DropRule>& out) {
    std::size_t at = 0;
    do {
        const std::size_t end = std::min(text.find(',', at), text.size());
        const std::string item = text.substr(at, end - at);
        at = end + 1;
        const std::size_t colon = item.find(':');
        if (colon == std::string::npos || colon == 0) return false;
        if (item.find_first_not_of("0123456789") != colon) return false;
        const std::uint64_t every = std::strtoull(item.c_str(), nullptr, 10);
        if (every == 0) return false;
        DropRule rule{every, 0};
        std::size_t c = colon + 1;
        for (;;) {
            if (c + 2 > item.size() || (item[c] != 'B' && item[c] != 'b') || item[c + 1] < '1' ||
                item[c + 1] > '5')
                return false;
            rule.codes |= static_cast<std::uint8_t>(1u << (item[c + 1] - '1'));
            c += 2;
            if (c == item.size()) break;
            if (item[c++] != '+') return false;
        }
        out.push_back(rule);
    } while (at <= text.size());
    return true;
}

std::atomic<bool> g_stop{false};
volatile sig_atomic_t g_released = 0;  // SIGUSR1 under --hold
std::atomic<int> g_status{0};
bool g_stay_in_status_0 = false;
std::uint64_t g_imu_frames = 0;  // frames sent with the IMU's identifier prefix
std::uint32_t g_base = 0;

can_frame frame(std::uint32_t id, std::initializer_list<std::uint8_t> data) {
    can_frame f{};
    f.can_id = id | CAN_EFF_FLAG;
    f.can_dlc = static_cast<std::uint8_t>(data.size());
    std::copy(data.begin(), data.end(), f.data);
    return f;
}

std::uint8_t lo(int v) {
    return static_cast<std::uint8_t>(v & 0xFF);
}
std::uint8_t hi(int v) {
    return static_cast<std::uint8_t>((v >> 8) & 0xFF);
}

void put_f32(std::uint8_t* out, float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, 4);
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(bits >> (8 * i));
}

can_frame floats(std::uint32_t id, float a, float b) {
    can_frame f = frame(id, {0, 0, 0, 0, 0, 0, 0, 0});
    put_f32(f.data, a);
    put_f32(f.data + 4, b);
    return f;
}

// Paces frames to the time they would take on a real bus; 0 bits per second: no pacing.
class BusPacer {
  public:
    void start(double bits_per_second) {
        bits_per_second_ = bits_per_second;
        bus_time_ = Clock::now();
    }

    void after(const can_frame& f) {
        if (bits_per_second_ <= 0) return;
        // Frame bits without stuffing, the interframe space included.
        const int header = (f.can_id & CAN_EFF_FLAG) ? 67 : 47;
        const int bits = header + ((f.can_id & CAN_RTR_FLAG) ? 0 : 8 * f.can_dlc);
        const auto now = Clock::now();
        // A sender that overslept catches up, but by no more than 10 ms of bus time at once.
        if (bus_time_ < now - std::chrono::milliseconds(10))
            bus_time_ = now - std::chrono::milliseconds(10);
        bus_time_ += std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(bits / bits_per_second_));
        // Sleeping per frame would be coarser than a frame; sleep once a millisecond is owed.
        if (bus_time_ - now > std::chrono::milliseconds(1))
            std::this_thread::sleep_until(bus_time_);
    }

  private:
    double bits_per_second_ = 0;
    Clock::time_point bus_time_;
};
BusPacer g_pacer;

// Prints each gap between two whole sets sent that is longer than the limit (0: none): where it
// began on the wall clock and how long it lasted.
class GapReport {
  public:
    explicit GapReport(double over_ms) : limit_(over_ms) {}

    void set_sent() {
        const auto now = Clock::now();
        if (limit_.count() > 0 && any_sent_ && now - last_ > limit_) {
            const auto gap = now - last_;
            const auto began = std::chrono::system_clock::now() - gap;
            std::printf("imu_sim: gap %.6f %.3f\n",
                        std::chrono::duration<double>(began.time_since_epoch()).count(),
                        std::chrono::duration<double, std::milli>(gap).count());
            std::fflush(stdout);  // the simulator is often ended by a signal
        }
        last_ = now;
        any_sent_ = true;
    }

  private:
    std::chrono::duration<double, std::milli> limit_;
    Clock::time_point last_{};
    bool any_sent_ = false;
};

// A blocking raw CAN socket on the interface, its reads cut off after 200 ms so that the
// receiver sees the stop flag; -1 with errno set on failure.
int open_can_socket(const std::string& interface_name) {
    const unsigned index = ::if_nametoindex(interface_name.c_str());
    if (index == 0) return -1;
    const int fd = ::socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW);
    if (fd < 0) return -1;
    sockaddr_can addr{};
    addr.can_family = AF_CAN;
    addr.can_ifindex = static_cast<int>(index);
    const timeval read_limit{0, 200'000};
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &read_limit, sizeof read_limit) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

void send(int fd, const can_frame& f) {
    for (;;) {
        if (::write(fd, &f, sizeof f) == static_cast<ssize_t>(sizeof f)) break;
        // A full device queue drains by itself as frames leave.
        if (errno == ENOBUFS) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        if (errno == EINTR) continue;
        std::fprintf(stderr, "imu_sim: write failed: %s\n", std::strerror(errno));
        std::exit(1);
    }
    if ((f.can_id & CAN_EFF_FLAG) && !(f.can_id & (CAN_RTR_FLAG | CAN_ERR_FLAG)) &&
        (f.can_id & CAN_EFF_MASK & 0xFFFFFF00u) == g_base)
        ++g_imu_frames;
    g_pacer.after(f);
}

// A second socket for CAN FD junk; -1 when the interface carries classic frames only.
int open_fd_socket(const std::string& interface_name) {
    const int fd = ::socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW);
    const int on = 1;
    sockaddr_can addr{};
    addr.can_family = AF_CAN;
    addr.can_ifindex = static_cast<int>(::if_nametoindex(interface_name.c_str()));
    // It only sends: an empty filter keeps its receive queue empty.
    if (fd < 0 || ::setsockopt(fd, SOL_CAN_RAW, CAN_RAW_FD_FRAMES, &on, sizeof on) != 0 ||
        ::setsockopt(fd, SOL_CAN_RAW, CAN_RAW_FILTER, nullptr, 0) != 0 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

// Gives false when the interface refuses FD frames (its MTU is the classic one).
bool send_fd(int fd, std::uint32_t id) {
    canfd_frame f{};
    f.can_id = id | CAN_EFF_FLAG;
    f.len = 16;
    std::memset(f.data, 9, f.len);
    return ::write(fd, &f, sizeof f) == static_cast<ssize_t>(sizeof f);
}

// Measurement set k at t seconds, numbered in the angular velocity's first axis (and with
// `numbered` in every field published from it); its frames `gap` apart from `first`, those in
// `skip` (bit i: 0xB1 + i) left out in their places. Gives how far the simulator's own stalls
// pulled the set apart: the spread of the starts its frames' send times imply (each time less
// its place's share of the spread), zero for a set sent on schedule or late as a whole.
// --beats: the set frames' times kept to the microsecond.
bool g_spin = false;

void wait_until(Clock::time_point t) {
    if (!g_spin) {
        std::this_thread::sleep_until(t);
        return;
    }
    std::this_thread::sleep_until(t - std::chrono::microseconds(300));
    while (Clock::now() < t) {
    }
}

Clock::duration send_numbered_set(int link, std::uint32_t base, std::uint64_t k, double t,
                                  bool short_payloads, bool numbered, Clock::time_point first,
                                  Clock::duration gap, std::uint8_t skip,
                                  const std::vector<int>& order) {
    const int n = static_cast<int>(k % 32768);
    const int avx = n;
    const int avy = static_cast<int>(std::lround(3000 * std::sin(std::numbers::pi * t / 2)));
    const int avz = static_cast<int>(std::lround(3000 * std::cos(std::numbers::pi * t / 2)));
    const int acx =
        numbered ? n : static_cast<int>(std::lround(100 * std::sin(2 * std::numbers::pi * t)));
    const int acy = static_cast<int>(std::lround(100 * std::cos(2 * std::numbers::pi * t)));
    const double yaw = 0.5 * std::sin(std::numbers::pi * t / 2);
    const float w = numbered ? static_cast<float>(n) : static_cast<float>(std::cos(yaw / 2));
    const float z = numbered ? static_cast<float>(n) : static_cast<float>(std::sin(yaw / 2));
    const can_frame frames[] = {
        short_payloads ? frame(base | 0xB1, {}) : frame(base | 0xB1, {0, 0, 0, 0, 0, 0, 0, 0}),
        frame(base | 0xB2, {lo(avx), hi(avx), lo(avy), hi(avy), lo(avz), hi(avz), 0, 0}),
        short_payloads
            ? frame(base | 0xB3, {lo(acx), hi(acx), lo(acy), hi(acy)})
            : frame(base | 0xB3, {lo(acx), hi(acx), lo(acy), hi(acy), lo(981), hi(981), 0, 0}),
        floats(base | 0xB4, w, 0.0f),
        floats(base | 0xB5, 0.0f, z),
    };
    Clock::time_point earliest = Clock::time_point::max(), latest = Clock::time_point::min();
    for (std::size_t j = 0; j < order.size(); ++j) {
        const int i = order[j];
        const auto place = static_cast<int>(j);
        if (gap > Clock::duration::zero()) wait_until(first + place * gap);
        if (skip >> i & 1) continue;
        send(link, frames[i]);
        const auto implied_start = Clock::now() - place * gap;
        earliest = std::min(earliest, implied_start);
        latest = std::max(latest, implied_start);
    }
    return latest > earliest ? latest - earliest : Clock::duration::zero();
}

// A measurement set of the motion: rates in 0.01 deg/s, acceleration in 0.01 m/s^2.
// Those in `skip` (bit i: 0xB1 + i) left out.
void send_motion_set(int link, std::uint32_t base, const tavix::sim::MotionSample& s,
                     std::uint8_t skip, const std::vector<int>& order) {
    const auto counts = [](double value, double per_count) {
        return static_cast<int>(std::lround(value / per_count));
    };
    constexpr double rate_count = 0.01 * std::numbers::pi / 180;
    const int w[3] = {counts(s.angular_velocity[0], rate_count),
                      counts(s.angular_velocity[1], rate_count),
                      counts(s.angular_velocity[2], rate_count)};
    const int a[3] = {counts(s.acceleration[0], 0.01), counts(s.acceleration[1], 0.01),
                      counts(s.acceleration[2], 0.01)};
    const auto& q = s.orientation;
    const can_frame frames[] = {
        frame(base | 0xB1, {0, 0, 0, 0, 0, 0, 0, 0}),
        frame(base | 0xB2, {lo(w[0]), hi(w[0]), lo(w[1]), hi(w[1]), lo(w[2]), hi(w[2]), 0, 0}),
        frame(base | 0xB3, {lo(a[0]), hi(a[0]), lo(a[1]), hi(a[1]), lo(a[2]), hi(a[2]), 0, 0}),
        floats(base | 0xB4, static_cast<float>(q[3]), static_cast<float>(q[0])),
        floats(base | 0xB5, static_cast<float>(q[1]), static_cast<float>(q[2])),
    };
    for (const int i : order)
        if (!(skip >> i & 1)) send(link, frames[i]);
}

// Listens for the state command and the settings.
void receive(int fd, std::uint32_t base) {
    while (!g_stop) {
        can_frame f;
        if (::read(fd, &f, sizeof f) != static_cast<ssize_t>(sizeof f)) continue;
        if (f.can_id & (CAN_RTR_FLAG | CAN_ERR_FLAG)) continue;
        const auto message = tavix::can_types::from_frame(f);
        if (!message || (message->id_value() & 0xFFFFFF00u) != base) continue;
        const std::uint8_t code = message->id[3];
        if (code == 0x03 && message->data.size() == 4 && message->data[3] == 0x01) {
            if (g_stay_in_status_0)
                std::printf("imu_sim: state command received, staying in status 0\n");
            else if (g_status.exchange(1) == 0)
                std::printf("imu_sim: state command received\n");
        } else if (code >= 0x11 && code <= 0x14 && !message->data.empty()) {
            std::printf("imu_sim: setting 0x%02X = %u\n", code, message->data[0]);
        }
        std::fflush(stdout);
    }
}

constexpr const char* USAGE =
    "usage: imu_sim --interface vcan0 [--type 1] [--number 1] [--rate 100] [--duration SECONDS]\n"
    "               [--silence AT:SECONDS] [--silence-every PERIOD:SECONDS] [--mag-error CODE]\n"
    "               [--junk] [--short-payloads] [--saturate [--bitrate BITS_PER_SECOND]]\n"
    "               [--stay-in-status-0] [--motion] [--spread MS] [--numbered] [--hold]\n"
    "               [--force] [--gaps-over MS] [--drop EVERY:CODES[,EVERY:CODES...]]\n"
    "               [--stop-mid-set AT:SECONDS] [--delay MS] [--beats] [--codes CODES]\n"
    "               [--reboot AT:SECONDS:CODES] [--omit AT:CODES]\n";

// The options; false (after a message) for an unknown one or a missing value.
bool read_options(int argc, char** argv, Options& o) {
    enum : int {
        SILENCE_EVERY = 256,
        MAG_ERROR,
        JUNK,
        SHORT_PAYLOADS,
        SATURATE,
        BITRATE,
        STAY_IN_STATUS_0,
        MOTION,
        SPREAD,
        NUMBERED,
        FORCE,
        HOLD,
        GAPS_OVER,
        DROP,
        STOP_MID_SET,
        DELAY,
        BEATS,
        CODES,
        REBOOT,
        OMIT
    };
    static const option LONG[] = {
        {"interface", required_argument, nullptr, 'i'},
        {"type", required_argument, nullptr, 't'},
        {"number", required_argument, nullptr, 'n'},
        {"rate", required_argument, nullptr, 'r'},
        {"duration", required_argument, nullptr, 'd'},
        {"silence", required_argument, nullptr, 's'},
        {"silence-every", required_argument, nullptr, SILENCE_EVERY},
        {"mag-error", required_argument, nullptr, MAG_ERROR},
        {"junk", no_argument, nullptr, JUNK},
        {"short-payloads", no_argument, nullptr, SHORT_PAYLOADS},
        {"saturate", no_argument, nullptr, SATURATE},
        {"bitrate", required_argument, nullptr, BITRATE},
        {"stay-in-status-0", no_argument, nullptr, STAY_IN_STATUS_0},
        {"motion", no_argument, nullptr, MOTION},
        {"spread", required_argument, nullptr, SPREAD},
        {"numbered", no_argument, nullptr, NUMBERED},
        {"force", no_argument, nullptr, FORCE},
        {"hold", no_argument, nullptr, HOLD},
        {"gaps-over", required_argument, nullptr, GAPS_OVER},
        {"drop", required_argument, nullptr, DROP},
        {"stop-mid-set", required_argument, nullptr, STOP_MID_SET},
        {"delay", required_argument, nullptr, DELAY},
        {"beats", no_argument, nullptr, BEATS},
        {"codes", required_argument, nullptr, CODES},
        {"reboot", required_argument, nullptr, REBOOT},
        {"omit", required_argument, nullptr, OMIT},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 1;  // getopt names an unknown option or a missing value itself
    for (int c; (c = getopt_long(argc, argv, "", LONG, nullptr)) != -1;) {
        switch (c) {
            case 'i':
                o.interface = optarg;
                break;
            case 't':
                o.type = std::atoi(optarg);
                break;
            case 'n':
                o.number = std::atoi(optarg);
                break;
            case 'r':
                o.rate = std::atof(optarg);
                break;
            case 'd':
                o.duration = std::atof(optarg);
                break;
            case 's':
                std::sscanf(optarg, "%lf:%lf", &o.silence_at, &o.silence_for);
                break;
            case SILENCE_EVERY:
                std::sscanf(optarg, "%lf:%lf", &o.silence_period, &o.silence_period_for);
                break;
            case MAG_ERROR:
                o.mag_error = std::atoi(optarg);
                break;
            case JUNK:
                o.junk = true;
                break;
            case SHORT_PAYLOADS:
                o.short_payloads = true;
                break;
            case SATURATE:
                o.saturate = true;
                break;
            case BITRATE:
                o.bitrate = std::atof(optarg);
                break;
            case STAY_IN_STATUS_0:
                g_stay_in_status_0 = true;
                break;
            case MOTION:
                o.motion = true;
                break;
            case SPREAD:
                o.spread_ms = std::atof(optarg);
                break;
            case NUMBERED:
                o.numbered = true;
                break;
            case FORCE:
                o.force = true;
                break;
            case HOLD:
                o.hold = true;
                break;
            case GAPS_OVER:
                o.gaps_over_ms = std::atof(optarg);
                break;
            case DROP:
                if (!parse_drops(optarg, o.drops)) {
                    std::fprintf(stderr,
                                 "imu_sim: --drop wants EVERY:CODES[,EVERY:CODES...], EVERY a "
                                 "count from 1, CODES B1 to B5 joined by '+', not '%s'\n",
                                 optarg);
                    return false;
                }
                break;
            case STOP_MID_SET: {
                char end = 0;
                if (std::sscanf(optarg, "%lf:%lf%c", &o.stop_at, &o.stop_for, &end) != 2 ||
                    o.stop_at < 0 || o.stop_for <= 0) {
                    std::fprintf(stderr,
                                 "imu_sim: --stop-mid-set wants AT:SECONDS, AT >= 0 and SECONDS "
                                 "> 0, not '%s'\n",
                                 optarg);
                    return false;
                }
                break;
            }
            case BEATS:
                o.beats = true;
                break;
            case CODES:
                if (!parse_codes(optarg, o.codes)) {
                    std::fprintf(stderr,
                                 "imu_sim: --codes wants B1 to B5, each once, joined by '+', not "
                                 "'%s'\n",
                                 optarg);
                    return false;
                }
                break;
            case REBOOT: {
                int used = 0;
                if (std::sscanf(optarg, "%lf:%lf:%n", &o.reboot_at, &o.reboot_for, &used) != 2 ||
                    used == 0 || o.reboot_at < 0 || o.reboot_for <= 0 ||
                    !parse_codes(optarg + used, o.reboot_codes)) {
                    std::fprintf(stderr,
                                 "imu_sim: --reboot wants AT:SECONDS:CODES, AT >= 0, SECONDS > 0, "
                                 "CODES as for --codes, not '%s'\n",
                                 optarg);
                    return false;
                }
                break;
            }
            case OMIT: {
                int used = 0;
                std::vector<int> codes;
                if (std::sscanf(optarg, "%lf:%n", &o.omit_at, &used) != 1 || used == 0 ||
                    o.omit_at < 0 || !parse_codes(optarg + used, codes)) {
                    std::fprintf(stderr,
                                 "imu_sim: --omit wants AT:CODES, AT >= 0, CODES as for --codes, "
                                 "not '%s'\n",
                                 optarg);
                    return false;
                }
                for (const int c : codes) o.omit_codes |= static_cast<std::uint8_t>(1u << c);
                break;
            }
            case DELAY: {
                char end = 0;
                if (std::sscanf(optarg, "%lf%c", &o.delay_ms, &end) != 1 ||
                    !(o.delay_ms >= 0 && o.delay_ms <= 1000)) {
                    std::fprintf(stderr,
                                 "imu_sim: --delay wants MS, milliseconds from 0 to 1000, not "
                                 "'%s'\n",
                                 optarg);
                    return false;
                }
                break;
            }
            default:
                return false;
        }
    }
    if (optind < argc) {
        std::fprintf(stderr, "imu_sim: unexpected argument '%s'\n", argv[optind]);
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!read_options(argc, argv, o)) {
        std::fputs(USAGE, stderr);
        return 2;
    }
    // Under --hold, a SIGUSR1 that comes before its handler would end the process: blocked (in
    // every thread started from here) until the handler is in place, it waits.
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    if (o.hold) pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
    // Asked before any CAN socket is opened; what cannot be told is refused.
    const tavix::sim::LinkKind link_kind = tavix::sim::ask_link_kind(o.interface);
    if (!tavix::sim::may_send_onto(link_kind, o.force)) {
        using Outcome = tavix::sim::LinkKind::Outcome;
        if (link_kind.outcome == Outcome::no_such_interface) {
            std::fprintf(stderr, "imu_sim: cannot open %s: %s\n", o.interface.c_str(),
                         link_kind.why.c_str());
            return 1;
        }
        if (link_kind.outcome == Outcome::known)
            std::fprintf(stderr,
                         "imu_sim: %s is a link of kind \"%s\", not a virtual CAN bus (vcan, "
                         "vxcan); pass --force to send simulated IMU frames onto it\n",
                         o.interface.c_str(),
                         link_kind.kind.empty() ? "none" : link_kind.kind.c_str());
        else
            std::fprintf(stderr,
                         "imu_sim: cannot tell what kind of link %s is (%s); pass --force to send "
                         "simulated IMU frames onto it\n",
                         o.interface.c_str(), link_kind.why.c_str());
        return 2;
    }
    const int link = open_can_socket(o.interface);
    if (link < 0) {
        std::fprintf(stderr, "imu_sim: cannot open %s: %s\n", o.interface.c_str(),
                     std::strerror(errno));
        return 1;
    }
    const std::uint32_t base =
        0x0B000000u | std::uint32_t(o.type & 0xFF) << 16 | std::uint32_t(o.number & 0xFF) << 8;
    g_base = base;
    g_spin = o.beats;
    if (o.saturate) g_pacer.start(o.bitrate);
    int fd_junk = o.junk ? open_fd_socket(o.interface) : -1;
    std::uint64_t fd_frames = 0;
    std::printf("imu_sim: IMU %d-%d on %s, %g measurement sets per second%s\n", o.type, o.number,
                o.interface.c_str(), o.rate, o.saturate ? " (saturating the bus)" : "");
    std::fflush(stdout);
    std::thread receiver([&] { receive(link, base); });

    if (o.hold) {
        struct sigaction release {};
        release.sa_handler = [](int) { g_released = 1; };
        sigaction(SIGUSR1, &release, nullptr);
        pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr);
        std::printf("imu_sim: heartbeat only until SIGUSR1\n");
        std::fflush(stdout);
        while (!g_released) {
            send(link, frame(base | 0xB0, {static_cast<std::uint8_t>(g_status.load())}));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    const auto start = Clock::now();
    auto next_sample = start;
    auto next_slow = start;  // heartbeat and magnetic frames, every 100 ms
    const auto sample_period =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / o.rate));
    const auto frame_gap = o.saturate ? Clock::duration::zero()
                                      : std::chrono::duration_cast<Clock::duration>(
                                            std::chrono::duration<double>(o.spread_ms / 4e3));
    std::uint64_t k = 0;
    std::uint64_t sets = 0;
    std::uint64_t partial = 0;
    std::string partial_numbers;
    // Whole sets whose frames the simulator's own stalls pulled half a period apart or more.
    std::uint64_t stalled = 0;
    std::string stalled_numbers;
    Clock::duration pulled_apart{};
    bool stop_done = false;
    bool stopped = false;
    Clock::time_point stopped_until{};
    bool silent = false;
    GapReport gaps(o.gaps_over_ms);
    std::vector<int> order = o.codes;
    bool rebooted = false;
    bool omitting = false;
    std::mt19937_64 delay_source(1);
    std::uniform_real_distribution<double> delay_ms(0, o.delay_ms);
    // The schedule on the realtime clock, for --beats.
    const auto realtime_offset = std::chrono::system_clock::now().time_since_epoch() -
                                 std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                     Clock::now().time_since_epoch());
    for (;;) {
        const auto now = Clock::now();
        const double elapsed = std::chrono::duration<double>(now - start).count();
        if (o.duration > 0 && elapsed >= o.duration) break;
        const bool rebooting =
            o.reboot_at >= 0 && elapsed >= o.reboot_at && elapsed < o.reboot_at + o.reboot_for;
        if (o.reboot_at >= 0 && !rebooted && elapsed >= o.reboot_at + o.reboot_for) {
            rebooted = true;
            order = o.reboot_codes;
            std::printf("imu_sim: rebooted, sets from %llu as %s\n",
                        static_cast<unsigned long long>(k % 32768), codes_text(order).c_str());
            std::fflush(stdout);
        }
        if (o.omit_at >= 0 && !omitting && elapsed >= o.omit_at) {
            omitting = true;
            std::vector<int> omitted;
            for (int c = 0; c < 5; ++c)
                if (o.omit_codes >> c & 1) omitted.push_back(c);
            std::printf("imu_sim: from set %llu on, %s no longer sent\n",
                        static_cast<unsigned long long>(k % 32768), codes_text(omitted).c_str());
            std::fflush(stdout);
        }
        const bool in_silence =
            rebooting ||
            (o.silence_at >= 0 && elapsed >= o.silence_at &&
             elapsed < o.silence_at + o.silence_for) ||
            (o.silence_period > 0 &&
             std::fmod(elapsed, o.silence_period) >= o.silence_period - o.silence_period_for);
        if (in_silence != silent) {
            std::printf("imu_sim: %s\n", in_silence ? "silent" : "sending again");
            std::fflush(stdout);
            silent = in_silence;
        }
        if (stopped && now >= stopped_until) {
            std::printf("imu_sim: sending sets again\n");
            std::fflush(stdout);
            stopped = false;
        }
        if (now >= next_slow) {
            next_slow += std::chrono::milliseconds(100);
            if (!silent) {
                send(link, frame(base | 0xB0, {static_cast<std::uint8_t>(g_status.load())}));
                send(link,
                     frame(base | 0xB6, {0x64, 0x00, 0x38, 0xFF, 0x2C, 0x01, lo(o.mag_error)}));
                send(link, floats(base | 0xB7, 0.5f, 0.0f));
            }
        }
        if (o.saturate || now >= next_sample) {
            auto set_start = next_sample;
            next_sample += sample_period;
            if (!silent && !stopped) {
                const double t = static_cast<double>(k) / o.rate;
                std::uint8_t skip = dropped_codes(o.drops, k);
                const bool stop_now = o.stop_at >= 0 && !stop_done && elapsed >= o.stop_at;
                if (stop_now) skip |= AFTER_FIRST_TWO;
                pulled_apart = Clock::duration::zero();
                if (o.beats) {
                    const auto due = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        (set_start + static_cast<int>(order.size() - 1) * frame_gap)
                            .time_since_epoch() +
                        realtime_offset);
                    std::printf("imu_sim: beat %llu %lld.%09lld\n",
                                static_cast<unsigned long long>(k % 32768),
                                static_cast<long long>(due.count() / 1'000'000'000),
                                static_cast<long long>(due.count() % 1'000'000'000));
                }
                if (o.delay_ms > 0) {
                    set_start += std::chrono::duration_cast<Clock::duration>(
                        std::chrono::duration<double, std::milli>(delay_ms(delay_source)));
                    wait_until(set_start);
                }
                // The codes the IMU no longer sends leave the set whole; the others' places in
                // time stay.
                const std::uint8_t omitted = omitting ? o.omit_codes : 0;
                if (o.motion)
                    send_motion_set(link, base, tavix::sim::motion_at(t), skip | omitted, order);
                else
                    pulled_apart = send_numbered_set(link, base, k, t, o.short_payloads, o.numbered,
                                                     set_start, frame_gap, skip | omitted, order);
                if (stop_now) {
                    stop_done = stopped = true;
                    stopped_until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                       std::chrono::duration<double>(o.stop_for));
                    std::printf("imu_sim: stopped in the middle of set %llu for %g s\n",
                                static_cast<unsigned long long>(k % 32768), o.stop_for);
                    std::fflush(stdout);
                }
                // Partial: a frame the driver publishes from left out (0xB1 carries nothing
                // published, so a set without it is still whole).
                std::uint8_t sent_codes = 0;
                for (const int c : order) sent_codes |= static_cast<std::uint8_t>(1u << c);
                const std::uint8_t published = sent_codes == 0b00001 ? sent_codes : 0b11110;
                if ((skip & sent_codes & published & ~omitted) != 0) {
                    ++partial;
                    if (o.numbered) partial_numbers += " " + std::to_string(k % 32768);
                } else {
                    gaps.set_sent();  // whole on the bus with its last frame, before any junk
                    // A frame held up by half a period or more is, for a driver, one of the next
                    // set: a real IMU never stalls inside a set, this process may. Counted from
                    // 3/8 of a period: a driver knows the set's shape only from cycles sent by
                    // this same jittering process, so its half period may come an eighth early.
                    if (pulled_apart >= sample_period * 3 / 8) {
                        ++stalled;
                        if (o.numbered) stalled_numbers += " " + std::to_string(k % 32768);
                    }
                }
                if (o.junk) {
                    send(link, can_frame{0x123, 2, {}, {}, {}, {1, 2}});  // standard
                    can_frame remote = frame(base | 0xB2, {});
                    remote.can_id |= CAN_RTR_FLAG;
                    send(link, remote);  // remote request
                    send(link, frame(0x0C000000u | (base & 0xFFFF00) | 0xB2,
                                     {9, 9, 9, 9}));                      // other class
                    send(link, frame(0x0B7F7F00u | 0xB2, {9, 9, 9, 9}));  // another IMU
                    send(link, frame(base | 0xC0, {1}));                  // unknown code
                    send(link, can_frame{CAN_ERR_FLAG | CAN_ERR_PROT | CAN_ERR_BUSERROR,
                                         CAN_ERR_DLC,
                                         {},
                                         {},
                                         {},
                                         {0, 0, CAN_ERR_PROT_FORM, 0, 0, 0, 0, 0}});  // error frame
                    if (fd_junk >= 0 && send_fd(fd_junk, base | 0xB2)) {
                        if (fd_frames++ == 0) std::printf("imu_sim: sending CAN FD junk frames\n");
                    } else if (fd_junk >= 0) {
                        std::printf("imu_sim: the interface refuses CAN FD frames\n");
                        ::close(fd_junk);
                        fd_junk = -1;
                    }
                }
                ++sets;
            }
            ++k;
        }
        if (!o.saturate) {
            std::this_thread::sleep_until(std::min(next_sample, next_slow));
        } else if (silent || stopped) {
            std::this_thread::sleep_for(
                std::chrono::milliseconds(1));  // nothing to pace; only the clock to watch
        }
    }
    g_stop = true;
    receiver.join();
    ::close(link);
    std::printf("imu_sim: sent %llu measurement sets, %llu frames with the IMU's identifier\n",
                static_cast<unsigned long long>(sets),
                static_cast<unsigned long long>(g_imu_frames));
    // Which sets went partial, so that an accounting knows they were never whole.
    std::printf("imu_sim: sent %llu partial sets%s%s\n", static_cast<unsigned long long>(partial),
                o.numbered ? ":" : "", partial_numbers.c_str());
    std::printf("imu_sim: sent %llu sets pulled apart by its own stalls%s%s\n",
                static_cast<unsigned long long>(stalled), o.numbered ? ":" : "",
                stalled_numbers.c_str());
    return 0;
}
