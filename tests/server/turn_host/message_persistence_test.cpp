// The messages of a turn written into a real conversation store, the final answer through a real write
// queue whose worker can be held back.
#include "server/turn_host/message_persistence.h"

#include <cstdlib>
#include <regex>

#include <gtest/gtest.h>

#include "common/async/block_on.h"
#include "server/turn_host/chat_runtime_host.h"
#include "server/turn_host/persistence_fixture.h"
#include "tarvo_build_paths.h"

namespace tarvo::persistence_tests {
namespace {

using server::turn_host::AssistantAnswer;
using storage::file_store::MessageError;
using storage::file_store::MessageErrorKind;
using nlohmann::json;

// User and meta records get "msg-" plus 36 characters, 40 in all, while final and iteration
// answers get the bare 36. Both patterns check only length and alphabet, not where the dashes
// stand.
const std::regex kUserId("^msg-[0-9a-f-]{36}$");
const std::regex kAssistantId("^[0-9a-f-]{36}$");

// Only the conversation and the text are set. Tests that need an error, thinking blocks or
// generated file ids add them to the result before saving.
AssistantAnswer answer(std::string conv, std::string text) {
  AssistantAnswer a;
  a.conversation_id = std::move(conv);
  a.content = std::move(text);
  return a;
}

// nlohmann::json keeps object keys in a sorted map, so the names come out in byte order and not in
// the order they were written. Expected lists must be sorted too: "_thinking_blocks" precedes
// "text" because '_' sorts before the lowercase letters.
std::vector<std::string> keys_of(const json& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

// Conversation "c1" has to exist before a test saves into it, because an answer for an unknown
// conversation is skipped without an error and the test would find no record.
class AssistantPersistence : public PersistenceTest {
 protected:
  void SetUp() override {
    PersistenceTest::SetUp();
    make_conversation("c1");
  }
  // Runs the save to its end and unwraps the id and the content. A gtest ASSERT needs a void
  // function, so a failure is recorded with EXPECT and an empty pair is returned; the caller then
  // goes on with an empty id.
  std::pair<std::string, json> save(AssistantAnswer a) {
    auto saved = run(server::turn_host::persist_assistant_message(runtime_, std::move(a)));
    EXPECT_TRUE(saved) << saved.error().display();
    return saved ? *saved : std::pair<std::string, json>{};
  }
};

// The worker is held from the start, so queued writes pile up.
class HeldQueue : public AssistantPersistence {
 protected:
  // Set in the constructor because gtest builds the fixture before it calls SetUp, so the flag is
  // already in place when the base SetUp runs.
  HeldQueue() { hold_writes_ = true; }
};

// The rule counts different markers, not occurrences: the first case holds SYSTEM_PROMPT twice,
// which is still one marker, and the text stays. Matching is case-sensitive, so lowercase
// system_prompt adds nothing and the fourth case also stops at one. A hit replaces the whole text,
// not just the markers.
TEST_F(AssistantPersistence, PromptLeakNeedsTwoDistinctMarkers) {
  const std::string replacement(server::turn_host::kPromptLeakReplacement);
  struct Case {
    std::string content;
    bool replaced;
  } cases[] = {
      {"SYSTEM_PROMPT and again SYSTEM_PROMPT", false},
      {"SYSTEM_PROMPT then 确认卡点", true},
      {"only _load_data here", false},
      {"system_prompt and 确认卡点 differ in case", false},
      {"_print_table _smart_read_csv 数据真实性铁律", true},
  };
  EXPECT_EQ(replacement.size(), 99u);
  for (const auto& c : cases) {
    // Cleared for each case so that the count below belongs to this answer alone. The conversation
    // is not cleared, which is why the newest record is read with back().
    log_.clear();
    auto [id, content] = save(answer("c1", c.content));
    const std::string expected = c.replaced ? replacement : c.content;
    // The returned content is checked as well as the stored one, since a caller that shows the
    // returned text must not get the leaked prompt either.
    EXPECT_EQ(content["text"], expected) << c.content;
    auto stored = messages("c1");
    ASSERT_FALSE(stored.empty());
    EXPECT_EQ(stored.back().id, id);
    EXPECT_EQ(stored.back().content["text"], expected) << c.content;
    EXPECT_EQ(log_.messages_with("Prompt leak caught at persistence for conv=c1").size(), c.replaced ? 1u : 0u)
        << c.content;
  }
}

// Blank covers Unicode spaces too, such as the ideographic and no-break spaces of the second case.
// What rescues a blank answer is a non-empty list of file ids: "f-unknown" leads to no
// generatedFiles entry, yet the record is written.
TEST_F(AssistantPersistence, BlankAnswerIsStoredOnlyWithGeneratedFileIds) {
  struct Case {
    std::string content;
    std::vector<std::string> file_ids;
    bool stored;
  } cases[] = {
      {" \n\t ", {}, false},
      {"\u3000\u00a0", {}, false},
      {" \n\t ", {"f-unknown"}, true},
      {"", {"f-unknown"}, true},
  };
  for (const auto& c : cases) {
    // Records of earlier cases stay in "c1", so each case checks the growth by one or zero and not
    // a total.
    const auto before = messages("c1").size();
    auto a = answer("c1", c.content);
    a.generated_file_ids = c.file_ids;
    a.thinking_blocks = {json{{"type", "thinking"}}};
    auto [id, content] = save(std::move(a));
    // A skipped answer still comes back with a well-formed id, so the id alone does not tell the
    // caller whether a record exists.
    EXPECT_TRUE(std::regex_match(id, kAssistantId)) << id;
    EXPECT_EQ(content["text"], c.content) << "the text is never trimmed";
    EXPECT_FALSE(content.contains("generatedFiles"));
    // The thinking blocks reach the returned content only when the answer is stored; a skipped one
    // returns without them although they were passed in.
    EXPECT_EQ(content.contains("_thinking_blocks"), c.stored);
    EXPECT_EQ(messages("c1").size(), before + (c.stored ? 1 : 0)) << json(c.content).dump();
  }
}

TEST_F(AssistantPersistence, StoredContentCarriesThinkingBlocksTwiceAndLogsJsonLength) {
  // The second block has no "type", which shows that blocks are copied as they are, without being
  // checked or completed.
  const json blocks = json::array({json{{"type", "thinking"}, {"thinking", "t1"}}, json{{"thinking", "t2"}}});
  auto a = answer("c1", "答案");
  a.thinking_blocks = blocks.get<std::vector<json>>();
  auto [id, content] = save(std::move(a));
  auto stored = messages("c1");
  ASSERT_EQ(stored.size(), 1u);
  const auto& m = stored[0];
  EXPECT_EQ(m.id, id);
  EXPECT_EQ(m.role, "assistant");
  EXPECT_EQ(m.schema_version, 2u);
  EXPECT_FALSE(m.error);
  // Both spellings of the key hold the same blocks. Dropping either one breaks this exact key
  // list.
  EXPECT_EQ(keys_of(m.content), (std::vector<std::string>{"_thinking_blocks", "text", "thinkingBlocks"}));
  EXPECT_EQ(m.content["thinkingBlocks"], blocks);
  EXPECT_EQ(m.content["_thinking_blocks"], blocks);
  EXPECT_EQ(content, m.content);
  // dump() leaves non-ASCII characters as UTF-8, so each of the two characters in the answer
  // counts as three bytes. The length covers the whole content object with its keys and thinking
  // blocks, not just the text.
  const std::string line = "[persist_assistant_message] Queueing save id=" + id +
                           " conv=c1 content_len=" + std::to_string(m.content.dump().size());
  EXPECT_EQ(log_.messages_with(line).size(), 1u) << "content_len counts the JSON text's bytes";
  EXPECT_TRUE(std::regex_search(m.created_at, std::regex(R"(\+00:00$)"))) << m.created_at;
}

TEST_F(AssistantPersistence, ConversationDeletedDuringTheRunIsSkipped) {
  // "gone" was never created, which looks the same to the save as a conversation deleted while the
  // turn was running. The result is a success with an id and content, and no message file may
  // appear, or the deleted conversation would partly come back.
  auto [id, content] = save(answer("gone", "hello"));
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(content, json({{"text", "hello"}}));
  EXPECT_FALSE(std::filesystem::exists(messages_file("gone")));
  EXPECT_EQ(log_.messages_with("[persist_assistant_message] Conversation gone deleted during agent run, skipping save")
                .size(),
            1u);
}

TEST_F(AssistantPersistence, OperationThreeAnswersTheStoredId) {
  auto id = run(server::turn_host::persist_assistant_message_id(runtime_, answer("c1", "x")));
  ASSERT_TRUE(id) << id.error().display();
  auto stored = messages("c1");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].id, *id);
  // A blank answer without files is skipped here as well, and the caller still receives a fresh id
  // that belongs to no record.
  auto skipped = run(server::turn_host::persist_assistant_message_id(runtime_, answer("c1", "  ")));
  ASSERT_TRUE(skipped);
  EXPECT_TRUE(std::regex_match(*skipped, kAssistantId));
  EXPECT_EQ(messages("c1").size(), 1u);
}

// A full queue must not lose the answer or block the turn: the save notices that scheduling
// failed, logs it and writes to the store itself.
TEST_F(HeldQueue, FullQueueFallsBackToDirectWrite) {
  // One write held inside the worker and 128 waiting: every slot is taken.
  auto first = storage::make_message_write_ack();
  ASSERT_TRUE(runtime_->message_write_queue->schedule({"held-0", "c1", "assistant", "{}", std::move(first.sender)}));
  // This wait has to come before the loop. Until the worker has taken held-0, that write still
  // occupies a slot, and the last of the 128 below could be refused.
  ASSERT_TRUE(gate_->wait_entered(1)) << "the worker never took the first write";
  for (int i = 1; i <= 128; ++i) {
    auto ack = storage::make_message_write_ack();
    ASSERT_TRUE(runtime_->message_write_queue->schedule(
        {"held-" + std::to_string(i), "c1", "assistant", "{}", std::move(ack.sender)}))
        << i;
  }
  auto [id, content] = save(answer("c1", "still saved"));
  // Just one record is visible because the 129 scheduled writes are still held back. The direct
  // write therefore lands ahead of messages that were queued before it.
  auto stored = messages("c1");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].id, id);
  EXPECT_EQ(stored[0].content["text"], "still saved");
  EXPECT_EQ(log_.messages_with("[persist_assistant_message] Failed to enqueue assistant message id=" + id +
                               " conv=c1: message write queue is full while scheduling insert. Falling back to "
                               "direct write.")
                .size(),
            1u);
  // The gate opens before the shutdown so that the held worker can get on with its writes. The
  // total is then 1 held, 128 waiting and 1 direct, which makes 130.
  gate_->open();
  runtime_->message_write_queue->shutdown();
  EXPECT_EQ(messages("c1").size(), 130u);
}

// The queue has free slots here, so an error answer sent through it would be accepted and then
// wait for a worker that is held. That save() returns at all, with the record on disk, shows the
// direct path.
TEST_F(HeldQueue, ErrorAnswerNeverWaitsForTheQueue) {
  auto a = answer("c1", "partial");
  a.error = MessageError{MessageErrorKind::Network, "connection reset", std::string("raw text")};
  auto [id, content] = save(std::move(a));
  auto stored = messages("c1");
  ASSERT_EQ(stored.size(), 1u) << "written while the queue's worker is held";
  EXPECT_EQ(stored[0].id, id);
  ASSERT_TRUE(stored[0].error);
  EXPECT_EQ(stored[0].error->kind, MessageErrorKind::Network);
  EXPECT_EQ(stored[0].error->message, "connection reset");
  // Rules out the other way to a direct write: the queue was not tried and found full, it was left
  // out.
  EXPECT_TRUE(log_.messages_with("Failed to enqueue").empty());
}

// A stopped queue refuses the write with a different reason than a full one, but ends in the same
// fallback. The log text is what tells the two apart.
TEST_F(AssistantPersistence, GoneWorkerFallsBackToDirectWrite) {
  runtime_->message_write_queue->shutdown();
  auto [id, content] = save(answer("c1", "after shutdown"));
  EXPECT_EQ(messages("c1").size(), 1u);
  EXPECT_EQ(log_.messages_with("message write queue is unavailable while scheduling insert. Falling back to direct "
                               "write.")
                .size(),
            1u);
}

TEST_F(AssistantPersistence, WriteFailuresCarryTheTextOfTheirPath) {
  // A folder where the log should be: every append to it fails, on whichever path it is tried.
  std::filesystem::create_directories(messages_file("c1"));
  // The three cases are the direct write of an error answer, the write by the queue's worker, and
  // the fallback after the queue refused. The last two share one prefix, so a caller cannot tell
  // from it which path failed.
  struct Case {
    bool with_error;
    bool queue_gone;
    std::string prefix;
  } cases[] = {
      {true, false, "Persistence error: Failed to save assistant error message: "},
      {false, false, "Persistence error: Failed to save assistant message: "},
      {false, true, "Persistence error: Failed to save assistant message: "},
  };
  for (const auto& c : cases) {
    // The shutdown lasts for the rest of the loop, so the case with the queue gone has to stay
    // last.
    if (c.queue_gone) runtime_->message_write_queue->shutdown();
    auto a = answer("c1", "text");
    if (c.with_error) a.error = MessageError{MessageErrorKind::Unknown, "boom", std::nullopt};
    auto saved = run(server::turn_host::persist_assistant_message(runtime_, std::move(a)));
    ASSERT_FALSE(saved) << c.prefix;
    // rfind with position 0 matches only at the start, which makes this a starts-with test. The
    // rest of the text comes from the failed write and is left open.
    EXPECT_EQ(saved.error().display().rfind(c.prefix, 0), 0u) << saved.error().display();
  }
}

class TurnMessagePersistence : public PersistenceTest {
 protected:
  void SetUp() override {
    PersistenceTest::SetUp();
    make_conversation("c1");
  }
  server::turn_host::PersistResult<void> tool_results(std::vector<json> projections) {
    return run(server::turn_host::persist_tool_result_messages(runtime_, "c1", std::move(projections)));
  }
};

TEST_F(TurnMessagePersistence, UserMessageRecordKeepsTextAndNeverTheClientId) {
  // Spaces around the text must survive, and without attachments or a reasoning mode the content
  // holds the text key alone.
  auto plain = run(server::turn_host::persist_user_message(runtime_, "c1", "  hi  ", {}, std::nullopt,
                                                std::string("client-777"), json{{"source", "app"}}));
  ASSERT_TRUE(plain) << plain.error().display();
  // No mimeType, compressionState or status is given, and each is treated differently when stored:
  // mimeType becomes null, compressionState is left out, and status becomes "uploaded".
  json attachment{{"id", "a1"},       {"fileName", "x.png"}, {"filePath", "/p/x.png"},
                  {"kind", "file"},   {"fileType", "image"}, {"fileSize", 12}};
  auto rich = run(server::turn_host::persist_user_message(runtime_, "c1", "look", {attachment}, server::turn_host::ChatReasoningMode::Deep,
                                               std::nullopt, std::nullopt));
  ASSERT_TRUE(rich) << rich.error().display();
  auto stored = messages("c1");
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_TRUE(std::regex_match(stored[0].id, kUserId)) << stored[0].id;
  EXPECT_EQ(stored[0].id, *plain);
  EXPECT_EQ(stored[0].role, "user");
  EXPECT_EQ(stored[0].content, json({{"text", "  hi  "}}));
  EXPECT_EQ(stored[0].metadata, json({{"source", "app"}}));
  EXPECT_FALSE(stored[0].subtype);
  EXPECT_EQ(stored[1].content["reasoningMode"], "deep");
  const json& file = stored[1].content["files"][0];
  EXPECT_TRUE(file["mimeType"].is_null());
  EXPECT_FALSE(file.contains("compressionState"));
  EXPECT_EQ(file["status"], "uploaded");
  EXPECT_EQ(file["fileSize"], 12);
  EXPECT_FALSE(stored[1].metadata);
  // Searches the raw file, because a client id written under a key the loader ignores would not
  // show up in the parsed records.
  EXPECT_EQ(tarvo::testing::read_text_file(messages_file("c1")).find("client-777"), std::string::npos);
}

TEST_F(TurnMessagePersistence, UserMessageFailureIsLoggedWithItsCauses) {
  // The path-like conversation id makes the save fail. The failure must reach both the caller and
  // the log, under different prefixes.
  auto failed = run(server::turn_host::persist_user_message(runtime_, "../x", "hi", {}, std::nullopt, std::nullopt,
                                                 std::nullopt));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display().rfind("Persistence error: Failed to save user message: ", 0), 0u)
      << failed.error().display();
  EXPECT_EQ(log_.messages_with("[persist_user_message] Failed to save user message: ").size(), 1u);
}

// Context messages are stored with the role "user", so the subtype "meta" is what separates them
// from what the user typed.
TEST_F(TurnMessagePersistence, MetaMessageHasToolCallIdOnlyWhenGiven) {
  auto with = run(server::turn_host::persist_context_modifier_message(runtime_, "c1", "ctx", std::string("call-1")));
  auto without = run(server::turn_host::persist_context_modifier_message(runtime_, "c1", "ctx2", std::nullopt));
  ASSERT_TRUE(with && without);
  auto stored = messages("c1");
  ASSERT_EQ(stored.size(), 2u);
  for (const auto& m : stored) {
    EXPECT_TRUE(std::regex_match(m.id, kUserId)) << m.id;
    EXPECT_EQ(m.id.size(), 40u);
    EXPECT_EQ(m.role, "user");
    EXPECT_EQ(m.subtype, "meta");
  }
  EXPECT_EQ(stored[0].tool_call_id, "call-1");
  EXPECT_FALSE(stored[1].tool_call_id);
  // The raw text shows that the key is left out of the record, not written as null.
  EXPECT_EQ(tarvo::testing::read_text_file(messages_file("c1")).find("toolCallId\":null"), std::string::npos);
}

// A batch is written one projection after another and is not undone on failure: t1 stays in the
// log, t2 stops the batch, and t3 is not written although it is valid.
TEST_F(TurnMessagePersistence, BatchStopsAtTheProjectionWithoutToolCallId) {
  auto done = tool_results({json{{"msgId", "t1"}, {"toolCallId", "k1"}, {"name", "Read"}, {"content", "one"}},
                            json{{"msgId", "t2"}, {"name", "Read"}, {"content", "two"}},
                            json{{"msgId", "t3"}, {"toolCallId", "k3"}, {"content", "three"}}});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().display(), "Persistence error: tool message id=t2 conv=c1 is missing toolCallId");
  auto stored = messages("c1");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].id, "t1");
  EXPECT_EQ(stored[0].role, "tool");
  EXPECT_EQ(stored[0].tool_call_id, "k1");
  EXPECT_EQ(stored[0].name, "Read");
  EXPECT_EQ(stored[0].content, json({{"isError", false}, {"text", "one"}}));
}

// A msgId that is present decides the outcome even when it is empty or a number; the "id" key is
// used only when msgId is absent, as with "abc". An empty toolCallId passes, but the number 5
// counts as missing. Wrong types in the other fields do not fail: content 42 gives an empty text,
// isError "true" gives false, and name 3 gives an empty name.
TEST_F(TurnMessagePersistence, ProjectionFieldsAreReadStrictly) {
  const std::string missing_id = "Persistence error: tool message conv=c1 is missing its durable message id";
  struct Case {
    json projection;
    std::string error;  // empty: stored
    std::string id, text, name;
    bool is_error;
  } cases[] = {
      {json{{"msgId", ""}, {"id", "abc"}, {"toolCallId", "k"}}, missing_id, "", "", "", false},
      {json{{"msgId", 7}, {"id", "abc"}, {"toolCallId", "k"}}, missing_id, "", "", "", false},
      {json::array(), missing_id, "", "", "", false},
      {json{{"id", "abc"}, {"toolCallId", ""}}, "", "abc", "", "", false},
      {json{{"msgId", "n1"}, {"toolCallId", "k"}, {"content", 42}, {"isError", "true"}}, "", "n1", "", "", false},
      {json{{"msgId", "n2"}, {"toolCallId", "k"}, {"content", "bad"}, {"isError", true}, {"name", 3}}, "", "n2",
       "bad", "", true},
      {json{{"msgId", "n3"}, {"toolCallId", 5}}, "Persistence error: tool message id=n3 conv=c1 is missing toolCallId",
       "", "", "", false},
  };
  for (const auto& c : cases) {
    const auto before = messages("c1").size();
    auto done = tool_results({c.projection});
    if (!c.error.empty()) {
      ASSERT_FALSE(done) << c.projection.dump();
      EXPECT_EQ(done.error().display(), c.error);
      // A refused projection must leave no partial record behind.
      EXPECT_EQ(messages("c1").size(), before);
      continue;
    }
    ASSERT_TRUE(done) << c.projection.dump() << ": " << done.error().display();
    const auto stored = messages("c1").back();
    EXPECT_EQ(stored.id, c.id);
    EXPECT_EQ(stored.name, c.name);
    EXPECT_EQ(stored.content, json({{"isError", c.is_error}, {"text", c.text}})) << c.projection.dump();
  }
  // An empty batch is a success, so callers need no check of their own before the call.
  EXPECT_TRUE(tool_results({}));
}

TEST_F(TurnMessagePersistence, UpdateReplacesOnlyTheContent) {
  ASSERT_TRUE(tool_results({json{{"msgId", "t1"}, {"toolCallId", "k1"}, {"name", "Grep"}, {"content", "old"}}}));
  const auto before = messages("c1")[0];
  // The record is found by its id, and only content and isError are taken from the projection. The
  // differing toolCallId and name are there to prove that they are ignored.
  auto updated = run(server::turn_host::update_tool_result_message(runtime_, "c1",
                                                        json{{"id", "t1"}, {"content", "new"}, {"isError", true},
                                                             {"toolCallId", "other"}, {"name", "Other"}}));
  ASSERT_TRUE(updated) << updated.error().display();
  auto after = messages("c1");
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].content, json({{"isError", true}, {"text", "new"}}));
  EXPECT_EQ(after[0].created_at, before.created_at);
  EXPECT_EQ(after[0].tool_call_id, "k1");
  EXPECT_EQ(after[0].name, "Grep");
  EXPECT_EQ(after[0].role, "tool");

  auto unknown = run(server::turn_host::update_tool_result_message(runtime_, "c1", json{{"msgId", "nope"}}));
  ASSERT_FALSE(unknown);
  // The store's own text of a missing record, passed on unchanged.
  EXPECT_EQ(unknown.error().display(), "Persistence error: Not found: Message not found: nope");
  // The "id" names a real record, yet the empty msgId wins and the update is refused, the same
  // precedence as for inserts.
  auto no_id = run(server::turn_host::update_tool_result_message(runtime_, "c1", json{{"msgId", ""}, {"id", "t1"}}));
  ASSERT_FALSE(no_id);
  EXPECT_EQ(no_id.error().display(), "Persistence error: tool-result projection is missing its message id");
}

TEST_F(TurnMessagePersistence, IterationAssistantIsStoredOnlyWithToolCalls) {
  // The result has two layers: the outer one says that nothing failed, the inner optional is empty
  // because nothing was stored. Callers must check both before they use the id.
  auto none = run(server::turn_host::persist_iteration_assistant_message(runtime_, "c1", "thinking aloud", {}, {json{{"a", 1}}}));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(std::filesystem::exists(messages_file("c1")));

  const json call{{"id", "k1"}, {"name", "Read"}, {"arguments", json::object()}};
  auto plain = run(server::turn_host::persist_iteration_assistant_message(runtime_, "c1", " t ", {call}, {}));
  auto thinking = run(server::turn_host::persist_iteration_assistant_message(runtime_, "c1", "t", {call}, {json{{"b", 2}}}));
  ASSERT_TRUE(plain && *plain && thinking && *thinking);
  auto stored = messages("c1");
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_TRUE(std::regex_match(**plain, kAssistantId));
  EXPECT_EQ(stored[0].id, **plain);
  EXPECT_EQ(stored[0].content, json({{"text", " t "}}));
  EXPECT_EQ(stored[0].tool_calls, std::vector<json>{call});
  // Unlike the final answer, an iteration message keeps its blocks under "_thinking_blocks" alone,
  // and the key is absent when there are none.
  EXPECT_EQ(stored[1].content, json({{"_thinking_blocks", json::array({json{{"b", 2}}})}, {"text", "t"}}));
}

TEST_F(TurnMessagePersistence, WritesGoToTheSignedInAccountsStore) {
  ASSERT_TRUE(user_storage_->activate(5, 6));
  auto account = user_storage_->file_store();
  // SetUp created "c1" before the account was activated, so it must be created again here;
  // otherwise the final answer would be skipped as belonging to a deleted conversation.
  ASSERT_TRUE(account->ensure_conversation("c1", "t"));
  // One direct write and one that passes through the queue: both have to follow the switch to the
  // account's store.
  auto user = run(server::turn_host::persist_user_message(runtime_, "c1", "hi", {}, std::nullopt, std::nullopt, std::nullopt));
  auto final_id = run(server::turn_host::persist_assistant_message_id(runtime_, answer("c1", "answer")));
  ASSERT_TRUE(user && final_id);
  auto in_account = storage::file_store::load_conversation_messages(account->root(), "c1");
  ASSERT_TRUE(in_account);
  ASSERT_EQ(in_account->size(), 2u);
  EXPECT_EQ((*in_account)[0].id, *user);
  EXPECT_EQ((*in_account)[1].id, *final_id);
  EXPECT_TRUE(messages("c1").empty()) << "nothing lands in the runtime's own store";
}

TEST_F(TurnMessagePersistence, ScriptedTurnLeavesALogInCallOrderThatPassesTheCheck) {
  server::turn_host::ChatRuntimeHost host(runtime_);
  // Each step is run to its end before the next begins, which fixes the order of the log. The
  // metadata and blocks are given with unsorted and nested keys.
  auto user = run(host.persist_user_message("c1", "请整理", {}, server::turn_host::ChatReasoningMode::Auto, std::nullopt,
                                            json{{"z", 1}, {"a", json{{"y", 1}, {"b", 2}}}}));
  auto meta = run(host.persist_context_modifier_message("c1", "context", std::nullopt));
  const json call{{"id", "k1"}, {"name", "Read"}, {"arguments", json{{"path", "a"}}}};
  auto step = run(host.persist_iteration_assistant_message("c1", "reading", {call}, {json{{"z", 1}, {"a", 2}}}));
  auto tools = run(host.persist_tool_result_messages("c1", {json{{"msgId", "tool-1"}, {"toolCallId", "k1"},
                                                                  {"content", "data"}}}));
  AssistantAnswer final_answer = answer("c1", "完成");
  final_answer.thinking_blocks = {json{{"z", 1}, {"a", 2}}};
  auto done = run(host.persist_assistant_message_id(std::move(final_answer)));
  ASSERT_TRUE(user && meta && step && *step && tools && done);
  EXPECT_TRUE(host.noop_operation());

  std::vector<std::string> roles;
  for (const auto& m : messages("c1")) roles.push_back(m.role);
  // The second "user" is the context message, which differs from the first by its subtype and not
  // by its role.
  EXPECT_EQ(roles, (std::vector<std::string>{"user", "user", "assistant", "tool", "assistant"}));
  // The script runs through the shell, so python3 must be on the PATH. The single quotes keep a
  // path with spaces in one piece, and an exit status of 0 means the log was accepted.
  const std::string command = "python3 " + std::string(TARVO_SOURCE_DIR) + "/scripts/check-message-log.py '" +
                              messages_file("c1").string() + "'";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

}  // namespace
}  // namespace tarvo::persistence_tests
