// The host's history and look-up operations on a real data home: history loading with the last sidecar
// record, the transcript path and replay anchor, work folder and persona look-ups, the environment section
// with its managed runtime, and the memories.
#include <fstream>

#include <gtest/gtest.h>

#include "common/async/block_on.h"
#include "common/async/task.h"
#include "runtime/chat/context_builder.h"
#include "runtime/chat/history.h"
#include "runtime/chat/preprocess_records.h"
#include "server/turn_host/conversation_lookups.h"
#include "server/turn_host/host_environment.h"
#include "server/turn_host/host_world.h"
#include "storage/file_store/compact_boundary.h"
#include "storage/file_store/conversation_meta_reader.h"
#include "storage/file_store/conversation_records.h"
#include "storage/file_store/file_store.h"
#include "storage/file_store/messages.h"
#include "support/log_capture.h"
#include "support/test_home.h"

namespace tarvo::host_history_tests {
namespace {

using namespace tarvo::server;
namespace fs = std::filesystem;
namespace fss = storage::file_store;

// store_ and the host world both work on the same data home: tests write messages and folders
// through store_ or straight to disk, then ask the host or the free functions what they see. The
// world is built on first use, so a test can prepare the host's inputs beforehand.
class HostHistory : public tarvo::testing::FreshHomeTest {
 protected:
  void SetUp() override {
    auto s = fss::FileStore::open(tarvo_home());
    ASSERT_TRUE(s) << s.error().full_text();
    store_ = *s;
    reader_ = std::make_shared<fss::ScopedConversationMetaReader>(store_);
  }
  // Only the first call in a test can configure the host. Later calls return the existing world
  // and ignore their argument.
  host_test::HostWorld& world(const std::function<void(turn_host::ChatRuntimeInputs&)>& configure = {}) {
    if (!world_) world_ = std::make_unique<host_test::HostWorld>(tarvo_home(), configure);
    return *world_;
  }
  void append(const std::string& conv, const std::string& id, const std::string& role,
              const std::string& text) {
    fss::StoredMessage m;
    m.id = id;
    m.conversation_id = conv;
    m.role = role;
    m.content = nlohmann::json{{"text", text}};
    // The counter follows a fixed zero, so the first message gets 00:00:01 and the time stays well
    // formed for the first nine messages of a test.
    m.created_at = "2026-01-01T00:00:0" + std::to_string(++clock_) + "Z";
    m.schema_version = 2;
    ASSERT_TRUE(store_->append_message(m));
  }
  // Equal arguments give equal records, so a test can build the expected record again instead of
  // keeping the one it stored.
  static fss::CompactBoundaryRecord boundary(const std::string& conv, const std::string& id,
                                             const std::string& summary) {
    fss::CompactBoundaryRecord r;
    r.id = id;
    r.conversation_id = conv;
    r.created_at = "2026-01-01T00:00:00Z";
    r.summary_text = summary;
    return r;
  }
  std::shared_ptr<fss::FileStore> store_;
  std::shared_ptr<fss::ScopedConversationMetaReader> reader_;
  std::unique_ptr<host_test::HostWorld> world_;
  tarvo::testing::ProcessLog log_;
  int clock_ = 0;
};

// The look-up answers from the conversation's metadata alone. The project folder does not exist,
// yet its path is returned. A conversation without a workspace, an unknown one and a null reader
// all give nothing, and asking about the unknown one must not create its folder.
TEST_F(HostHistory, WorkFolderOnlyWhenAuthorized) {
  ASSERT_TRUE(store_->ensure_conversation("with", "t"));
  ASSERT_TRUE(store_->ensure_conversation("without", "t"));
  fss::AuthorizedWorkspace ws;
  ws.id = "w1";
  ws.root_path = (root() / "project").string();
  ws.display_name = "project";
  ws.authorized_at = "2026-01-01T00:00:00Z";
  ASSERT_TRUE(reader_->set_workspace("with", ws));

  auto found = turn_host::ensure_default_folder(reader_.get(), "with");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (turn_host::WorkFolder{"authorized", root() / "project", "project"}));
  EXPECT_FALSE(turn_host::ensure_default_folder(reader_.get(), "without"));
  EXPECT_FALSE(turn_host::ensure_default_folder(reader_.get(), "missing"));
  EXPECT_FALSE(turn_host::ensure_default_folder(nullptr, "with"));
  EXPECT_FALSE(fs::exists(turn_host::conversation_folder(store_->root(), "missing")));
  EXPECT_FALSE(fs::exists(root() / "project")) << "nothing is created";
}

TEST_F(HostHistory, ConversationFolderAndTranscriptPath) {
  auto folder = turn_host::conversation_folder(store_->root(), "nope");
  EXPECT_EQ(folder, tarvo_home() / "conversations" / "nope");
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(turn_host::transcript_path_for_folder(folder), (folder / "messages.jsonl").string());
  // A relative folder is made absolute against the current directory, so the transcript path can
  // be used from elsewhere.
  EXPECT_EQ(turn_host::transcript_path_for_folder("rel/c1"), (fs::current_path() / "rel/c1/messages.jsonl").string());
}

// Goes through the states of the index in turn: absent, unparsable, without an active persona, and
// with one. The first two are errors, while a missing "active" is a success with an empty value;
// the first id in "order" is not taken instead.
TEST_F(HostHistory, ActivePersonaId) {
  auto missing = turn_host::active_persona_id(root() / "no-store");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("Failed to read persona index"), std::string::npos)
      << missing.error().message();
  fs::create_directories(tarvo_home() / "personas");
  // Each stream is a temporary that closes at the end of its statement, so the text is on disk
  // before the next read. Opening it again truncates what was there.
  std::ofstream(tarvo_home() / "personas" / "index.json") << "{not json";
  auto bad = turn_host::active_persona_id(tarvo_home());
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("Failed to parse persona index"), std::string::npos)
      << bad.error().message();
  std::ofstream(tarvo_home() / "personas" / "index.json") << R"({"order":["a","b"]})";
  auto none = turn_host::active_persona_id(tarvo_home());
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(*none);
  std::ofstream(tarvo_home() / "personas" / "index.json") << R"({"order":["a","b"],"active":"b"})";
  auto active = turn_host::active_persona_id(tarvo_home());
  ASSERT_TRUE(active) << active.error().message();
  EXPECT_EQ(*active, "b");
}

// The folder is the one directly below the first "versions" part: .../versions/3.12.4/bin/python3
// gives .../versions/3.12.4, and with two such parts /versions/a wins over the later b. When no
// "versions" is followed by another part, the parent folder is used, and a bare "python" without a
// parent stays as it is.
TEST_F(HostHistory, ManagedRuntimeFolderFromThePythonPath) {
  const std::pair<fs::path, fs::path> cases[] = {
      {"/d/runtimes/python/versions/3.12.4/python", "/d/runtimes/python/versions/3.12.4"},
      {"/d/runtimes/python/versions/3.12.4/bin/python3", "/d/runtimes/python/versions/3.12.4"},
      {"/d/runtime/bin/python", "/d/runtime/bin"},
      {"/d/python/versions", "/d/python"},
      {"/versions/a/versions/b/python", "/versions/a"},
      {"python", "python"},
  };
  for (const auto& [python, folder] : cases) {
    SCOPED_TRACE(python.string());
    EXPECT_EQ(turn_host::managed_runtime_current_folder(python), folder);
  }
}

TEST_F(HostHistory, SharedMemoryAnsweredAsStoredOrEmpty) {
  EXPECT_EQ(turn_host::load_shared_memory(tarvo_home()), "");
  fs::create_directories(tarvo_home() / "shared" / "cognitive");
  const std::string text = "  remember:\r\n tea \n";
  // Binary mode keeps the carriage return and the newlines exactly as written, so the comparison
  // can show that nothing is trimmed or converted.
  std::ofstream(tarvo_home() / "shared" / "cognitive" / "mem.md", std::ios::binary) << text;
  EXPECT_EQ(turn_host::load_shared_memory(tarvo_home()), text);
  EXPECT_EQ(world().host->load_shared_memory(), text) << "signed out: the default store's file";
  // A folder in the file's place cannot be read as text. The answer is then empty, the same as for
  // a missing file.
  fs::create_directories(root() / "other" / "shared" / "cognitive" /
                         "mem.md");  // a folder where the file goes
  EXPECT_EQ(turn_host::load_shared_memory(root() / "other"), "");
}

TEST_F(HostHistory, LoadHistoryRebuildsFromTheLastSidecarRecord) {
  auto& w = world();
  append("c1", "m1", "user", "first question");
  append("c1", "m2", "assistant", "first answer");
  append("c1", "m3", "user", "second question");
  // The expected histories are built from this one read. c1 gets no further messages, so it serves
  // both comparisons.
  auto messages = fss::load_conversation_messages(tarvo_home(), "c1");
  ASSERT_TRUE(messages) << messages.error().message();

  auto plain = w.run(w.host->load_history("c1"));
  ASSERT_TRUE(plain) << plain.error().display();
  // The expectation comes from the same builder, so the check is about what the host feeds it:
  // these messages, and no boundary when the sidecar file is missing.
  EXPECT_EQ(*plain, runtime::chat::build_history_messages(*messages, std::nullopt, true))
      << "no sidecar file";
  EXPECT_EQ(log_.messages_with("[load_history] conv=c1 loaded " + std::to_string(plain->size()) +
                               " messages via history")
                .size(),
            1u);

  // All three records have the same created_at, so time cannot tell them apart. The expected b3 is
  // the one written last.
  for (const char* id : {"b1", "b2", "b3"})
    ASSERT_TRUE(w.host->persist_compact_boundary(boundary("c1", id, std::string("summary ") + id)));
  auto history = w.run(w.host->load_history("c1"));
  ASSERT_TRUE(history) << history.error().display();
  EXPECT_EQ(*history,
            runtime::chat::build_history_messages(*messages, boundary("c1", "b3", "summary b3"), true));
  // Without this check the comparison above could pass even if the builder ignored the boundary.
  EXPECT_NE(*history, *plain) << "the sidecar record changes the rebuilt history";

  // Opening a folder as the log fails, and the error has to surface with its prefix instead of
  // passing for an empty history.
  fs::create_directories(tarvo_home() / "conversations" / "c2" /
                         "messages.jsonl");  // a folder where the file goes
  auto broken = w.run(w.host->load_history("c2"));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().display().rfind("Persistence error: load_history failed: ", 0), 0u)
      << broken.error().display();

  // c3 has a readable log, so this failure can only come from the sidecar. A missing sidecar is
  // fine, as c1 showed; one that exists but cannot be read is an error.
  append("c3", "m1", "user", "q");
  fs::create_directories(tarvo_home() / "conversations" / "c3" / "compact_boundaries.jsonl");
  auto no_boundaries = w.run(w.host->load_history("c3"));
  ASSERT_FALSE(no_boundaries);
  EXPECT_EQ(no_boundaries.error().display().rfind("Persistence error: load boundaries failed: ", 0), 0u)
      << no_boundaries.error().display();
}

TEST_F(HostHistory, ReplayAnchorSkipsSummariesAndIsMarkedCapturedEvenWhenEmpty) {
  struct Case {
    const char* name;
    std::vector<nlohmann::json> messages;
    std::optional<std::string> anchor;
  };
  // The anchor is the id of the last message that is no summary and has a usable id. In the second
  // case "s" is a summary, so "a" is taken. In the third the last message has an empty id, so the
  // search goes back to the one before, whose msgId "m" stands in for the missing id.
  const Case cases[] = {
      {"empty list", {}, std::nullopt},
      {"summary last", {{{"id", "a"}, {"role", "user"}}, {{"id", "s"}, {"isCompactSummary", true}}}, "a"},
      {"msgId when there is no id", {{{"msgId", "m"}}, {{"id", ""}}}, "m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::chat::PreprocessState state;
    turn_host::capture_replay_anchor(state, c.messages);
    // The flag is set even when no anchor was found, which tells "looked and found none" apart
    // from "not looked yet".
    EXPECT_TRUE(state.replay_anchor_captured);
    EXPECT_EQ(state.persisted_replay_anchor, c.anchor);
  }
}

TEST_F(HostHistory, EnvironmentSectionWithManagedRuntimeAndConnectedFolder) {
  const fs::path python = root() / "runtimes" / "python" / "versions" / "3.12.4" / "bin" / "python3";
  int resolver_calls = 0;
  bool resolver_fails = false;
  // The resolver reads resolver_fails by reference, so the test can switch it to failing later
  // without building a new host.
  auto& w = world([&](turn_host::ChatRuntimeInputs& in) {
    in.managed_runtime = [&]() -> Result<turn_host::ManagedRuntimeProgramPaths> {
      ++resolver_calls;
      if (resolver_fails) return fail("no current install");
      return turn_host::ManagedRuntimeProgramPaths{python,         root() / "node", root() / "npm",
                                        root() / "npx", root() / "uv",   root() / "uvx"};
    };
  });
  // The setting is the string "true" and not a JSON boolean, and it still has to enable the
  // runtime.
  tarvo::testing::write_text_file(tarvo_home() / "config.json", R"({"managedRuntimeEnabled":"true"})");
  const fs::path project = root() / "project";
  w.authorize("c1", project);

  runtime::chat::RuntimeEnvironmentInput expected;
  // The working folder is the workspace root even for c1. Its authorized project appears only as
  // the connected folder, which is the one difference between the two expected inputs.
  expected.working_folder = w.host->workspace_root_path().string();
  expected.managed_runtime_enabled = true;
  expected.managed_runtime =
      runtime::chat::ManagedRuntimePaths{root() / "runtimes" / "python" / "versions" / "3.12.4",
                                         python,
                                         root() / "node",
                                         root() / "npm",
                                         root() / "npx",
                                         root() / "uv",
                                         root() / "uvx"};
  auto with_folder = expected;
  with_folder.connected_folder = std::make_pair(std::string("project"), project.string());

  EXPECT_EQ(w.run(w.host->get_env_info("c1")), runtime::chat::render_runtime_environment_info(with_folder));
  EXPECT_EQ(w.run(w.host->get_env_info("other")), runtime::chat::render_runtime_environment_info(expected));
  EXPECT_EQ(log_.messages_with("[get_env_info] conv=c1 workspace=" + expected.working_folder +
                               " authorized=true env_info_len=")
                .size(),
            1u);

  resolver_fails = true;
  // When the resolver fails, the section is still produced: the runtime stays marked as enabled,
  // only its paths are missing, and the reason goes to the log.
  auto without = expected;
  without.managed_runtime.reset();
  EXPECT_EQ(w.run(w.host->get_env_info("other")), runtime::chat::render_runtime_environment_info(without));
  EXPECT_EQ(log_.messages_with("[get_env_info] managed runtime unavailable: no current install").size(), 1u);
  // Three sections were asked for and the resolver ran three times, so its answer is not kept
  // between calls. That is how the failure switched on above could take effect.
  EXPECT_EQ(resolver_calls, 3);
  EXPECT_FALSE(fs::exists(project)) << "the look-ups create no folder";
}

TEST_F(HostHistory, AttachmentNoticeAgentsMdAndProjectMemory) {
  auto& w = world();
  const std::vector<nlohmann::json> none;
  auto plain = w.run(w.host->build_attachment_notice("c1", "hello", none));
  ASSERT_TRUE(plain);
  // An empty attachment list still yields a notice from the message text, so the expected value
  // comes from the runtime function with no entries.
  EXPECT_EQ(*plain, runtime::chat::attachment_authorization_notice("hello", {}));
  const std::vector<nlohmann::json> files = {{{"name", "a.txt"}, {"path", "/tmp/a.txt"}, {"type", "file"}}};
  auto notice = w.run(w.host->build_attachment_notice("c1", "hello", files));
  ASSERT_TRUE(notice);
  EXPECT_EQ(*notice, runtime::chat::attachment_authorization_notice(
                         "hello", {runtime::chat::attachment_entry_of(files[0])}));

  // Both calls give an empty list, but only the first, without a folder, logs the reason for
  // skipping.
  EXPECT_TRUE(w.run(w.host->load_agents_md(std::nullopt)).empty());
  EXPECT_EQ(log_.messages_with("agents_md skipped reason=no-authorized-workspace").size(), 1u);
  EXPECT_TRUE(w.run(w.host->load_agents_md(root())).empty()) << "no AGENTS.md in the folder";
  // The default loader reads the folder's AGENTS.md and sees a rewrite of it.
  const fs::path with_md = root() / "with-md";
  fs::create_directories(with_md);
  tarvo::testing::write_text_file(with_md / "AGENTS.md", "be brief");
  auto md = w.run(w.host->load_agents_md(with_md));
  ASSERT_EQ(md.size(), 1u);
  EXPECT_EQ(md[0].path, (with_md / "AGENTS.md").string());
  EXPECT_EQ(md[0].text, "be brief");
  tarvo::testing::write_text_file(with_md / "AGENTS.md", "be very brief");
  md = w.run(w.host->load_agents_md(with_md));
  ASSERT_EQ(md.size(), 1u);
  EXPECT_EQ(md[0].text, "be very brief");

  const fs::path project = root() / "project";
  fs::create_directories(project);
  // A project without stored memories loads successfully with no entries.
  auto loaded = w.host->load_project_memories(project, "anything");
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_TRUE(loaded->entries.empty());
  // A file where the other project's memory folder goes makes the loader fail.
  const fs::path other = root() / "other-project";
  fs::create_directories(other);
  // The path is built with the runtime's own key function, so the blocking file lies exactly where
  // the loader looks for this project, and the memories of other projects are not touched.
  tarvo::testing::write_text_file(
      tarvo_home() / "project_memories" / runtime::memory::project_memory_key(other), "not a folder");
  auto failed = w.host->load_project_memories(other, "anything");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display().rfind("Persistence error: Failed to load project memory: ", 0), 0u)
      << failed.error().display();
}

TEST_F(HostHistory, BoundAgentsMdLoaderGetsTheWorkFolder) {
  std::vector<std::optional<fs::path>> seen;
  // The captures of a coroutine lambda live in the lambda object and not in the coroutine's frame.
  // The loader must therefore stay alive until the task has finished, and so must seen, which it
  // writes to by reference.
  auto& w = world([&](turn_host::ChatRuntimeInputs& in) {
    in.agents_md_loader = [&](std::optional<fs::path> folder) -> async::Task<std::vector<turn_host::AgentsMdEntry>> {
      seen.push_back(folder);
      co_return std::vector<turn_host::AgentsMdEntry>{{"/w/AGENTS.md", "be brief"}};
    };
  });
  // /w need not exist, because the bound loader answers in place of the default one. It has to
  // receive the folder unchanged and exactly once, and its entries come back as given.
  auto entries = w.run(w.host->load_agents_md(fs::path("/w")));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].text, "be brief");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], fs::path("/w"));
}

}  // namespace
}  // namespace tarvo::host_history_tests
