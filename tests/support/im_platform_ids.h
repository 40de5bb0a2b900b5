#pragma once
// The IM platforms' id texts, registered for the tests of the layers below the platform list (which link
// none of the platforms), made from the one list (connector/im/im_platform_list.h, macros only) so that a
// platform added there is here too: `im_ids::<name>` for each, `im_ids::listed` in the list's order.
// Records that name a platform read there as in the program.
#include <vector>

#include "connector/im/im_platform_list.h"
#include "runtime/events/im_platform.h"

namespace tarvo::testing::im_ids {

#define TARVO_TEST_IM_PLATFORM_ID(name) \
  inline const runtime::events::ImPlatform name = runtime::events::register_im_platform(#name);
TARVO_IM_PLATFORMS(TARVO_TEST_IM_PLATFORM_ID)
#undef TARVO_TEST_IM_PLATFORM_ID

#define TARVO_TEST_IM_PLATFORM_ENTRY(name) name,
inline const std::vector<runtime::events::ImPlatform> listed = {
    TARVO_IM_PLATFORMS(TARVO_TEST_IM_PLATFORM_ENTRY)};
#undef TARVO_TEST_IM_PLATFORM_ENTRY

}  // namespace tarvo::testing::im_ids
