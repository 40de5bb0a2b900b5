/*
 * Exercises the conversation routes through a test server: list, patch, delete, messages, source,
 * workspace root, the repair that goes with listing, team views, transcripts and tasks. Tests
 * usually change something through a route and then read conv.json or index.json straight from
 * disk, or plant files there and look at the answer. The store in use follows the sign-in state,
 * so a test that needs the account's store signs in before it creates its conversation. Several
 * tests capture the process log to count background work that the answers do not show.
 */
#include "web_api/conversations/conversation_routes.h"

#include <regex>
#include <set>
#include <thread>

#include "common/async/block_on.h"
#include "common/json_record.h"
#include "runtime/agent/conversation_messages_text.h"
#include "runtime/agent/team_config.h"
#include "runtime/task/task_v2_store.h"
#include "storage/file_store/conversation_index.h"
#include "storage/file_store/conversation_listing.h"
#include "storage/file_store/conversation_source.h"
#include "storage/file_store/file_records.h"
#include "storage/file_store/jsonl.h"
#include "storage/file_store/messages.h"
#include "support/log_capture.h"
#include "web_api/agent_runtimes/active_runs.h"
#include "web_api/agent_runtimes/agent_slots.h"
#include "web_api/api_core.h"
#include "web_api/conversation_routes_fixture.h"
#include "web_api/conversations/conversation_slots.h"
#include "web_api/conversations/conversation_workspace_root.h"
#include "web_api/conversations/turn_stage_reader.h"

namespace tarvo::web_api::test {
namespace {

using net::HttpMethod;

json conv_json(const fs::path& dir) { return json::parse(read_file(dir / "conv.json")); }

// Reads the index file itself instead of asking the list route, because listing also runs a repair
// that could change what is being checked.
bool indexed(const fs::path& root, const std::string& id) {
  const json index = json::parse(read_file(root / "index.json"));
  for (const auto& e : index.at("conversations"))
    if (e.at("id") == id) return true;
  return false;
}

json index_entry(const fs::path& root, const std::string& id) {
  const std::string text = read_file(root / "index.json");
  const json index = json::parse(text);
  for (const auto& e : index.at("conversations"))
    if (e.at("id") == id) return e;
  // The failure prints the whole index; the null returned afterwards makes a caller's at() throw,
  // which ends the test there.
  ADD_FAILURE() << "no index entry " << id << " in " << text;
  return nullptr;
}

// A recorded file of the conversation's file index; the delete route reads only its storedPath.
json file_entry(const std::string& stored_path) {
  // The stored path is relative to the data home: files/made.txt stands for that file under
  // tarvo_home(). It doubles as the id, which keeps entries distinct within one index.
  storage::file_store::FileEntry e;
  e.id = stored_path;
  e.source = "generated";
  e.file_name = fs::path(stored_path).filename().string();
  e.stored_path = stored_path;
  e.file_type = "text";
  e.created_at = "2025-01-01T00:00:00+00:00";
  return json::parse(tarvo::to_json_text(e));
}

// Keeps the order of the answer, so a caller that does not care about order has to compare sets.
std::vector<std::string> ids_of(const json& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.at("id"));
  return out;
}

class ConversationRoutes : public ConversationServerTest {};

TEST_F(ConversationRoutes, CreatesListsRenamesPinsAndArchives) {
  const std::string a = create();
  const std::string b = create();
  // The fixed 4 is the UUID version digit, and the 8, 9, a or b that opens the fourth group is its
  // variant.
  const std::regex uuid_v4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  EXPECT_TRUE(std::regex_match(a, uuid_v4)) << a;
  EXPECT_TRUE(std::regex_match(b, uuid_v4)) << b;
  EXPECT_NE(a, b);
  EXPECT_EQ(conv_json(tarvo_home() / "conversations" / a).at("title"), "新对话");
  auto listed = ids_of(get_json("/conversations"));
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), (std::set<std::string>{a, b}));

  // b is the more recently updated one; pinning a (whose updatedAt stays) puts it first all the same.
  auto patched = call(HttpMethod::patch, "/conversations/" + a, R"({"title":" T ","pinned":true})");
  EXPECT_EQ(patched.status(), 200);
  EXPECT_EQ(patched.text(), "{}");
  auto meta = conv_json(conv_dir(a));
  // The title is stored with its surrounding spaces; the route does not trim it.
  EXPECT_EQ(meta.at("title"), " T ");
  EXPECT_EQ(meta.at("isPinned"), true);
  auto list = get_json("/conversations");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].at("id"), a);
  EXPECT_EQ(list[0].at("isPinned"), true);
  // The title lives in both conv.json and the index entry, and a patch has to update both or the
  // list would show the old one.
  EXPECT_EQ(index_entry(root(), a).at("title"), " T ");
  EXPECT_TRUE(list[0].contains("pinnedAt"));
  EXPECT_FALSE(list[1].contains("pinnedAt"));  // absent, not null
  EXPECT_FALSE(list[1].contains("sourceLabel"));

  // Pinning again writes nothing; the pin time stays.
  const std::string pinned_conv = read_file(conv_dir(a) / "conv.json");
  EXPECT_EQ(call(HttpMethod::patch, "/conversations/" + a, R"({"pinned":true,"newTitle":"x"})").text(), "{}");
  // Comparing the whole file catches any rewrite, even one that changed only a timestamp. The
  // unknown newTitle member is ignored rather than refused.
  EXPECT_EQ(read_file(conv_dir(a) / "conv.json"), pinned_conv);

  EXPECT_EQ(call(HttpMethod::patch, "/conversations/" + a, R"({"archived":true})").status(), 200);
  EXPECT_EQ(ids_of(get_json("/conversations")), std::vector<std::string>{b});
  auto archived = get_json("/conversations/archived");
  ASSERT_EQ(archived.size(), 1u);
  // Equality with the whole object also shows what is left out: an archived entry has these four
  // members and says nothing of the pin, which conv.json still holds.
  EXPECT_EQ(archived[0], (json{{"id", a},
                               {"isArchived", true},
                               {"title", " T "},
                               {"updatedAt", index_entry(root(), a).at("updatedAt")}}));
  EXPECT_EQ(conv_json(conv_dir(a)).at("isPinned"), true);  // archiving keeps the pin
}

// A list of thousands goes out in pieces of the text the store keeps: the same bytes, whole, with its
// length, kept or not, and again after a change.
// A long conversation's messages go out in the pieces they were written in: the same bytes as the whole
// text, with its length, for a log in its order and for one that has to be read whole (an edit repeats an
// id), and a short one in one piece.
TEST_F(ConversationRoutes, LongMessagesAreAnsweredWholeInPieces) {
  // This id never goes through create(), so there is no conv.json or index entry; the message log
  // alone is enough for the messages route.
  const std::string id = "c-long";
  const fs::path log = storage::file_store::messages_jsonl_path(root(), "c-long");
  // Message i gets the id m<i> and the sequence i + 1, so calling it twice with one i appends a
  // second line with the same id and sequence. The ASSERT inside leaves only the lambda, not the
  // test.
  auto add = [&](int i, const std::string& text) {
    storage::file_store::StoredMessage m;
    m.id = "m" + std::to_string(i);
    m.conversation_id = id;
    m.role = i % 2 ? "assistant" : "user";
    m.content = json{{"text", text}};
    m.created_at = "2025-03-01T08:15:42.118204700+00:00";
    m.schema_version = 2;
    m.sequence = static_cast<std::uint64_t>(i + 1);
    ASSERT_TRUE(storage::file_store::append_json_line(log, m));
  };
  // The lower bound makes sure the text really spans several pieces; without it a smaller log or a
  // larger piece size would let the test pass without ever splitting an answer.
  auto answered_whole = [&](std::size_t at_least) {
    auto expected = runtime::agent::conversation_messages_text(root(), id);
    ASSERT_TRUE(expected);
    ASSERT_GE(expected->size(), at_least);
    auto r = call(HttpMethod::get, "/conversations/" + id + "/messages");
    ASSERT_EQ(r.status(), 200);
    EXPECT_EQ(r.headers().get("Content-Length").value_or(""), std::to_string(expected->size()));
    // Compared with == inside EXPECT_TRUE so that a mismatch reports a size instead of printing
    // the whole text twice.
    EXPECT_TRUE(r.text() == *expected) << "answer of " << r.text().size() << " bytes";
  };
  add(0, "short");
  // Two bytes is the length of an empty array, the least any answer can have; this round covers
  // the short answer.
  answered_whole(2);
  for (int i = 1; i < 4000; ++i) add(i, "第 " + std::to_string(i) + " 条消息, \"quoted\" <tool_call>x</tool_call>");
  answered_whole(2 * runtime::agent::kMessagesPieceBytes);
  // Message m7 comes again with sequence 8 after a line with sequence 4000, so the log is no
  // longer in order and has to be read whole before it can be answered.
  add(7, "edited");
  answered_whole(2 * runtime::agent::kMessagesPieceBytes);
  EXPECT_NE(call(HttpMethod::get, "/conversations/" + id + "/messages").text().find("edited"), std::string::npos);
}

TEST_F(ConversationRoutes, ALongListIsAnsweredWholeInPieces) {
  std::vector<storage::file_store::ConversationIndexEntry> entries;
  for (int i = 0; i < 3000; ++i) {
    storage::file_store::ConversationIndexEntry e;
    e.id = "c-" + std::to_string(i);
    e.title = "对话 " + std::to_string(i) + (i % 7 ? " about something ordinary" : " \"quoted\" <tool_call>x");
    e.created_at = "2025-03-01T08:15:42.118+00:00";
    // The day runs from 10 to 27, so it has two digits and the timestamp stays well formed. Dates
    // come round again every 18 entries, which gives the sort many ties and an order unlike that
    // of the file.
    e.updated_at = "2025-03-" + std::to_string(10 + i % 18) + "T08:15:42+00:00";
    e.is_pinned = i % 97 == 0;
    entries.push_back(std::move(e));
  }
  const fs::path index = root() / "index.json";
  // Round 0 asks with an index just written, round 1 with one dated an hour back so that it may be
  // kept, and round 2 after a further write that follows the kept list.
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(storage::file_store::write_global_index(index, entries));
    if (round == 1) {
      // Old enough to be kept between requests: the second answer comes from the kept list.
      std::error_code ec;
      fs::last_write_time(index, fs::last_write_time(index) - std::chrono::hours(1), ec);
      ASSERT_FALSE(ec);
    }
    // Worked out after the write and the change of date, so it belongs to the index as this
    // round's requests will find it.
    auto expected = storage::file_store::list_conversation_summaries_text(root());
    ASSERT_TRUE(expected);
    ASSERT_GT(expected->size(), 512u * 1024) << "long enough to go in pieces";
    // Each state is asked for twice, so an answer that left the list half used or altered for the
    // next request would show up.
    for (int ask = 0; ask < 2; ++ask) {
      auto r = call(HttpMethod::get, "/conversations");
      ASSERT_EQ(r.status(), 200);
      EXPECT_EQ(r.headers().get("Content-Length").value_or(""), std::to_string(expected->size()));
      EXPECT_TRUE(r.text() == *expected) << "round " << round << ", answer of " << r.text().size() << " bytes";
    }
    // One entry fewer and one new title change both the length and the content, so the text of one
    // round cannot pass for that of the next.
    entries.pop_back();
    entries[round].title = "changed";
  }
}

TEST_F(ConversationRoutes, BadPatchBodiesAreRefusedAndChangeNothing) {
  const std::string id = create();
  const std::string before = read_file(conv_dir(id) / "conv.json");
  struct Case {
    const char* body;
    int status;
  };
  // Valid JSON that does not fit the record gives 422, including a repeated member and an array
  // with two values instead of three; text that is not JSON at all gives 400.
  const Case cases[] = {
      {R"({"title":"a","title":"b"})", 422},
      {R"({"pinned":"yes"})", 422},
      {R"({"archived":1})", 422},
      {R"(["t", true])", 422},
      {"not json", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = call(HttpMethod::patch, "/conversations/" + id, c.body);
    EXPECT_EQ(r.status(), c.status) << r.text();
  }
  EXPECT_EQ(read_file(conv_dir(id) / "conv.json"), before);
  // A three-value array is the record in member order.
  EXPECT_EQ(call(HttpMethod::patch, "/conversations/" + id, R"(["renamed", true, null])").text(), "{}");
  EXPECT_EQ(conv_json(conv_dir(id)).at("title"), "renamed");
  // The second place of the array is the archived flag, and the null in the third asks for no
  // change.
  EXPECT_EQ(conv_json(conv_dir(id)).at("isArchived"), true);
  // A change for a conversation that does not exist fails; asking for nothing does not.
  EXPECT_EQ(call(HttpMethod::patch, "/conversations/ghost", R"({"title":"x"})").status(), 422);
  EXPECT_EQ(call(HttpMethod::patch, "/conversations/ghost", "{}").text(), "{}");
  // A failed change must not leave a folder behind, or the ghost would look like a conversation to
  // whatever scans the folders.
  EXPECT_FALSE(fs::exists(conv_dir("ghost")));
}

TEST_F(ConversationRoutes, UnsafeIdsAreRefusedBeforeAnyFileIsTouched) {
  const std::string id = create();
  const std::string index_before = read_file(root() / "index.json");
  const std::string conversation = R"({"error":"缺少或无效的 conversationId 参数"})";
  const std::string agent = R"({"error":"缺少或无效的 agentId 参数"})";
  struct Case {
    std::string method, path, body, answer;
  };
  std::vector<Case> cases;
  // Decoded, these are "..", a\b, a:b, a/b and a single dot. Each is tried on nine routes, which
  // makes 45 requests, and not one may change the index.
  for (std::string bad : {"%2E%2E", "a%5Cb", "a%3Ab", "a%2Fb", "."}) {
    cases.push_back({"GET", "/conversations/" + bad + "/messages", "", conversation});
    cases.push_back({"GET", "/conversations/" + bad + "/source", "", conversation});
    cases.push_back({"PATCH", "/conversations/" + bad + "/source", R"({"kind":"user"})", conversation});
    cases.push_back({"PATCH", "/conversations/" + bad, R"({"title":"x"})", conversation});
    cases.push_back({"DELETE", "/conversations/" + bad, "", conversation});
    cases.push_back({"GET", "/conversations/" + bad + "/team", "", conversation});
    cases.push_back({"GET", "/conversations/" + bad + "/tasks", "", conversation});
    cases.push_back({"GET", "/conversations/" + bad + "/team/teammates/a1/transcript", "", conversation});
    // Here the conversation is real and only the teammate's id is bad, so the answer must name
    // agentId; the case before it has them the other way round.
    cases.push_back({"GET", "/conversations/" + id + "/team/teammates/" + bad + "/transcript", "", agent});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto [status, body] = raw(c.method, c.path, c.body);
    EXPECT_EQ(status, 422);
    EXPECT_EQ(body, c.answer);
  }
  EXPECT_EQ(read_file(root() / "index.json"), index_before);
  EXPECT_TRUE(fs::exists(conv_dir(id) / "conv.json"));
  // On POSIX a backslash is an ordinary character in a name, so an id that slipped through could
  // leave an entry literally called a\b.
  EXPECT_FALSE(fs::exists(tarvo_home() / "a\\b"));
}

TEST_F(ConversationRoutes, DeleteRemovesRecordedFilesThenTheConversation) {
  const std::string id = create();
  write_file(tarvo_home() / "files" / "made.txt", "x");
  // gone.txt is recorded but never written, so this also shows that a file already missing does
  // not stop the deletion.
  json index = {{"files", json::array({file_entry("files/made.txt"), file_entry("files/gone.txt")})}};
  write_file(conv_dir(id) / "file_index.json", index.dump());
  auto r = call(HttpMethod::del, "/conversations/" + id);
  EXPECT_EQ(r.status(), 200) << r.text();
  EXPECT_EQ(r.text(), "null");
  EXPECT_FALSE(fs::exists(tarvo_home() / "files" / "made.txt"));
  EXPECT_FALSE(fs::exists(conv_dir(id)));
  // The folder and the index entry are separate records of the conversation, and a delete has to
  // remove both.
  EXPECT_FALSE(indexed(root(), id));
  // An id with neither folder nor entry is deleted all the same.
  EXPECT_EQ(call(HttpMethod::del, "/conversations/never-was").text(), "null");
}

TEST_F(ConversationRoutes, DeleteKeepsTheConversationWhenARecordedFileCannotBeRemoved) {
  const std::string id = create();
  write_file(tarvo_home() / "files" / "busy" / "inside.txt", "x");  // a folder with content: not removable
  write_file(tarvo_home() / "files" / "free.txt", "x");
  // The folder that cannot be removed comes first, so the disappearance of free.txt shows that the
  // route goes on past a failure and reports it at the end.
  json index = {{"files", json::array({file_entry("files/busy"), file_entry("files/free.txt")})}};
  write_file(conv_dir(id) / "file_index.json", index.dump());
  auto r = call(HttpMethod::del, "/conversations/" + id);
  ASSERT_EQ(r.status(), 422) << r.text();
  auto error = json::parse(r.text()).at("error").get<std::string>();
  EXPECT_TRUE(error.starts_with("删除对话关联文件失败: ")) << error;
  EXPECT_NE(error.find((tarvo_home() / "files" / "busy").string()), std::string::npos) << error;
  EXPECT_FALSE(fs::exists(tarvo_home() / "files" / "free.txt"));
  // The conversation keeps its record and its place in the list, so the same delete can be asked
  // for again once the file is free.
  EXPECT_TRUE(fs::exists(conv_dir(id) / "conv.json"));
  EXPECT_EQ(ids_of(get_json("/conversations")), std::vector<std::string>{id});
}

TEST_F(ConversationRoutes, DeleteOfARunThatDoesNotStopDeletesNothing) {
  const std::string id = create();
  // A run that never ends: nothing removes the entry while the route waits.
  server_->run([](std::shared_ptr<ActiveRuns> runs, std::string cid) -> async::Task<bool> {
    // The map and the id come in as parameters, which are copied into the coroutine's frame;
    // captures would belong to the lambda object and be gone if it ended before the coroutine did.
    // The write lock is needed because the server's own work uses the same map.
    auto guard = co_await runs->lock.write();
    runs->runs[cid] = "run-1";
    co_return true;
  }(agent_slots(api()).active_runs, id));
  // This request lasts as long as the route is willing to wait for the run to stop, so the test is
  // slow by nature.
  auto r = call(HttpMethod::del, "/conversations/" + id);
  EXPECT_EQ(r.status(), 422);
  EXPECT_EQ(r.text(), R"({"error":"对话仍在停止中，请稍后再删除"})");
  // The refusal comes before any removal, so the conversation is whole and not half deleted.
  EXPECT_TRUE(fs::exists(conv_dir(id) / "conv.json"));
}

TEST_F(ConversationRoutes, MessagesComeInClientFormWithEnvelopesProjected) {
  const std::string id = create();
  const std::string envelope =
      R"(subagent-envelope:v1:{"schemaVersion":1,"output":"done","iterationsUsed":3,"generatedFiles":["a.md"],"transcriptRef":"subagent://r1","terminalStopReason":"x"})";
  struct Row {
    const char* id;
    std::string text;
    bool projected;
  };
  // The first row has the prefix and a readable envelope and is projected. The second has the
  // prefix but no valid JSON after it, and the third has no prefix; both must come through with
  // their text untouched.
  const Row rows[] = {{"m1", envelope, true},
                      {"m2", "subagent-envelope:v1:{not an envelope", false},
                      {"m3", "plain words", false}};
  for (const auto& row : rows) {
    auto stored =
        store()->insert_message(row.id, id, "assistant", json{{"text", row.text}}.dump(), std::nullopt);
    ASSERT_TRUE(stored) << stored.error().full_text();
  }
  auto messages = get_json("/conversations/" + id + "/messages");
  ASSERT_EQ(messages.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(rows[i].id);
    const auto& m = messages[i];
    EXPECT_EQ(m.at("id"), rows[i].id);
    // The client form leaves out members that belong to storage, such as the sequence and the run.
    EXPECT_FALSE(m.contains("seq"));
    EXPECT_FALSE(m.contains("runId"));
    if (rows[i].projected) {
      // The projection takes the place of the text instead of standing beside it, and the exact
      // comparison below shows that terminalStopReason is dropped from it.
      EXPECT_FALSE(m.at("content").contains("text"));
      EXPECT_EQ(m.at("content").at("subagentEnvelope"), (json{{"schemaVersion", 1},
                                                              {"output", "done"},
                                                              {"iterationsUsed", 3},
                                                              {"generatedFiles", {"a.md"}},
                                                              {"transcriptRef", "subagent://r1"}}));
    } else {
      EXPECT_EQ(m.at("content").at("text"), rows[i].text);
    }
  }
  // An unknown conversation has no messages rather than an error, unlike the source route, which
  // answers 422 for one.
  EXPECT_EQ(get_json("/conversations/no-such/messages"), json::array());
}

TEST_F(ConversationRoutes, ADamagedIndexIsServedFromItsBackup) {
  const std::string a = create();
  const std::string b = create();  // the second write left the first index as the backup
  write_file(root() / "index.json", "{ torn");
  auto listed = ids_of(get_json("/conversations"));
  // The backup was taken before b was added, so the list may hold a alone or both. The test asks
  // only that something is listed and that nothing unknown appears.
  EXPECT_FALSE(listed.empty());
  for (const auto& id : listed) EXPECT_TRUE(id == a || id == b) << id;
}

TEST_F(ConversationRoutes, TurnStagesAreReadByTheStageRules) {
  struct Case {
    const char* text;
    std::optional<std::string> error_part;  // none: the stage reads
  };
  // Members may come in any order and unknown ones are passed over, as the second case shows. A
  // missing member is named in the error even when it sits inside a running tool, and a repeated
  // one is refused, although many JSON readers would quietly keep the last.
  const Case cases[] = {
      {R"({"kind":"submitted"})", std::nullopt},
      {R"({"iteration":2,"kind":"waitingLlm","extra":true})", std::nullopt},
      {R"({"kind":"tools","iteration":1,"completedInBatch":0,"running":[{"toolCallId":"c","toolName":"Read","startedAtMs":5}]})",
       std::nullopt},
      {R"({"kind":"tools","iteration":1,"completedInBatch":0,"running":[{"toolCallId":"c","toolName":"Read"}]})",
       "startedAtMs"},
      {R"({"kind":"waitingPermission","toolName":"Write"})", "toolCallId"},
      {R"({"kind":"streaming","iteration":1,"iteration":2})", "duplicate field `iteration`"},
      {R"({"kind":"submitted","kind":"submitted"})", "duplicate field `kind`"},
      {R"({"kind":"paused"})", "`waitingInteraction`"},
      {R"({"iteration":1})", "kind"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto stage = read_turn_stage(c.text);
    if (!c.error_part) {
      EXPECT_TRUE(stage) << stage.error().message();
      continue;
    }
    ASSERT_FALSE(stage);
    EXPECT_NE(stage.error().message().find(*c.error_part), std::string::npos) << stage.error().message();
  }
  auto paused = read_turn_stage(R"({"kind":"paused"})");
  ASSERT_FALSE(paused);
  // The message for an unknown kind has to list all eight accepted ones, so a kind added to the
  // reader belongs in this list too.
  for (const char* kind : {"submitted", "waitingLlm", "streaming", "tools", "waitingPermission",
                           "waitingInteraction", "compacting", "completing"})
    EXPECT_NE(paused.error().message().find(kind), std::string::npos) << kind;
}

TEST_F(ConversationRoutes, WorkspaceRootIsTheBindingTheProjectFolderOrTheDefaultFolder) {
  const fs::path default_folder = tarvo_home() / "defaultFolder";
  const std::string plain = create();
  auto first = list_conversation_storage_roots(api(), plain);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->id, "default");
  EXPECT_EQ(first->root_path, default_folder);
  EXPECT_EQ(first->display_name, "默认文件夹");
  // The caller gets a path it can use at once, so the folder has to exist by the time the lookup
  // returns.
  EXPECT_TRUE(fs::is_directory(default_folder));

  const std::string bound = create();
  // Appending an empty component gives the path a trailing slash. The binding must still be
  // recognised as the default folder: it keeps its own id w1 and its own date, but is shown under
  // the default folder's name instead of "Mine".
  storage::file_store::PersistedAuthorizedWorkspace to_default{"w1", (default_folder / "").string(), "Mine",
                                                               "2025-01-01T00:00:00+00:00"};
  ASSERT_TRUE(storage::file_store::set_conversation_workspace_locked(*store(), bound, to_default, true));
  auto shown = list_conversation_storage_roots(api(), bound);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->id, "w1");
  EXPECT_EQ(shown->display_name, "默认文件夹");
  EXPECT_EQ(shown->authorized_at, "2025-01-01T00:00:00+00:00");

  // A cloud project's conversation: its own folder while signed in, the default folder signed out.
  const std::string project = create();
  ASSERT_TRUE(store()->set_source_project(project, {"p-1", "Project One"}));
  auto signed_out = list_conversation_storage_roots(api(), project);
  ASSERT_TRUE(signed_out);
  EXPECT_EQ(signed_out->id, "default");
  sign_in();
  // Created after sign-in so that it lies in the account's store; the earlier project conversation
  // was made signed out.
  const std::string mine = create();
  ASSERT_TRUE(store()->set_source_project(mine, {"p-1", "Project One"}));
  auto linked = list_conversation_storage_roots(api(), mine);
  ASSERT_TRUE(linked) << linked.error().message;
  // With no local folder linked to the project, the id is built from the project's id, here
  // unlinked:p-1, and the display name is the project's own.
  EXPECT_EQ(linked->id, "unlinked:p-1");
  EXPECT_EQ(linked->display_name, "Project One");
  EXPECT_EQ(linked->root_path, cloud_unlinked_marker_path(default_folder, "p-1"));
  // The folder's name is 64 characters long and not the short project id, so the id cannot be read
  // back from the path.
  EXPECT_EQ(linked->root_path.filename().string().size(), 64u);
  EXPECT_TRUE(fs::is_directory(linked->root_path));

  // The function is called directly here, so this shows that it checks the id itself and does not
  // rely on a route having done so.
  auto unsafe = list_conversation_storage_roots(api(), "..");
  ASSERT_FALSE(unsafe);
  EXPECT_EQ(unsafe.error().message, "缺少或无效的 conversationId 参数");
}

// ---- source ----

class ConversationSource : public ConversationServerTest {};

TEST_F(ConversationSource, PatchSwitchesBetweenUserAndExpertTeamAndRefusesTheRest) {
  const std::string id = create();
  // Taken before any change, to show later that switching the source does not count as activity
  // and so does not move the conversation up the list.
  const std::string index_updated = index_entry(root(), id).at("updatedAt");
  struct Case {
    const char* body;
    int status;
    std::string answer;
  };
  // A missing team id is a 400 while a missing label is a 422, and callers see a different message
  // for each. Kinds are matched with their case, so "User" is as unknown as "im".
  const Case refused[] = {
      {R"({"kind":"expertTeam","sourceLabel":"L"})", 400, R"({"error":"专家团会话缺少 expertTeamId"})"},
      {R"({"kind":"expertTeam","expertTeamId":"e1"})", 422, R"({"error":"缺少或无效的 teamLabel 参数"})"},
      {R"({"kind":"employee"})", 422, R"({"error":"不支持的会话来源"})"},
      {R"({"kind":"User"})", 422, R"({"error":"不支持的会话来源"})"},
      {R"({"kind":"im"})", 422, R"({"error":"不支持的会话来源"})"},
  };
  const std::string before = read_file(conv_dir(id) / "conv.json");
  for (const auto& c : refused) {
    SCOPED_TRACE(c.body);
    // The two extra headers check that a refusal goes out through the same wrapping as a success:
    // the request id is echoed and the origin is allowed, without which a browser page could not
    // read the error.
    auto r = call(HttpMethod::patch, "/conversations/" + id + "/source", c.body,
                  {{"Origin", "http://127.0.0.1:5173"}, {"x-tarvo-api-request-id", "req-1"}});
    EXPECT_EQ(r.status(), c.status);
    EXPECT_EQ(r.text(), c.answer);
    EXPECT_EQ(r.headers().get("x-tarvo-api-request-id").value_or(""), "req-1");
    EXPECT_EQ(r.headers().get("access-control-allow-origin").value_or(""), "http://127.0.0.1:5173");
  }
  EXPECT_EQ(call(HttpMethod::patch, "/conversations/" + id + "/source", R"({"expertTeamId":"e1"})").status(),
            422);
  EXPECT_EQ(read_file(conv_dir(id) / "conv.json"), before);

  auto set = call(HttpMethod::patch, "/conversations/" + id + "/source",
                  R"({"kind":"expertTeam","expertTeamId":"e1","sourceLabel":"L"})");
  EXPECT_EQ(set.status(), 200);
  EXPECT_EQ(set.text(), "null");
  // The source route answers kind and team id only; the label is kept in the index entry and in
  // conv.json, which are checked next.
  EXPECT_EQ(get_json("/conversations/" + id + "/source"),
            (json{{"kind", "expertTeam"}, {"expertTeamId", "e1"}}));
  auto entry = index_entry(root(), id);
  EXPECT_EQ(entry.at("kind"), "expertTeam");
  EXPECT_EQ(entry.at("sourceLabel"), "L");
  EXPECT_EQ(entry.at("updatedAt"), index_updated);
  EXPECT_EQ(conv_json(conv_dir(id)).at("sourceLabel"), "L");

  // A label sent along with the user kind is ignored, and the one stored earlier must go from both
  // files, or the list would still show the team's name.
  EXPECT_EQ(
      call(HttpMethod::patch, "/conversations/" + id + "/source", R"({"kind":"user","sourceLabel":"x"})")
          .text(),
      "null");
  EXPECT_EQ(get_json("/conversations/" + id + "/source"), (json{{"kind", "user"}}));
  EXPECT_FALSE(index_entry(root(), id).contains("sourceLabel"));
  EXPECT_FALSE(conv_json(conv_dir(id)).contains("sourceLabel"));
  EXPECT_EQ(call(HttpMethod::get, "/conversations/ghost/source").status(), 422);
}

TEST_F(ConversationSource, UnreadableBodiesAreTheExtractorsAndChangeNothing) {
  const std::string id = create();
  const std::string before = read_file(conv_dir(id) / "conv.json");
  // In order: a repeated member, a null, a number, no kind at all, and an array with two of its
  // three values.
  for (const char* body : {R"({"kind":"user","kind":"user"})", R"({"kind":null})", R"({"kind":1})", "{}",
                           R"(["expertTeam","e1"])"}) {
    SCOPED_TRACE(body);
    auto r = call(HttpMethod::patch, "/conversations/" + id + "/source", body);
    EXPECT_EQ(r.status(), 422);
    // The handler's own errors are JSON objects, so text that does not open with a brace shows
    // that the body was refused before the handler ran.
    EXPECT_FALSE(r.text().starts_with("{")) << "the extractor answers in plain text: " << r.text();
  }
  EXPECT_EQ(read_file(conv_dir(id) / "conv.json"), before);
  // A full array is read by position as kind, team id and label.
  EXPECT_EQ(call(HttpMethod::patch, "/conversations/" + id + "/source", R"(["expertTeam","e1","L"])").text(),
            "null");
  EXPECT_EQ(index_entry(root(), id).at("kind"), "expertTeam");
}

// The list repair, the routes, the runtime and cloud sync rewrite one conv.json and index.json from several
// threads: under the writer lock every writer's change survives.
TEST_F(ConversationSource, SourceAndWorkspaceWritersDoNotLoseEachOthersChanges) {
  const std::string id = create();
  constexpr int kRounds = 40;
  // Both threads work through this one store, taken before they start, so they share whatever lock
  // it holds.
  auto fs_store = store();
  // Each thread changes a field the other never sets. A writer that read conv.json, waited, and
  // then wrote its old copy back would undo the other's latest change.
  std::thread sources([&] {
    for (int i = 0; i < kRounds; ++i)
      ASSERT_TRUE(storage::file_store::set_conversation_source_locked(
          *fs_store, id, storage::file_store::ConversationSource::expert_team("e" + std::to_string(i)), "L"));
  });
  std::thread workspaces([&] {
    for (int i = 0; i < kRounds; ++i)
      ASSERT_TRUE(storage::file_store::set_conversation_workspace_locked(
          *fs_store, id,
          storage::file_store::PersistedAuthorizedWorkspace{"w" + std::to_string(i), "/tmp/w", "W",
                                                            "2025-01-01T00:00:00+00:00"},
          false));
  });
  // Both joins must come before the files are read, since the checks are about the final state.
  sources.join();
  workspaces.join();
  auto meta = conv_json(conv_dir(id));
  // After 40 rounds the last values are e39 and w39. An earlier number in either place would mean
  // that one thread had put back a stale copy.
  EXPECT_EQ(meta.at("source"),
            (json{{"kind", "expertTeam"}, {"expertTeamId", "e" + std::to_string(kRounds - 1)}}));
  EXPECT_EQ(meta.at("authorizedWorkspace").at("id"), "w" + std::to_string(kRounds - 1));
  // The index is rewritten by both writers as well, so its entry must show the team from one
  // thread and the workspace name from the other.
  auto entry = index_entry(root(), id);
  EXPECT_EQ(entry.at("kind"), "expertTeam");
  EXPECT_EQ(entry.at("workspaceName"), "W");
}

// ---- the list's repair ----

class ConversationRepair : public ConversationServerTest {
 protected:
  // A team folder whose config.json names the team.
  void add_team(const std::string& conversation, const std::string& team) {
    // The file goes through the runtime's own serializer, so the repair reads a config in the form
    // the runtime writes.
    runtime::agent::TeamSnapshot snapshot;
    snapshot.team_name = team;
    snapshot.session_id = conversation;
    snapshot.lead.agent_id = "lead";
    snapshot.lead.name = "lead";
    auto text = runtime::agent::serialize_team_config(snapshot);
    ASSERT_TRUE(text);
    write_file(conv_dir(conversation) / "teams" / team / "config.json", *text);
  }
  // The title is set through the route so that conv.json and the index agree on it, as they would
  // for a real conversation.
  std::string titled(const std::string& title) {
    const std::string id = create();
    EXPECT_EQ(call(HttpMethod::patch, "/conversations/" + id, json{{"title", title}}.dump()).status(), 200);
    return id;
  }
};

TEST_F(ConversationRepair, RestoresLostExpertTeamSources) {
  struct Case {
    std::string title;
    std::vector<std::string> teams;
    std::optional<std::string> restored_as;  // expert team id
    std::string label;
  };
  // A source is restored only when everything agrees: a known title prefix with either kind of
  // colon, a label that is not blank once trimmed, and exactly one folder starting with
  // expert-team-. So "Expert team:  Delta" with expert-team-e4 gives the id e4 and the label
  // Delta. Two such folders are ambiguous, while an unrelated one like "plain" does no harm. The
  // prefix is matched with its case, so "expert team:" does not count.
  const std::vector<Case> cases = {
      {"专家团：Alpha", {"expert-team-e1"}, "e1", "Alpha"},
      {"专家团: Beta ", {"expert-team-e2", "plain"}, "e2", "Beta"},
      {"Expert Team:Gamma", {"expert-team-e3"}, "e3", "Gamma"},
      {"Expert team:  Delta", {"expert-team-e4"}, "e4", "Delta"},
      {"专家团：Two", {"expert-team-a", "expert-team-b"}, std::nullopt, ""},
      {"专家团：   ", {"expert-team-e5"}, std::nullopt, ""},
      {"expert team:lower", {"expert-team-e6"}, std::nullopt, ""},
      {"Team: none", {"expert-team-e7"}, std::nullopt, ""},
  };
  std::vector<std::string> ids;
  for (const auto& c : cases) {
    ids.push_back(titled(c.title));
    for (const auto& t : c.teams) add_team(ids.back(), t);
  }
  // Capture starts after the set-up and before the first list request, so the lines counted below
  // come from that request's repair.
  tarvo::testing::ProcessLog log("app_lib::web_api");
  // The repair comes before the answer is made, so this first list already shows the restored
  // sources.
  auto list = get_json("/conversations");
  // Looked up by id, because the list's order is its own and not that of the cases.
  std::map<std::string, json> by_id;
  for (const auto& e : list) by_id[e.at("id")] = e;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].title);
    const auto& entry = by_id.at(ids[i]);
    if (cases[i].restored_as) {
      EXPECT_EQ(entry.at("kind"), "expertTeam");
      EXPECT_EQ(entry.at("sourceLabel"), cases[i].label);
      EXPECT_EQ(get_json("/conversations/" + ids[i] + "/source"),
                (json{{"kind", "expertTeam"}, {"expertTeamId", *cases[i].restored_as}}));
      EXPECT_EQ(log.messages_with("[expert_team_source_repair] restored conversation " + ids[i] +
                                  " as expert team " + *cases[i].restored_as)
                    .size(),
                1u);
    } else {
      // A conversation that fails one of the conditions stays an ordinary user conversation; it is
      // neither guessed at nor reported as an error.
      EXPECT_EQ(entry.at("kind"), "user");
    }
  }
  // Four is the number of cases above with a restored_as value, so adding such a case means
  // changing this text.
  EXPECT_EQ(log.messages_with("[expert_team_source_repair] restored 4 conversation(s)").size(), 1u);
  // Nothing left to do on the next call.
  log.clear();
  (void)get_json("/conversations");
  EXPECT_TRUE(log.messages_with("[expert_team_source_repair] restored").empty());
}

TEST_F(ConversationRepair, TheIdentityPassRunsOncePerActivationAndOnlyWithThePermit) {
  // Both the record and its backup have to go, or the conversation could be read from the backup.
  // What remains is a folder without a record, which the identity pass logs as a failure.
  auto broken_conversation = [&] {
    const std::string id = create();
    fs::remove(conv_dir(id) / "conv.json");
    fs::remove(conv_dir(id) / "conv.json.bak");
    return id;
  };
  tarvo::testing::ProcessLog log("cloud_sync");  // the identity pass is cloud sync's
  // The pass is not visible in the answers, so it is counted by its failure line: with one broken
  // conversation in the account's store, one line means one pass.
  auto passes = [&] {
    return log.messages_with("[cloud-sync] failed to inspect local project identity").size();
  };

  (void)broken_conversation();  // in the data-home store: signed out, no identity pass
  (void)get_json("/conversations");
  EXPECT_EQ(passes(), 0u);

  sign_in();
  const std::string broken = broken_conversation();  // in the user's store
  // Another request holds the permit: this one lists without the pass and does not wait.
  {
    // The permit is held until the end of this block. The request runs meanwhile, so if the route
    // waited for the permit the test would hang here.
    auto permit = conversation_slots(api()).conversation_repair_gate->try_acquire();
    ASSERT_TRUE(permit);
    (void)get_json("/conversations");
    // Skipping the pass must not mark it as done, or the next request would skip it too; the count
    // of one below depends on that.
    EXPECT_EQ(passes(), 0u);
  }
  (void)get_json("/conversations");
  EXPECT_EQ(passes(), 1u);
  EXPECT_EQ(log.messages_with("conversation_id=" + broken).size(), 1u);
  // The pass leaves the generation it ran for. While this equals the storage's current one, later
  // requests skip it, which is why the next list leaves the count at one.
  EXPECT_EQ(conversation_slots(api()).repaired_scope_generation->load(),
            core(api()).user_storage->scope_generation());
  (void)get_json("/conversations");
  EXPECT_EQ(passes(), 1u);

  // Signing out and in again starts a new scope generation, so the stored one no longer matches
  // and the pass runs a second time.
  sign_out();
  sign_in();
  (void)get_json("/conversations");
  EXPECT_EQ(passes(), 2u);
}

TEST_F(ConversationRepair, ARepairFailureNeverChangesTheAnswer) {
  // With the index and its backup both torn there is nothing to fall back on, so the repair and
  // the listing each fail for themselves.
  write_file(root() / "index.json", "{ torn");
  write_file(root() / "index.json.bak", "{ torn too");
  tarvo::testing::ProcessLog log("app_lib::web_api");
  auto r = call(HttpMethod::get, "/conversations");
  EXPECT_EQ(r.status(), 422);
  // The repair's failure goes to the log alone; the 422 is the listing's own failure.
  EXPECT_EQ(log.messages_with("[conversation_repair] repair failed: ").size(), 1u);
  EXPECT_EQ(call(HttpMethod::get, "/conversations/archived").status(), 422);
}

// ---- team view and transcripts ----

class TeamView : public ConversationServerTest {};

TEST_F(TeamView, AnswersTheViewOfTheConversationsTeamFolders) {
  const std::string id = create();
  // A conversation without team folders and an id nobody has made get the same empty view, not an
  // error.
  EXPECT_EQ(get_json("/conversations/" + id + "/team"),
            (json{{"conversationId", id}, {"teams", json::array()}}));
  EXPECT_EQ(get_json("/conversations/nothing-here/team"),
            (json{{"conversationId", "nothing-here"}, {"teams", json::array()}}));
  runtime::agent::TeamSnapshot snapshot;
  snapshot.team_name = "alpha";
  snapshot.session_id = id;
  snapshot.lead.agent_id = "lead";
  snapshot.lead.name = "lead";
  runtime::agent::MemberSnapshot mate;
  mate.agent_id = "a1";
  mate.name = "writer";
  snapshot.teammates.push_back(mate);
  auto text = runtime::agent::serialize_team_config(snapshot);
  ASSERT_TRUE(text);
  write_file(conv_dir(id) / "teams" / "alpha" / "config.json", *text);
  // Only a1 gets a transcript file, so the two members differ in hasTranscript.
  write_file(conv_dir(id) / "teams" / "alpha" / "teammates" / "a1.jsonl", "{}\n");
  auto view = get_json("/conversations/" + id + "/team");
  ASSERT_EQ(view.at("teams").size(), 1u);
  const auto& team = view.at("teams")[0];
  // The team's id joins the conversation and the team name with a hash sign, since a name like
  // alpha may occur in many conversations.
  EXPECT_EQ(team.at("teamId"), id + "#alpha");
  ASSERT_EQ(team.at("members").size(), 2u);
  // The lead comes first and the teammates follow, so index 1 is a1, whose file exists, and index
  // 0 is the lead, who has none.
  EXPECT_EQ(team.at("members")[1].at("hasTranscript"), true);
  EXPECT_EQ(team.at("members")[0].at("hasTranscript"), false);
  EXPECT_EQ(team.at("members")[1].at("isAsync"), false);
}

class RunTranscripts : public ConversationServerTest {};

TEST_F(RunTranscripts, TeammateTranscriptKeepsTheReadableLinesOfTheFirstTeamHoldingIt) {
  const std::string id = create();
  const std::string path = "/conversations/" + id + "/team/teammates/a1/transcript";
  EXPECT_EQ(get_json(path), json::array());  // no teams folder
  // One line for each rule: the blank line and the broken one are skipped, a CRLF ending is
  // accepted, and text after a tab is cut off, so the fourth line gives {"n":1}. The number and
  // the string are kept although they are not objects, which leaves four values.
  write_file(conv_dir(id) / "teams" / "alpha" / "teammates" / "a1.jsonl",
             "\n{\"role\":\"user\"}\r\n{broken\n  {\"n\":1}\tafter the tab\n42\n\"text\"\n");
  write_file(conv_dir(id) / "teams" / "beta" / "teammates" / "a1.jsonl", "{\"team\":\"beta\"}\n");
  // Directory order is not specified, so the test looks up which team comes first and expects that
  // team's lines. The two files are never merged.
  std::string first;
  for (const auto& e : fs::directory_iterator(conv_dir(id) / "teams")) {
    first = e.path().filename().string();
    break;
  }
  const json alpha = json::array({json{{"role", "user"}}, json{{"n", 1}}, 42, "text"});
  const json beta = json::array({json{{"team", "beta"}}});
  EXPECT_EQ(get_json(path), first == "alpha" ? alpha : beta);
  EXPECT_EQ(get_json("/conversations/" + id + "/team/teammates/nobody/transcript"), json::array());
}

TEST_F(RunTranscripts, SubagentTranscriptNeedsASignInAndItsFile) {
  // Subagent transcripts belong to an account and not to a conversation, so without a sign-in
  // there is no folder to look in.
  auto signed_out = call(HttpMethod::get, "/subagent-transcripts/run-1");
  EXPECT_EQ(signed_out.status(), 422);
  EXPECT_EQ(signed_out.text(), R"({"error":"未登录"})");
  sign_in();
  const fs::path folder = core(api()).user_storage->paths()->user_root / "subagent_transcripts";
  write_file(
      folder / "run-1.json",
      R"([{"role":"assistant","content":"hi","tool_name":"Read","tool_call_id":"c1"},{"role":"user","content":"ok"}])");
  // An id with a slash is kept under a name with an underscore, so a/b is read from a_b.json and
  // cannot lead into a subfolder.
  write_file(folder / "a_b.json", R"([{"role":"user","content":"slash"}])");
  // The answer renames tool_name to toolName and leaves tool_call_id out.
  const json run1 = json::array({json{{"role", "assistant"}, {"content", "hi"}, {"toolName", "Read"}},
                                 json{{"role", "user"}, {"content", "ok"}}});
  EXPECT_EQ(get_json("/subagent-transcripts/run-1"), run1);
  EXPECT_EQ(get_json("/subagent-transcripts/subagent%3A%2F%2Frun-1"), run1);
  EXPECT_EQ(get_json("/subagent-transcripts/a%2Fb"),
            json::array({json{{"role", "user"}, {"content", "slash"}}}));
  auto missing = call(HttpMethod::get, "/subagent-transcripts/none");
  EXPECT_EQ(missing.status(), 422);
  EXPECT_EQ(missing.text(), R"({"error":"missing subagent transcript: none"})");
  // The transcript itself is still intact; the damaged invocations file is enough to make the
  // request fail.
  write_file(core(api()).user_storage->paths()->user_root / "agent_invocations.json", "{ not an array");
  EXPECT_EQ(call(HttpMethod::get, "/subagent-transcripts/run-1").status(), 422);
}

// ---- tasks ----

class TaskListRoute : public ConversationServerTest {
 protected:
  static void add_task(const fs::path& folder, runtime::task::TaskRecord record) {
    write_file(folder / (record.id + ".json"), runtime::task::task_record_to_json(record));
  }
  static runtime::task::TaskRecord task(std::string id, std::string subject) {
    runtime::task::TaskRecord r;
    r.id = std::move(id);
    r.subject = std::move(subject);
    r.session_id = "s";
    // Reads r.id because the parameter has been moved from by now and its content can no longer be
    // relied on.
    r.parent_run_id = "run-" + r.id;
    return r;
  }
};

TEST_F(TaskListRoute, MergesTheDataHomeListUnderTheConversationsOwnInIdOrder) {
  // Signing in is what brings the data home's list into the answer; the test after this one shows
  // the same folder left out when signed out.
  sign_in();
  const std::string id = create();
  EXPECT_EQ(get_json("/conversations/" + id + "/tasks"), json::array());
  const fs::path own = conv_dir(id) / "tasks";
  auto ten = task("10", "ten");
  ten.owner_agent_id = "agent-7";
  ten.active_form = "Tenning";
  add_task(own, ten);
  auto two = task("2", "two (conversation)");
  // Task 2 has both owners and shows "me", so an owner that is set wins over the agent's id; task
  // 10 has only the agent's id, which is then shown as its owner.
  two.owner = "me";
  two.owner_agent_id = "agent-ignored";
  add_task(own, two);
  add_task(own, task("abc", "letters"));
  // Only names ending in lower-case .json are read. This file holds broken text on purpose: if it
  // were read, the whole request would fail, as it does for 7.json below.
  write_file(own / "9.JSON", "{ ignored");
  write_file(own / ".highwatermark", "10");
  // The data home's list: its folder is the id with characters outside [A-Za-z0-9_] as "-".
  const fs::path home_list = tarvo_home() / "tasks" / runtime::task::sanitize_task_name(id);
  // The same id as one of the conversation's own tasks, with another subject, to show which of the
  // two wins.
  add_task(home_list, task("2", "two (data home)"));
  add_task(home_list, task("+5", "five"));

  auto tasks = get_json("/conversations/" + id + "/tasks");
  std::vector<std::string> order;
  for (const auto& t : tasks) order.push_back(t.at("taskId"));
  // Ids are ordered as numbers, with +5 read as 5, and those that are not numbers come last.
  // Ordered as text, 10 would have come before 2.
  EXPECT_EQ(order, (std::vector<std::string>{"2", "+5", "10", "abc"}));
  // The exact comparison shows that the conversation's own task 2 replaced the data home's, and
  // that members without a value are absent and not null.
  EXPECT_EQ(tasks[0], (json{{"taskId", "2"},
                            {"sessionId", "s"},
                            {"runId", "run-2"},
                            {"subject", "two (conversation)"},
                            {"status", "pending"},
                            {"owner", "me"}}));
  EXPECT_EQ(tasks[2].at("owner"), "agent-7");
  EXPECT_EQ(tasks[2].at("activeForm"), "Tenning");
  EXPECT_FALSE(tasks[3].contains("owner"));
  EXPECT_FALSE(tasks[3].contains("activeForm"));

  // One unreadable task file fails the whole list, even from the data home's folder; the teammate
  // transcripts, by contrast, skip lines they cannot read.
  write_file(home_list / "7.json", "{ broken");
  EXPECT_EQ(call(HttpMethod::get, "/conversations/" + id + "/tasks").status(), 422);
}

TEST_F(TaskListRoute, SignedOutReadsOnlyTheConversationsOwnFolder) {
  const std::string id = create();
  runtime::task::TaskRecord r;
  r.id = "1";
  r.subject = "home";
  // A generated id has only hex digits and dashes, which sanitising leaves as they are, so the id
  // can serve as the folder name here.
  write_file(tarvo_home() / "tasks" / id / "1.json", runtime::task::task_record_to_json(r));
  EXPECT_EQ(get_json("/conversations/" + id + "/tasks"), json::array());
}

// A page's workspace read that meets its account's sign-out and sign-in again hears of the account change,
// never of a damaged record; with the account back, the same read finds the conversation's folder.
TEST_F(ConversationRoutes, WorkspaceReadAcrossTheSameAccountsSignInAgainIsNeverADamagedRecord) {
  sign_in();
  const std::string mine = create();
  const fs::path default_folder = tarvo_home() / "defaultFolder";
  // Repeated so that whatever one sign-out and sign-in leaves behind meets the next, and the
  // answers must stay the same.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    sign_out();
    auto away = list_conversation_storage_roots(api(), mine);
    ASSERT_FALSE(away);
    // Signed out, the account's conversation cannot be found in the store now in use. The 409
    // tells the page that the account changed, where a 422 would read as a missing or damaged
    // conversation.
    EXPECT_EQ(away.error().status, 409) << away.error().message;
    sign_in();
    auto back = list_conversation_storage_roots(api(), mine);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(back->root_path, default_folder);
  }
  // A conversation nobody holds is still told as missing.
  auto nowhere = list_conversation_storage_roots(api(), "00000000-0000-4000-8000-000000000000");
  ASSERT_FALSE(nowhere);
  // Asked while signed in, so there is no account change to blame, and the answer is the ordinary
  // 422.
  EXPECT_EQ(nowhere.error().status, 422);
}

}  // namespace
}  // namespace tarvo::web_api::test
