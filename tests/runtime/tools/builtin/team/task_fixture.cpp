#include "task_fixture.h"

#include "common/async/block_on.h"
#include "common/async/spawn.h"

namespace tarvo::runtime::tools::builtin::team::testing {

ToolCallResult TaskFixture::dispatch(std::string tool, nlohmann::json input, ToolExecutionContext ctx) {
  DispatchOutcome outcome =
      run(dispatch_tool_call(dispatcher, std::move(tool), std::move(input), std::move(ctx)));
  if (auto* done = std::get_if<dispatch_outcome::Completed>(&outcome)) return done->tool_result;
  if (auto* failed = std::get_if<dispatch_outcome::Failed>(&outcome)) return tl::unexpected(failed->error);
  ADD_FAILURE() << "the dispatch asked for a permission or an interaction";
  return tl::unexpected(execution_failed("unexpected dispatch outcome"));
}

ToolCallResult TaskFixture::dispatch(std::string tool, nlohmann::json input) {
  return dispatch(std::move(tool), std::move(input), context);
}

std::vector<ToolCallResult> TaskFixture::dispatch_concurrently(std::vector<Call> calls) {
  auto results = std::make_shared<std::vector<std::optional<ToolCallResult>>>(calls.size());
  auto all = [](async::Executor ex, std::shared_ptr<const ToolDispatcher> d, std::vector<Call> calls,
                std::shared_ptr<std::vector<std::optional<ToolCallResult>>> out) -> async::Task<void> {
    std::vector<async::TaskHandle> handles;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      auto one = [d, call = std::move(calls[i]), out, i]() -> async::Task<void> {
        DispatchOutcome outcome = co_await dispatch_tool_call(d, call.tool, call.input, call.context);
        if (auto* done = std::get_if<dispatch_outcome::Completed>(&outcome)) {
          (*out)[i] = done->tool_result;
        } else if (auto* failed = std::get_if<dispatch_outcome::Failed>(&outcome)) {
          (*out)[i] = tl::unexpected(failed->error);
        }
      };
      handles.push_back(async::spawn(ex, std::move(one)));
    }
    for (auto& handle : handles) {
      Status joined = co_await handle.join();
      EXPECT_TRUE(joined) << joined.error().message();
    }
  };
  run(all(rt.executor(), dispatcher, std::move(calls), results));
  std::vector<ToolCallResult> flat;
  for (auto& result : *results) {
    if (!result) {
      ADD_FAILURE() << "a concurrent call did not complete";
      flat.push_back(tl::unexpected(execution_failed("no result")));
    } else {
      flat.push_back(std::move(*result));
    }
  }
  return flat;
}

void TaskFixture::form_team() {
  lead_inbox = runtime::agent::new_agent_inbox();
  runtime::agent::TeamRecord team;
  team.session_id = "conv-1";
  team.team_name = "alpha";
  runtime::agent::TeamHandle handle = runtime::agent::new_team_handle(std::move(team));
  ASSERT_TRUE(run(teams->insert_team("conv-1", "alpha", handle)));
  ASSERT_TRUE(run(names->register_agent_name("conv-1", "alpha", "team-lead", "id-lead")));
  ASSERT_TRUE(run(names->register_agent_name("conv-1", "alpha", "researcher", "id-researcher")));
  run(inboxes->register_agent_inbox("conv-1", "alpha", "id-lead", lead_inbox));
  context.active_team_name = "alpha";
  teammate = context;
  teammate.agent_id = "id-researcher";
}

std::vector<std::pair<std::string, std::string>> TaskFixture::lead_messages() {
  std::vector<std::pair<std::string, std::string>> out;
  for (runtime::agent::InboxItem& item : run(runtime::agent::drain_agent_inbox(lead_inbox))) {
    auto* message = std::get_if<runtime::agent::InboxMessage>(&item);
    if (!message) {
      ADD_FAILURE() << "the lead's inbox holds something other than a message";
      continue;
    }
    EXPECT_EQ(message->message.value("type", ""), "text");
    out.emplace_back(message->from.label(), message->message.value("content", ""));
  }
  return out;
}

}  // namespace tarvo::runtime::tools::builtin::team::testing
