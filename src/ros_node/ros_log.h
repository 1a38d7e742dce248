// Routes the node's log records through rosconsole, so they reach /rosout once the node is up,
// while the console keeps the node's own line format.
#pragma once

namespace tavix {

// Sends every record through rosconsole and, unless the user set ROSCONSOLE_FORMAT, prints
// rosconsole's console output as "[LEVEL @ file:line]: text".
void route_log_through_rosconsole();

}  // namespace tavix
