#pragma once
// How many files, sockets and folders the program may hold open at once.

namespace tarvo::platform {

// Raises the soft limit on open descriptors to the hard one, as far as the system allows: a walk, a
// burst of connections and the peers' pipes then share the whole allowance instead of the default soft
// 1,024. Call it once at start; a no-op where the system sets no such limit.
void raise_descriptor_limit();

}  // namespace tarvo::platform
