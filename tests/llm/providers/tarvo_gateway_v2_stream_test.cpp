/*
 * Feeds scripted byte chunks through the gateway's event stream and compares the decoded events as
 * short strings. read_all wraps the chunks in a ScriptedBody, opens the stream on it and blocks
 * until drain_events has taken the last item; describe_event then flattens each event for
 * comparison. One test calls decode_v2_event directly on single blocks, and the rest cover what
 * lies around it: finding block ends across chunks, read failures, a missing completion and
 * invalid UTF-8.
 */
#include "llm/providers/tarvo_gateway_v2_stream.h"

#include <gtest/gtest.h>

#include <deque>

#include "common/async/block_on.h"
#include "common/async/task.h"
#include "common/json.h"
#include "llm/llm_test_support.h"

namespace tarvo::llm {
namespace {

// Chunks handed out in order; an entry holding an Error is a read failure.
class ScriptedBody final : public ByteChunkSource {
 public:
  explicit ScriptedBody(std::vector<Result<std::string>> chunks) : chunks_(chunks.begin(), chunks.end()) {}
  async::Task<Result<std::optional<std::string>>> next_chunk() override {
    // An empty optional means the end of the body, and later calls keep returning it.
    if (chunks_.empty()) co_return std::optional<std::string>();
    auto c = std::move(chunks_.front());
    // Removed before the failure check, so a scripted error is reported once and the next call
    // goes on with the chunk after it.
    chunks_.pop_front();
    if (!c) co_return fail(c.error());
    co_return std::optional<std::string>(std::move(*c));
  }

 private:
  std::deque<Result<std::string>> chunks_;
};

using testing::GatewayV2;

// Holds the stream by reference across suspensions, so the stream must outlive the task; read_all
// ensures this by blocking while it still owns the stream.
async::Task<std::vector<StreamEvent>> drain_events(ProviderStream& stream) {
  std::vector<StreamEvent> out;
  while (auto item = co_await stream.next()) out.push_back(std::move(*item));
  co_return out;
}

std::vector<StreamEvent> read_all(async::Runtime& rt, std::vector<Result<std::string>> chunks,
                                  std::optional<std::string> id = {}) {
  auto stream = providers::open_v2_event_stream(std::make_unique<ScriptedBody>(std::move(chunks)), std::move(id));
  return async::block_on(rt.executor(), drain_events(*stream));
}

// Cuts by bytes, not characters, so a small size splits UTF-8 sequences. The size must be above
// zero or the loop would not advance; the last piece may be shorter.
std::vector<Result<std::string>> chunks_of(const std::string& text, std::size_t size) {
  std::vector<Result<std::string>> out;
  for (std::size_t i = 0; i < text.size(); i += size) out.push_back(text.substr(i, size));
  return out;
}

// The token counts appear as input, output, cache read, cache write, with "-" for an absent cache
// count so that it can't be mistaken for 0.
std::string describe_event(const StreamEvent& e) {
  if (auto* t = e.get_if<StreamEvent::TextDelta>()) return "text:" + t->text;
  if (auto* t = e.get_if<StreamEvent::ThinkingDelta>()) return "thinking:" + t->text;
  if (auto* b = e.get_if<StreamEvent::ThinkingBlock>()) return "block:" + b->block.dump();
  if (auto* c = e.get_if<StreamEvent::ToolCall>())
    return "tool:" + c->call.id + "," + c->call.name + "," + c->call.arguments.dump();
  if (auto* d = e.get_if<StreamEvent::Done>())
    return "done:" + std::string(stop_reason_name(d->stop_reason)) + "," + std::to_string(d->input_tokens) +
           "," + std::to_string(d->output_tokens) + "," +
           (d->cache_read_tokens ? std::to_string(*d->cache_read_tokens) : "-") + "," +
           (d->cache_write_tokens ? std::to_string(*d->cache_write_tokens) : "-");
  if (auto* n = e.get_if<StreamEvent::Notice>()) return "notice:" + n->value.dump();
  if (auto* r = e.get_if<StreamEvent::Error>()) return "error:" + r->text;
  return "other";
}

TEST_F(GatewayV2, DecodesEachEventKind) {
  struct Case {
    // One event without the blank line that ends it on the wire.
    std::string block;
    std::string item;
  };
  // "data:" needs the space after it, unlike "event:", so the third row loses its delta. A tool
  // call may be an object, where missing arguments become {}, or an array of exactly three
  // elements. Usage counts as a whole: 1.5 for input or a missing output sets both to 0.
  // 4294967297 is 2^32 + 1 and comes out as 1, and a cache_write of -1 is treated as absent. An
  // error event without data reports the entire block.
  const std::vector<Case> cases = {
      {"event: content.delta\ndata: {\"delta\":\"Hi\"}", "text:Hi"},
      {"event:content.delta\ndata: {\"delta\":\"Hi\"}", "text:Hi"},
      {"event: content.delta\ndata:{\"delta\":\"Hi\"}", "text:"},
      {"event: content.delta\ndata: {\"delta\":5}", "text:"},
      {"event: thinking.delta\ndata: {\"delta\":\"hm\"}", "thinking:hm"},
      {"event: thinking.block\ndata: {\"block\":{\"thinking\":\"t\"}}", "block:{\"thinking\":\"t\"}"},
      {"event: thinking.block\ndata: {\"block\":\"t\"}", "other"},
      {"event: tool_call.completed\ndata: {\"tool_call\":{\"id\":\"c1\",\"name\":\"Read\"}}",
       "tool:c1,Read,{}"},
      {"event: tool_call.completed\ndata: {\"tool_call\":[\"c1\",\"Read\",{\"p\":1}]}",
       "tool:c1,Read,{\"p\":1}"},
      {"event: tool_call.completed\ndata: {\"tool_call\":{\"id\":\" "
       "c1\",\"name\":\"Read\",\"arguments\":\"x\"}}",
       "tool: c1,Read,\"x\""},
      {"event: tool_call.completed\ndata: {\"tool_call\":{\"name\":\"Read\"}}",
       "error:malformed tool_call.completed: missing field `id`"},
      {"event: tool_call.completed\ndata: {\"tool_call\":[\"c1\",\"Read\"]}",
       "error:malformed tool_call.completed: invalid length 2, expected struct ToolCall with 3 elements"},
      {"event: tool_call.completed\ndata: {\"tool_call\":null}",
       "error:malformed tool_call.completed: invalid type: null, expected struct ToolCall"},
      {"event: tool_call.completed\ndata: {}", "error:malformed tool_call.completed: missing tool_call"},
      {"event: tool_call.completed\ndata: nope", "error:malformed tool_call.completed: missing tool_call"},
      {"event: response.notice\ndata: {\"level\":\"info\"}", "notice:{\"level\":\"info\"}"},
      {"event: response.notice\ndata: {bad", "notice:null"},
      {"event: response.completed\ndata: "
       "{\"stop_reason\":\"toolUse\",\"usage\":{\"input\":120,\"output\":7,\"cache_read\":100}}",
       "done:ToolUse,120,7,100,-"},
      {"event: response.completed\ndata: {\"stopReason\":\"maxTokens\",\"usage\":{\"input\":1}}",
       "done:EndTurn,0,0,-,-"},
      {"event: response.completed\ndata: {\"stop_reason\":\"aborted\",\"stopReason\":\"tool_use\"}",
       "done:Aborted,0,0,-,-"},
      {"event: response.completed\ndata: "
       "{\"stop_reason\":\"max_tokens\",\"usage\":{\"input\":4294967297,\"output\":2,\"cache_write\":-1}}",
       "done:MaxTokens,1,2,-,-"},
      {"event: response.completed\ndata: "
       "{\"stop_reason\":\"stop_sequence\",\"usage\":{\"input\":1.5,\"output\":2}}",
       "done:StopSequence,0,0,-,-"},
      {"event: response.error\ndata: {\"error\": {\"type\":\"x\"}}", "error:{\"error\": {\"type\":\"x\"}}"},
      {"event: response.error", "error:event: response.error"},
      {"event: keepalive", "other"},
      {": comment only", "other"},
      {"event: tool_call\ndata: {}", "other"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(describe_event(providers::decode_v2_event(c.block)), c.item) << c.block;
}

TEST_F(GatewayV2, CutsBlocksWhereverChunksEnd) {
  // Mixes both line-ending styles. The block of spaces yields no item while keepalive yields
  // "other", and the last block has to be decoded when the body ends.
  const std::string text =
      "event: content.delta\ndata: {\"delta\":\"你好\"}\n\n"
      "event: keepalive\r\n\r\n"
      "   \n\n"
      "event: content.delta\r\ndata: {\"delta\":\"é!\"}\r\n\r\n"
      "event: response.completed\ndata: {\"usage\":{\"input\":3,\"output\":4}}";  // no trailing separator
  const std::vector<std::string> expected = {"text:你好", "other", "text:é!", "done:EndTurn,3,4,-,-"};
  // Size 1 splits the three-byte characters and the \r\n\r\n separators, while 4096 delivers the
  // text in one chunk. The events must be the same for each size.
  for (std::size_t size : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{4096}}) {
    std::vector<std::string> got;
    for (auto& e : read_all(runtime_, chunks_of(text, size))) got.push_back(describe_event(e));
    EXPECT_EQ(got, expected) << "chunk size " << size;
  }
}

TEST_F(GatewayV2, EndWithoutCompletionAndReadFailures) {
  // The body ends without completion: the last item is the missing-completion error.
  auto items = read_all(runtime_, {std::string("event: content.delta\ndata: {\"delta\":\"a\"}\n\n")});
  // Ends the test on a wrong count, since items[1] would otherwise be out of bounds.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(describe_event(items[1]), "error:Tarvo v2 stream ended without response.completed");

  // A read failure gives its own Error; queued items come first, and the end then brings no second error.
  items =
      read_all(runtime_, {std::string("event: content.delta\ndata: {\"delta\":\"a\"}\n\nevent: content.de"),
                          Result<std::string>(fail("request or response body error")),
                          std::string("lta\ndata: {\"delta\":\"b\"}\n\n")});
  std::vector<std::string> got;
  for (auto& e : items) got.push_back(describe_event(e));
  // The partial "event: content.de" is kept across the failure and joined with "lta" from the next
  // chunk, so "text:b" still arrives.
  EXPECT_EQ(got, (std::vector<std::string>{"text:a", "error:request or response body error", "text:b"}));

  // An empty body of a successful answer.
  items = read_all(runtime_, {});
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(describe_event(items[0]), "error:Tarvo v2 stream ended without response.completed");
}

TEST_F(GatewayV2, InvalidUtf8BecomesReplacementCharacters) {
  // 0xFF can't occur in valid UTF-8. The literal is split before the b because a hex escape takes
  // in all hex digits that follow, and b is one.
  auto items = read_all(runtime_, {std::string("event: content.delta\ndata: {\"delta\":\"a\xff") +
                                   "b\"}\n\n" + "event: response.completed\ndata: {}\n\n"});
  ASSERT_EQ(items.size(), 2u);
  // The bad byte becomes U+FFFD, written EF BF BD in UTF-8, and the rest of the delta survives.
  EXPECT_EQ(describe_event(items[0]),
            "text:a\xEF\xBF\xBD"
            "b");
}

}  // namespace
}  // namespace tarvo::llm
