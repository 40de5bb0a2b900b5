/*
 * Fixes the exact texts that agent run errors display, along with one message about a teammate's
 * missing team id. Each case pairs an error built by its factory with the full string expected
 * from display().
 */
#include "runtime/agent/agent_run_error.h"

#include <gtest/gtest.h>

namespace tarvo::runtime::agent {
namespace {

TEST(AgentRunErrors, DisplayTexts) {
  struct Case {
    llm::AgentRunError error;
    const char* text;
  };
  // The second argument of llm_reported and the argument of auth_expired don't appear in the
  // displayed text. An empty detail still leaves the prefix with its colon and trailing space.
  const Case cases[] = {
      {llm::AgentRunError::llm("boom"), "LLM error: boom"},
      {llm::AgentRunError::llm_reported("boom", "raw upstream body"), "LLM error: boom"},
      {llm::AgentRunError::prompt_too_long(""), "Prompt too long: "},
      {llm::AgentRunError::prompt_too_long("128k"), "Prompt too long: 128k"},
      {llm::AgentRunError::cancelled(), "Cancelled"},
      {llm::AgentRunError::max_retries_exceeded(), "Max retries exceeded"},
      {llm::AgentRunError::persistence("disk full"), "Persistence error: disk full"},
      {llm::AgentRunError::auth_expired(), "登录已过期，请重新登录"},
      {llm::AgentRunError::auth_expired("401 from gateway"), "登录已过期，请重新登录"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
  EXPECT_EQ(teammate_missing_team_id_text("a-1"),
            "Teammate AgentTranscriptMeta.team_id must hold the team_name (agent_id=a-1)");
}

}  // namespace
}  // namespace tarvo::runtime::agent
