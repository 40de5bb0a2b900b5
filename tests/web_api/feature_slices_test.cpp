/*
 * Checks that a slice is created on first request, one per type and per state, and then handed out
 * by reference. The tests compare addresses as well as values, since a copy with equal content
 * would pass a value check alone.
 */
#include "web_api/feature_slices.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "web_api/api_core.h"
#include "web_api/http/host_event_broadcast.h"

namespace tarvo::web_api {
namespace {

// Two slices a feature folder could bring: each its own type, so each its own object.
struct CountingSlice {
  std::atomic<int> hits{0};
};
struct NamedSlice {
  std::string name = "unset";
};

// Only the sending end goes into the state; the receiver is dropped on return.
std::shared_ptr<WebApiState> bare_state() {
  auto [events, receiver] = make_host_event_broadcast(4);
  return make_web_api_state(WebApiBootstrap{}, std::move(events));
}

TEST(FeatureSlices, EachTypeIsOneObjectKeptWithTheState) {
  auto state = bare_state();
  NamedSlice& named = feature_slice<NamedSlice>(*state);
  EXPECT_EQ(named.name, "unset");
  named.name = "channels";
  feature_slice<CountingSlice>(*state).hits = 3;
  EXPECT_EQ(&feature_slice<NamedSlice>(*state), &named);
  EXPECT_EQ(feature_slice<NamedSlice>(*state).name, "channels");
  EXPECT_EQ(feature_slice<CountingSlice>(*state).hits, 3);

  // Another state starts with slices of its own.
  auto other = bare_state();
  EXPECT_EQ(feature_slice<NamedSlice>(*other).name, "unset");
}

TEST(FeatureSlices, ThreadsAskingFirstAtOnceShareOneSlice) {
  FeatureSlices slices;
  std::vector<std::thread> threads;
  // Each thread writes just its own element, so the vector needs no lock; the joins below must
  // finish before it is read.
  std::vector<CountingSlice*> seen(8, nullptr);
  for (std::size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&slices, &seen, i] {
      seen[i] = &slices.get<CountingSlice>();
      seen[i]->hits++;
    });
  for (auto& t : threads) t.join();
  for (CountingSlice* s : seen) EXPECT_EQ(s, seen.front());
  // Eight threads add one hit each to the same object.
  EXPECT_EQ(seen.front()->hits, 8);
}

}  // namespace
}  // namespace tarvo::web_api
