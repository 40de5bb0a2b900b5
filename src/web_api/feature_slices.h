#pragma once
// The application state's slices that a feature brings from its own folder: one object per slice type,
// made on first use and kept as long as the state, so a new feature adds its slice without touching the
// shared state's list of slices.
//
//   struct ChannelSlots { std::shared_ptr<ChannelRegistry> registry = std::make_shared<ChannelRegistry>(); };
//   ChannelSlots& slots = feature_slice<ChannelSlots>(*state->api);   // in the feature's own folder
//
// The look-up is locked; what a slice holds guards itself, as the other slices' registries do.
#include <map>
#include <memory>
#include <mutex>
#include <typeindex>
#include <typeinfo>

namespace tarvo::web_api {

class FeatureSlices {
 public:
  template <class Slice>
  Slice& get() {
    std::lock_guard lock(mutex_);
    std::shared_ptr<void>& slot = slices_[std::type_index(typeid(Slice))];
    if (!slot) slot = std::make_shared<Slice>();
    return *static_cast<Slice*>(slot.get());
  }

 private:
  std::mutex mutex_;
  std::map<std::type_index, std::shared_ptr<void>> slices_;  // guarded by `mutex_`
};

}  // namespace tarvo::web_api
