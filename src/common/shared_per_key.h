#pragma once
// One object per key in this process, shared by every caller while some holder keeps it alive: the lock or
// shared state of a folder that every opening of that folder must use. The first caller makes it; entries
// whose object is gone are dropped as new ones are made.
//
//   static auto* locks = new SharedPerKey<FolderLock>;  // never destroyed: holders may go during exit
//   std::shared_ptr<FolderLock> lock = locks->get(folder_key);
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

namespace tarvo {

template <class T>
class SharedPerKey {
 public:
  std::shared_ptr<T> get(const std::string& key) {
    return get_or_make(key, [] { return std::make_shared<T>(); });
  }

  // The live object of `key`, or what `make` gives (called with the registry locked): a
  // std::shared_ptr<T>, or a Result of one whose error is handed back and nothing kept.
  template <class Make>
  std::invoke_result_t<Make&> get_or_make(const std::string& key, Make make) {
    std::lock_guard lock(mutex_);
    if (const auto found = by_key_.find(key); found != by_key_.end())
      if (auto live = found->second.lock()) return live;
    auto made = make();
    if (!made) return made;
    std::erase_if(by_key_, [](const auto& entry) { return entry.second.expired(); });
    if constexpr (std::is_same_v<decltype(made), std::shared_ptr<T>>)
      by_key_[key] = made;
    else
      by_key_[key] = *made;
    return made;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::weak_ptr<T>> by_key_;  // guarded by mutex_
};

}  // namespace tarvo
