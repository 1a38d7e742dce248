// How the CAN side starts the publishing task once the IMU is identified: a callback type both
// sides know, so that neither includes the other.
#pragma once

#include <functional>
#include <stop_token>

#include "task/model_period.h"
#include "task/shared.h"

namespace tavix {

struct ImuDevice;

// Starts the publishing task with the record, its model's period and the stop token of the CAN
// handler.
using PublishingTask = std::function<void(SharedHandle<ImuDevice>, ModelPeriod, std::stop_token)>;

}  // namespace tavix
