#pragma once
// The listed IM platforms (connector/im/im_platform_list.h) as shared code walks them, and what it keeps
// per platform: a map with one entry for each, never an array sized by their number.
#include <map>
#include <vector>

#include "runtime/events/pending_item.h"

namespace tarvo::connector::im::shared {

// Every listed platform, in the list's order.
std::vector<runtime::events::ImPlatform> im_platforms();

// One `T` for every listed platform, each made by `make` (default-made without one).
template <class T>
std::map<runtime::events::ImPlatform, T> per_im_platform() {
  std::map<runtime::events::ImPlatform, T> each;
  for (runtime::events::ImPlatform platform : im_platforms()) each.try_emplace(platform);
  return each;
}
template <class T, class Make>
std::map<runtime::events::ImPlatform, T> per_im_platform(Make make) {
  std::map<runtime::events::ImPlatform, T> each;
  for (runtime::events::ImPlatform platform : im_platforms()) each.try_emplace(platform, make());
  return each;
}

}  // namespace tarvo::connector::im::shared
