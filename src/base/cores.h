#pragma once
// How much parallel work this process should start.

namespace lt {

// The cores this process may run on (taskset, a container's CPU set), not
// the machine's; at least 1.
int usable_cores();

}  // namespace lt
