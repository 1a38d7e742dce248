// What each private parameter's value must be, and what it makes: plain functions over the
// value as the master holds it (nothing: not set), apart from asking the master for it. Each
// gives the value it makes or the refusal, which names the parameter and what it accepts.
#pragma once

#include <xmlrpcpp/XmlRpcValue.h>

#include <optional>
#include <string>
#include <string_view>

#include "imu/message_building.h"
#include "ros1/error.h"

namespace tavix {

using ParamValue = std::optional<XmlRpc::XmlRpcValue>;

// The lower bound of a number parameter: a standard deviation may be 0, a factor may not.
enum class Bound { AtLeastZero, AboveZero };

// A finite number (double or integer) within its bound; `squared`: a standard deviation, whose
// square (the covariance) must be finite too. A number written as text is refused with the form
// YAML reads as a number.
ros1::Result<std::optional<double>> number_rule(std::string_view name, Bound bound, bool squared,
                                                const ParamValue& value);

// ~diagnostic_period in seconds: 1 when unset; finite, above 0 and at most an hour, so that it
// converts to a period.
inline constexpr double LONGEST_DIAGNOSTIC_PERIOD_S = 3600;
ros1::Result<double> diagnostic_period_rule(const ParamValue& value);

// ~stamp_source: "publish", "reception" or "imu_clock".
struct StampSource {
    std::optional<std::string> given;  // as set
    bool reception = false;            // the receive stamp (also until the IMU's clock is fitted)
    bool imu_clock = false;            // the set's beat on the IMU's clock
};
// Whether the value names a source stamped by this computer's clock: only then is
// /use_sim_time asked for.
bool stamps_by_this_computer(const ParamValue& source);
// `use_sim_time`: /use_sim_time's value, asked for when stamps_by_this_computer (true refuses
// those sources: the stamps would sit beside simulated ones).
ros1::Result<StampSource> stamp_source_rule(const ParamValue& source,
                                            const ParamValue& use_sim_time);

// The stamped field's factor to tesla and, only beside it, its standard deviation, each as
// number_rule made it.
ros1::Result<std::optional<MagneticFieldOptions>> magnetic_field_rule(
    std::optional<double> to_tesla, std::optional<double> stddev);

// The shortest digits that read back as the same number: 1e-06, not 9.9999999999999995e-07.
std::string shortest(double value);

}  // namespace tavix
