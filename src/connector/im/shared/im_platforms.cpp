// The connector side of each platform of the one list (connector/im/im_platform_list.h): the descriptors the
// shared code walks, made here, in shared/, since they are its functions, from the platforms' own folders.
#include <string_view>

#include "connector/im/im_platform_list.h"
#include "connector/im/shared/platform_descriptor.h"

TARVO_IM_PLATFORMS(TARVO_IM_PLATFORM_DECLARATION)

namespace tarvo::connector::im::shared {

namespace {

std::vector<ImPlatformDescriptor>& listed() {
  static std::vector<ImPlatformDescriptor> list = [] {
    std::vector<ImPlatformDescriptor> all = {TARVO_IM_PLATFORMS(TARVO_IM_PLATFORM_DESCRIPTOR)};
    for (const ImPlatformDescriptor& d : all) (void)runtime::events::register_im_platform(d.platform.id());
    return all;
  }();
  return list;
}

// The listed ids are known from the start, so that a record naming a platform reads the same before
// anything walks the list (the lower layers that read records cannot walk it).
[[maybe_unused]] const bool kListedIdsRegistered = [] {
  for (std::string_view id : {TARVO_IM_PLATFORMS(TARVO_IM_PLATFORM_ID)})
    (void)runtime::events::register_im_platform(id);
  return true;
}();

}  // namespace

const std::vector<ImPlatformDescriptor>& im_platform_descriptors() { return listed(); }

void add_im_platform_descriptor(ImPlatformDescriptor descriptor) {
  descriptor.platform = runtime::events::register_im_platform(descriptor.platform.id());
  listed().push_back(std::move(descriptor));
}

void remove_im_platform_descriptor(runtime::events::ImPlatform platform) {
  std::erase_if(listed(), [platform](const ImPlatformDescriptor& d) { return d.platform == platform; });
  runtime::events::unregister_im_platform(platform.id());
}

}  // namespace tarvo::connector::im::shared
