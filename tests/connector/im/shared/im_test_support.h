#pragma once
// What the IM core's suites share: a fresh home with an asynchronous runtime to run tasks on, and a
// permission reply judge that answers as told and keeps what it was asked.
#include <optional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/async/block_on.h"
#include "common/async/runtime.h"
#include "common/async/task.h"
#include "connector/im/shared/permission_judge.h"
#include "support/checked_runtime.h"
#include "support/test_home.h"

namespace tarvo::connector::im_test {

class RuntimeHomeTest : public tarvo::testing::FreshHomeTest {
 protected:
  void SetUp() override {
    FreshHomeTest::SetUp();
    runtime_.start();
  }
  void TearDown() override {
    runtime_.stop();
    FreshHomeTest::TearDown();
  }
  template <class T>
  T run(async::Task<T> task) {
    return async::block_on(runtime_.executor(), std::move(task));
  }
  // For values that are not default-constructible (the runtime's spawn needs that of a task's result).
  template <class T>
  T run_boxed(async::Task<T> task) {
    auto boxed = run([](async::Task<T> t) -> async::Task<std::optional<T>> {
      co_return co_await std::move(t);
    }(std::move(task)));
    return std::move(*boxed);
  }
  void run_void(async::Task<void> task) {
    (void)run([](async::Task<void> t) -> async::Task<bool> {
      co_await std::move(t);
      co_return true;
    }(std::move(task)));
  }
  async::Runtime runtime_{test::checked_runtime_options()};
};

class ScriptedJudge final : public connector::im::shared::PermissionReplyJudge {
 public:
  explicit ScriptedJudge(connector::im::shared::PermissionReplyIntent intent) : intent_(std::move(intent)) {}
  async::Task<connector::im::shared::PermissionReplyIntent> judge(
      connector::im::shared::PermissionJudgeInput input) override {
    seen.push_back(std::move(input));
    co_return intent_;
  }
  std::vector<connector::im::shared::PermissionJudgeInput> seen;

 private:
  connector::im::shared::PermissionReplyIntent intent_;
};

}  // namespace tarvo::connector::im_test
