// The identified model's period: the one value every timing of the sample sets comes from (the
// publishing ticks and their cuts, set assembly, the ticks' lock to the IMU, the expected rate
// in /diagnostics) and the setting bytes the node writes into the IMU. Known once the IMU is
// identified; the model table gives it in whole milliseconds.
#pragma once

#include <chrono>
#include <cstdint>

namespace tavix {

class ModelPeriod {
  public:
    static ModelPeriod from_milliseconds(std::uint8_t ms) {
        return ModelPeriod(std::chrono::milliseconds(ms));
    }

    std::chrono::nanoseconds value() const { return value_; }
    // What the IMU is told: its period in whole milliseconds.
    std::uint8_t setting_byte() const {
        return static_cast<std::uint8_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(value_).count());
    }
    double rate_hz() const { return 1e9 / static_cast<double>(value_.count()); }
    friend bool operator==(const ModelPeriod&, const ModelPeriod&) = default;

  private:
    explicit ModelPeriod(std::chrono::nanoseconds value) : value_(value) {}
    std::chrono::nanoseconds value_;
};

}  // namespace tavix
