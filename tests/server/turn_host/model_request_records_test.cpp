/*
 * Pins which JSON values are accepted as the typed parts of a model request and which are refused.
 * Each converter returns an empty optional for a value that does not fit, so the tests first check
 * acceptance and then read the fields back. Much of it turns on absent versus null, which is
 * settled key by key: a null cache_control counts as present, a null isError refuses the message,
 * and a null toolCalls reads as absent.
 */
#include "server/turn_host/model_request_records.h"

#include <gtest/gtest.h>

namespace tarvo::server {
namespace {

using nlohmann::json;

// The cache flag follows from the presence of the cache_control key, whatever its value. White
// space decides only whether there is a block at all: "   " is refused, but " A " keeps its
// spaces.
TEST(ModelRequestRecords, SystemPromptBlocks) {
  struct Case {
    const char* name;
    json value;
    std::optional<turn_host::SystemPromptBlock> block;
  };
  const Case cases[] = {
      {"spaces only", json{{"text", "   "}}, std::nullopt},
      {"cache_control null still caches", json{{"text", " A "}, {"cache_control", nullptr}},
       turn_host::SystemPromptBlock{" A ", true}},
      {"no cache_control", json{{"text", "A"}}, turn_host::SystemPromptBlock{"A", false}},
      {"plain string", json("A"), std::nullopt},
      {"text not a string", json{{"text", 3}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto block = turn_host::system_prompt_block_from_value(c.value);
    // Ends the test on a mismatch, so that c.block is dereferenced below only when it holds a
    // value.
    ASSERT_EQ(block.has_value(), c.block.has_value());
    if (block) {
      EXPECT_EQ(block->text, c.block->text);
      EXPECT_EQ(block->cache, c.block->cache);
    }
  }
}

TEST(ModelRequestRecords, ToolDefinitions) {
  // A definition without parameters is refused, whereas an explicit null is accepted and kept as a
  // JSON null inside the record.
  EXPECT_FALSE(turn_host::tool_definition_from_value(json{{"name", "Read"}, {"description", "d"}}));
  auto null_schema =
      turn_host::tool_definition_from_value(json{{"name", "Read"}, {"description", "d"}, {"parameters", nullptr}});
  ASSERT_TRUE(null_schema);
  EXPECT_TRUE(null_schema->parameters->is_null());
  // The unknown key x neither blocks the conversion nor reaches the schema.
  auto extra = turn_host::tool_definition_from_value(
      json{{"name", "Read"}, {"description", "d"}, {"parameters", {{"type", "object"}}}, {"x", 1}});
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->name, "Read");
  EXPECT_EQ(extra->parameters, json({{"type", "object"}}));
}

TEST(ModelRequestRecords, ChatMessages) {
  struct Case {
    const char* name;
    json value;
    bool ok;
  };
  // A valid turn that the failing rows alter in one place. Its image block puts type after source,
  // so the reader must not depend on the order of the keys.
  const json turn = json::parse(
      R"({"image_blocks":[{"type":"text","text":"t"},{"source":{"type":"base64","media_type":"image/png","data":"AA=="},"type":"image"}],"image_count":1,"image_bytes_total":2,"degraded_count":0})");
  // Works on a copy of the turn and replaces a single key, so a refused message can be traced to
  // that key.
  auto with_turn = [&](const char* key, json v) {
    json t = turn;
    t[key] = std::move(v);
    return json{{"role", "user"}, {"content", "c"}, {"anthropicMultimodalTurn", t}};
  };
  // The same idea for a key that is absent instead of wrong.
  json missing_degraded = turn;
  missing_degraded.erase("degraded_count");
  // A fault inside the nested turn refuses the whole message; the turn is not quietly dropped.
  // Counts must be whole and not negative, so -1 and 1.5 both fail. A null turn is fine, and
  // unknown keys on the message are skipped.
  const Case cases[] = {
      {"content array fails", json{{"role", "user"}, {"content", json::array()}}, false},
      {"no role fails", json{{"content", "c"}}, false},
      {"isError null fails", json{{"role", "user"}, {"content", "c"}, {"isError", nullptr}}, false},
      {"toolCalls wrong type fails", json{{"role", "user"}, {"content", "c"}, {"toolCalls", "x"}}, false},
      {"thinkingBlocks wrong type fails", json{{"role", "user"}, {"content", "c"}, {"thinkingBlocks", 1}},
       false},
      {"turn ok", json{{"role", "user"}, {"content", "c"}, {"anthropicMultimodalTurn", turn}}, true},
      {"turn null ok", json{{"role", "user"}, {"content", "c"}, {"anthropicMultimodalTurn", nullptr}}, true},
      {"image_count -1", with_turn("image_count", -1), false},
      {"image_count 1.5", with_turn("image_count", 1.5), false},
      {"unknown block type", with_turn("image_blocks", json::array({json{{"type", "video"}}})), false},
      {"no degraded_count",
       json{{"role", "user"}, {"content", "c"}, {"anthropicMultimodalTurn", missing_degraded}}, false},
      {"unknown keys skipped", json{{"role", "user"}, {"content", "c"}, {"whatever", {1, 2}}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(turn_host::chat_message_from_value(c.value).has_value(), c.ok);
  }

  // An absent isError reads as false, although a null one is refused above. A null toolCalls
  // leaves the optional empty.
  auto plain = turn_host::chat_message_from_value(json{{"role", "assistant"}, {"content", "c"}, {"toolCalls", nullptr}});
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->is_error);
  EXPECT_EQ(plain->tool_calls, std::nullopt);
  // An empty array is not the same as null: the optional holds a list with no entries.
  auto empty_calls =
      turn_host::chat_message_from_value(json{{"role", "assistant"}, {"content", "c"}, {"toolCalls", json::array()}});
  ASSERT_TRUE(empty_calls);
  ASSERT_TRUE(empty_calls->tool_calls);
  EXPECT_TRUE(empty_calls->tool_calls->empty());
  // Sets the optional keys together to show that each camelCase key lands in its own field.
  auto full = turn_host::chat_message_from_value(json::parse(
      R"({"role":"tool","content":"r","toolCallId":"t1","name":"Read","isError":true,"thinking":"th","thinkingBlocks":[{"a":1}],"toolCalls":[{"id":"1","name":"n","arguments":{}}]})"));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->tool_call_id, "t1");
  EXPECT_EQ(full->name, "Read");
  EXPECT_TRUE(full->is_error);
  EXPECT_EQ(full->thinking, "th");
  EXPECT_EQ(full->thinking_blocks->size(), 1u);
  EXPECT_EQ(full->tool_calls->at(0).name, "n");
  auto turned =
      turn_host::chat_message_from_value(json{{"role", "user"}, {"content", "c"}, {"anthropicMultimodalTurn", turn}});
  // Checks the message and then its turn before either is dereferenced.
  ASSERT_TRUE(turned && turned->multimodal_turn);
  // Both blocks are kept although image_count is 1, since one of the two is text.
  EXPECT_EQ(turned->multimodal_turn->image_blocks.size(), 2u);
  EXPECT_EQ(turned->multimodal_turn->image_bytes_total, 2u);
}

// The result has two layers: the outer optional says whether the value was acceptable, the inner
// one whether there is a turn. Null is acceptable and means no turn.
TEST(ModelRequestRecords, MultimodalTurnNullIsAbsent) {
  auto none = turn_host::multimodal_turn_from_value(nullptr);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace tarvo::server
