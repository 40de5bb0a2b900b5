#include "connector/im/shared/platform_descriptor.h"

#include <chrono>

#include "common/time_text.h"

namespace tarvo::connector::im::shared {

std::string stored_config_now() { return format_rfc3339(std::chrono::system_clock::now()); }

const ImPlatformDescriptor& im_platform_descriptor(runtime::events::ImPlatform platform) {
  for (const ImPlatformDescriptor& descriptor : im_platform_descriptors())
    if (descriptor.platform == platform) return descriptor;
  // Only a platform nobody listed gets here (an identity made by hand): it answers as the first.
  return im_platform_descriptors().front();
}

std::vector<runtime::events::ImPlatform> im_platforms() {
  std::vector<runtime::events::ImPlatform> platforms;
  for (const ImPlatformDescriptor& descriptor : im_platform_descriptors())
    platforms.push_back(descriptor.platform);
  return platforms;
}

}  // namespace tarvo::connector::im::shared
