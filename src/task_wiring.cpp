/*
 * Gives the CAN handler, the publishing body and the diagnostics one shared clock and health
 * record, wrapping the body so that it fits the handler's publisher callback.
 */
#include "task_wiring.h"

#include <utility>

namespace tavix {

// The wrapper captures the clock, health and gate themselves and copies the options, so it may
// outlive `wiring`; an empty `publishing` leaves the publisher empty.
TaskEnvironments task_environments(const TaskWiring& wiring, PublishingBody publishing) {
    PublishingTask publisher;
    if (publishing)
        publisher = [&clock = wiring.clock, &health = wiring.health, &gate = wiring.gate,
                     options = wiring.options, publishing = std::move(publishing)](
                        SharedImu device, ModelPeriod period, std::stop_token stop) {
            // The environment is a temporary that ends with this call, and its stop token is the
            // callback's argument, not `wiring.stop`.
            publishing(std::move(device), period,
                       {.clock = clock,
                        .health = health,
                        .gate = gate,
                        .options = options,
                        .stop = std::move(stop)});
        };
    return {.can_handler = {.open = wiring.bus.open,
                            .open_error_frames = wiring.bus.open_error_frames,
                            .query_controller = wiring.bus.query_controller,
                            .timings = {},
                            .clock = wiring.clock,
                            .health = wiring.health,
                            .publisher = std::move(publisher),
                            .gate = wiring.gate,
                            .stop = wiring.stop},
            .diagnostics = {.clock = wiring.clock, .health = wiring.health, .stop = wiring.stop}};
}

}  // namespace tavix
