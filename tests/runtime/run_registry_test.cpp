#include "runtime/run_registry.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace tarvo::runtime {
namespace {

// A holder that failed half-way leaves the registry poisoned; the next operation takes the state over
// as it was left, with one warning, instead of refusing.
TEST(RunRegistryLock, PoisonedMutexIsRecoveredWithAWarningAndTheStateKept) {
  tarvo::testing::ProcessLog log("app_lib::runtime::run_registry");
  RuntimeRunRegistry registry;
  try {
    auto guard = lock_run_registry(registry);
    (*guard)["conv-1"].run_id = "run-half-written";
    throw std::runtime_error("failed while holding the registry");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(registry.mutex().is_poisoned());

  {
    auto guard = lock_run_registry(registry);
    EXPECT_EQ(guard->at("conv-1").run_id, "run-half-written");
  }
  EXPECT_FALSE(registry.mutex().is_poisoned());
  auto done = finish_conversation_run(registry, "conv-1", "run-half-written");
  EXPECT_TRUE(done.has_value()) << "operations go on after the recovery";

  auto records = log.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::warn);
  EXPECT_EQ(records[0].message, "RuntimeRunRegistry mutex poisoned; recovering state");
}

}  // namespace
}  // namespace tarvo::runtime
