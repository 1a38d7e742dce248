/*
 * Builds the initial IMU record from the ID parameters and looks up models in the table stored in
 * that record. new_imu_device fills the table, so a default-constructed record knows no model.
 */
#include "imu/imu.h"

#include "console/log.h"
#include "console/messages.h"
#include "crash_report/fatal.h"

namespace tavix {

ImuDevice new_imu_device(std::int64_t type_id, std::int64_t number, std::string frame_name) {
    ImuDevice device;
    // True when exactly one ID is zero: 0 and 5 crash, while 0 and 0 or 2 and 5 pass.
    if ((type_id == 0) != (number == 0)) {
        crash_report::crash(
            "Incorrect ID specification. You cannot set the Type ID or Number to zero "
            "individually; however, you can set both to zero to enable automatic ID "
            "recognition.");
    }
    if (type_id != 0) {
        log(LogLevel::Info, identity_line("set-imu-device", type_id, number));
        // The casts keep the low 8 bits, so 258 becomes 2.
        device.id =
            ImuId{IMU_CLASS, static_cast<std::uint8_t>(type_id), static_cast<std::uint8_t>(number)};
    }
    device.models = {{1, ImuConfig{"W470", 10}}, {2, ImuConfig{"W385", 10}}};
    device.frame_name = std::move(frame_name);
    return device;
}

const ImuConfig* find_model(const ImuDevice& device, std::uint8_t model_id) {
    const auto it = device.models.find(model_id);
    // The pointer refers into the record's own map, so it must not outlive the record.
    return it == device.models.end() ? nullptr : &it->second;
}

std::uint8_t model_period(const ImuDevice& device, std::uint8_t model_id) {
    const ImuConfig* model = find_model(device, model_id);
    // Fixed output: the console line tools look for.
    if (!model)
        crash_report::crash("No imu config found for model id: " + std::to_string(model_id));
    return model->period_ms;
}

}  // namespace tavix
