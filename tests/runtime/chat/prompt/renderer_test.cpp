/*
 * Checks how prompt parts become JSON messages: the reminder that carries the local time, and the
 * system message built from a list of text blocks. Blank blocks vanish, and when none is left
 * there is no system message at all.
 */
#include "runtime/chat/prompt/renderer.h"

#include <gtest/gtest.h>

#include "runtime/chat/prompt/reminders.h"

namespace tarvo::runtime::chat {
namespace {

using llm::CacheClass;
using llm::SystemPromptPart;
using nlohmann::json;

TEST(PromptRenderers, ReminderStatesTheLocalTimeTwice) {
  // The renderer is given date and time as ready strings, so the test does not depend on the clock
  // or the time zone.
  const json message = prompt::render_turn_reminders("2026年12月17日 星期四", "08:30:05", "2026-12-17");
  EXPECT_EQ(message, json({{"role", "user"},
                           {"content",
                            "<system-reminder>\n当前本地时间是 2026年12月17日 星期四 08:30:05（2026-12-17 "
                            "08:30:05）。\n</system-reminder>"}}));
  EXPECT_EQ(message.dump().substr(0, 12), R"({"content":")");  // a free JSON value: keys in byte order
}

TEST(PromptRenderers, SystemBlocksKeepTextAndMarkCachedOnes) {
  // Dropping a blank block does not mean trimming the others: the base prompt keeps its spaces and
  // line break. Base and Context blocks both get the ephemeral cache mark, None gets none, and the
  // "extra" value of the last block does not appear in the output.
  const std::vector<SystemPromptPart> blocks = {
      {"system", "  base prompt\n", std::nullopt, CacheClass::Base},
      {"blank", " \n\t\u3000", std::nullopt, CacheClass::Context},
      {"persona", "persona", std::nullopt, CacheClass::Context},
      {"plain", "plain", std::string("extra"), CacheClass::None},
  };
  const json ephemeral = {{"type", "ephemeral"}};
  const std::vector<json> expected = {
      {{"type", "text"}, {"text", "  base prompt\n"}, {"cache_control", ephemeral}},
      {{"type", "text"}, {"text", "persona"}, {"cache_control", ephemeral}},
      {{"type", "text"}, {"text", "plain"}},
  };
  EXPECT_EQ(prompt::render_system_prompt_blocks(blocks), expected);
  EXPECT_EQ(prompt::render_system_message(blocks), json({{"role", "system"}, {"content", expected}}));
}

TEST(PromptRenderers, NoSystemMessageWithoutAKeptBlock) {
  // An absent list, an empty one and one whose blocks are all blank end the same way, so callers
  // need not tell them apart.
  EXPECT_EQ(prompt::render_system_message(std::nullopt), std::nullopt);
  EXPECT_EQ(prompt::render_system_message(std::vector<SystemPromptPart>{}), std::nullopt);
  EXPECT_EQ(prompt::render_system_message(
                std::vector<SystemPromptPart>{{"system", "  \n", std::nullopt, CacheClass::Base}}),
            std::nullopt);
}

}  // namespace
}  // namespace tarvo::runtime::chat
