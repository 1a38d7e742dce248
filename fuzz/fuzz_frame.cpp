// Any classic CAN frame (identifier word, any length field, any payload) through the receive
// path's per-frame step, after checking that the conversion keeps what it is given.
#include <cstring>

#include "can_types/can_message.h"
#include "imu/sample_set.h"

using namespace tavix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < sizeof(can_frame)) return -1;
    can_frame frame;
    std::memcpy(&frame, data, sizeof frame);
    static ImuDevice device = [] {
        ImuDevice d;
        d.id = ImuId{0x0B, 1, 1};
        return d;
    }();
    static SampleSet set(std::chrono::milliseconds(10));
    const auto message = tavix::can_types::from_frame(frame);
    if (!(frame.can_id & CAN_EFF_FLAG)) {
        if (message) __builtin_trap();
        return 0;
    }
    if (!message || message->data.size() > 8 || message->id[0] > 0x1F) __builtin_trap();
    // A valid extended frame survives the way back unchanged.
    const can_frame back = tavix::can_types::to_frame(*message);
    if ((back.can_id & CAN_EFF_MASK) != (frame.can_id & CAN_EFF_MASK)) __builtin_trap();
    if (std::memcmp(back.data, frame.data, message->data.size()) != 0) __builtin_trap();
    const bool ours = message->id[0] == 0x0B && message->id[1] == 1 && message->id[2] == 1;
    const Received got = receive_frame(set, *device.id, frame, SteadyTime{std::chrono::seconds(1)},
                                       {}, [](auto&& step) { return step(device); });
    if (got.ours != ours) __builtin_trap();
    // A set's frame waits for the rest of its set; any other of ours goes in at once.
    const bool waits = ours && SampleSet::is_member(*message) && !got.complete;
    if (ours && !waits && (!device.last_rx || device.heartbeat_status > 1)) __builtin_trap();
    return 0;
}
