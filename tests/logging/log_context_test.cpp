#include "logging/log_context.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "logging/logging.h"
#include "support/log_capture.h"
#include "support/own_process.h"
#include "support/test_home.h"

namespace tarvo::logging::log_context {
namespace {

namespace fs = std::filesystem;

class LogContext : public testing::FreshHomeTest {
 protected:
  // The process logger, installed once for the program in a folder of its own (a test's home is emptied
  // for the next test).
  static const fs::path& install_logging() { return testing::process_log_folder(); }
};

TEST_F(LogContext, SpansAreInertBeforeLoggingIsInstalled) {
  if (testing::ran_in_a_process_of_its_own()) return;  // needs a process without the process logger
  const logging::Span turn = turn_span();
  EXPECT_TRUE(turn.is_inert());
  const logging::Span agent = agent_span(turn);
  EXPECT_TRUE(agent.is_inert());
  auto entered = agent.enter();
  EXPECT_FALSE(logging::current_trace_context());
}

TEST_F(LogContext, TurnAndAgentShareOneTraceWithTheirOwnSpanIds) {
  install_logging();
  const logging::Span outer = turn_span();
  ASSERT_TRUE(outer.trace_context());
  EXPECT_EQ(outer.name(), "turn");

  // A sub-agent launch: a turn under the launching thread's current span, an agent under that turn.
  logging::Span sub_turn, agent, orphan_inside, orphan_outside;
  {
    auto in_outer = outer.enter();
    sub_turn = turn_span();
    agent = agent_span(sub_turn);
    orphan_inside = agent_span(logging::Span());
  }
  orphan_outside = agent_span(logging::Span());

  const auto o = *outer.trace_context();
  const auto s = *sub_turn.trace_context();
  const auto a = *agent.trace_context();
  EXPECT_EQ(agent.name(), "agent");
  EXPECT_EQ(s.trace_id, o.trace_id) << "a turn inside a turn shares its trace";
  EXPECT_EQ(a.trace_id, o.trace_id);
  EXPECT_NE(a.span_id, s.span_id);
  EXPECT_NE(s.span_id, o.span_id);
  EXPECT_EQ(orphan_inside.trace_context()->trace_id, o.trace_id)
      << "a root agent still takes the trace of the current span";
  EXPECT_NE(orphan_outside.trace_context()->trace_id, o.trace_id) << "with nothing current it starts a trace";

  // Lines written inside the agent carry the turn's trace id and the agent's span id.
  {
    auto in_agent = agent.enter();
    TLOG_INFO("app_lib::test", "inside the agent");
  }
  ASSERT_TRUE(logging::flush_logs());
  const fs::path logs = install_logging();
  std::string all;
  for (const auto& name : testing::list_dir(logs)) all += testing::read_text_file(logs / name);
  EXPECT_NE(all.find("[trace=" + a.trace_id + " span=" + a.span_id + "] inside the agent"), std::string::npos)
      << all;
}

}  // namespace
}  // namespace tarvo::logging::log_context
