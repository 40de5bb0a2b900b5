/*
 * Prepares the signed-in user, workspace and run context for each test, and turns the outcome of a
 * dispatch into a plain tool result. SetUp starts the runtime first because block_on needs its
 * executor, and activates the user before agenda_tools opens the store under that user's root.
 * call_with passes on context_ as it stands at that moment, so a test may change it between calls.
 */
#include "agenda_fixture.h"

#include "common/async/block_on.h"

namespace tarvo::runtime::tools::builtin::agenda::testing {

void AgendaFixture::SetUp() {
  runtime_.start();
  ASSERT_TRUE(user_storage_->activate(3, 4));
  ASSERT_TRUE(block_on(registry::build_tool_registry(registry_)));
  workspace_ = root() / "workspace";
  std::filesystem::create_directories(workspace_);
  auto capability = std::make_shared<CapabilityContext>();
  capability->primary_root = workspace_;
  context_.conversation_id = "conv-1";
  context_.run_id = "run-1";
  context_.tool_call_id = "call-1";
  context_.capability_context = std::move(capability);
  dispatcher_ = agenda_tools(kEmployee);
}

ToolCallResult AgendaFixture::call_with(const std::shared_ptr<ToolDispatcher>& dispatcher,
                                        const std::string& tool, json input) {
  DispatchOutcome outcome = block_on(dispatch_tool_call(dispatcher, tool, std::move(input), context_));
  if (auto* done = std::get_if<dispatch_outcome::Completed>(&outcome)) return done->tool_result;
  if (auto* failed = std::get_if<dispatch_outcome::Failed>(&outcome)) return tl::unexpected(failed->error);
  // Any other outcome fails the test, but an error is still returned so that the caller has a
  // result to work with.
  ADD_FAILURE() << "the dispatch of " << tool << " asked for a permission or an interaction";
  return tl::unexpected(execution_failed("unexpected dispatch outcome"));
}

}  // namespace tarvo::runtime::tools::builtin::agenda::testing
