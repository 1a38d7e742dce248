/*
 * Gives an error's text form by handing its kind's name and text to debug_variant.
 */
#include "ros1/error.h"

#include "crash_report/debug_form.h"

namespace tavix::ros1 {

std::string RosInterfaceError::debug() const {
    return crash_report::debug_variant(kind == Kind::RosError ? "RosError" : "ParameterNotFound",
                                       text);
}

}  // namespace tavix::ros1
