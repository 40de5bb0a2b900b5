#pragma once
// Keeping the machine from sleeping. The call takes the thread execution state flags of the desktop
// platform the settings were designed on; here, while ES_SYSTEM_REQUIRED is set, one inhibitor child runs,
// `systemd-inhibit --what=sleep --who=Tarvo --why=IM --mode=block sleep infinity` in a process group of its
// own (TARVO_INHIBIT_PROGRAM names another program, given the same arguments), and it is ended when the
// flag goes. One that ends by itself (no login manager to ask, say) is reaped at once, and the next call with
// the flag starts another. The display may still turn off.
#include <cstdint>
#include <functional>

#include "common/result.h"

namespace tarvo::platform {

inline constexpr std::uint32_t kEsContinuous = 0x80000000u;
inline constexpr std::uint32_t kEsSystemRequired = 0x00000001u;

// A failure means the inhibitor could not be started (no login manager, say); the state is still taken as
// set, and the next call with the flag tries again. Calls are serialised; one worker thread makes them.
Status set_thread_execution_state(std::uint32_t flags);

// For tests: while set, every call is handed to `hook` instead of the system (no child is started).
void set_execution_state_hook(std::function<void(std::uint32_t)> hook);

}  // namespace tarvo::platform
