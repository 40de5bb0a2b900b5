// One conversation continued on both devices between two syncs, settled as a conflict by the second device
// to sync (the cloud's version under the conversation's id, its own in a 「（保留副本）」 copy): every turn sent
// afterwards on either device is stored, answered and synced; the files the user attaches stay recorded,
// keep their local paths and outlive a restart's clean-up.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>
#include <tuple>

#include "runtime/agenda/agenda_store.h"
#include "storage/file_store/file_index.h"
#include "storage/file_store/file_store.h"
#include "support/wait.h"
#include "tarvo_build_paths.h"
#include "web_api/cloud/two_device_sync.h"

namespace tarvo::web_api::test {
namespace {
using namespace device_routes;

using namespace std::chrono_literals;

class ConversationConflict : public TwoDeviceSync {
 protected:
  void SetUp() override {
    TwoDeviceSync::SetUp();
    if (HasFatalFailure()) return;
    // The model echoes each turn's word, so an answer shows which turn it belongs to.
    cloud_.set_gateway_echo(tarvo::test::GatewayEcho{"turn[AB][0-9]+"});
  }

  // Runs need a ready managed-runtime tree, one per device beside its home.
  std::vector<std::pair<std::string, std::string>> device_env(const tarvo::testing::TempDir& home) override {
    const fs::path xdg = home.path() / "xdg";
    if (!fs::exists(xdg / "vostrand-runtimes")) {
      const std::string command = std::string(TARVO_SOURCE_DIR) + "/tests/support/make_runtime_tree.sh '" +
                                  (xdg / "vostrand-runtimes").string() + "' t1 >/dev/null";
      EXPECT_EQ(std::system(command.c_str()), 0) << "managed-runtime tree not laid";
    }
    return {{"XDG_DATA_HOME", xdg.string()}};
  }

  // The page's upload of one file in one piece; the path the server answers.
  static fs::path upload(WebApiProgram& p, const std::string& name, const std::string& bytes) {
    static int count = 0;
    char id[33];
    std::snprintf(id, sizeof id, "%032x", ++count);
    auto request = net::HttpRequest::post(p.url("/api/file?upload=" + std::string(id) + "&name=" + name +
                                                "&offset=0&last=1"));
    request.bytes(bytes, "application/octet-stream");
    auto answer = p.send(std::move(request));
    EXPECT_EQ(answer.status(), 200) << answer.text();
    return fs::path(json_of(answer).value("path", ""));
  }
  static json attachment(const fs::path& path) {
    return json{{"id", "att-" + path.filename().string()},
                {"fileName", path.filename().string()},
                {"filePath", path.string()},
                {"kind", "file"},
                {"fileSize", fs::file_size(path)},
                {"fileType", "txt"},
                {"mimeType", "text/plain"}};
  }

  // One turn sent as the page sends it, waited for until no run is active.
  static void turn(WebApiProgram& p, const std::string& conversation, const std::string& word,
                   const json& attachments = json::array()) {
    json body{{"content", "请回答 " + word}};
    if (!attachments.empty()) body["attachments"] = attachments;
    auto posted = send(p, "POST", "/api/v1/conversations/" + conversation + "/runs", body.dump());
    ASSERT_EQ(posted.status(), 200) << posted.text();
    ASSERT_TRUE(tarvo::test::wait_until(
        [&] { return json_of(send(p, "GET", "/api/v1/runs/active")) == json::array(); }, 60s))
        << "the run of " << word << " never ended";
  }
  static json messages(WebApiProgram& p, const std::string& conversation) {
    auto listed = send(p, "GET", "/api/v1/conversations/" + conversation + "/messages");
    EXPECT_EQ(listed.status(), 200) << listed.text();
    return json_of(listed);
  }
  // The user message that asks for `word`, and whether an answer echoing it follows.
  static json user_message(const json& listed, const std::string& word) {
    for (const auto& m : listed)
      if (m.value("role", "") == "user" && m["content"].dump().find(word) != std::string::npos) return m;
    return nullptr;
  }
  static bool answered(const json& listed, const std::string& word) {
    for (const auto& m : listed)
      if (m.value("role", "") == "assistant" && m["content"].dump().find("echo " + word) != std::string::npos)
        return true;
    return false;
  }
  // The conversations as listed: the id of the one titled `title`, or of the one whose title holds `part`.
  static std::string conversation_titled(WebApiProgram& p, const std::string& part) {
    for (const auto& c : json_of(send(p, "GET", "/api/v1/conversations")))
      if (c.value("title", "").find(part) != std::string::npos) return c.value("id", "");
    return "";
  }
  fs::path conversation_dir(const tarvo::testing::TempDir& data, const std::string& id) const {
    return user_root(data) / "conversations" / id;
  }
  std::vector<storage::file_store::FileEntry> uploads_of(const tarvo::testing::TempDir& data,
                                                         const std::string& id) const {
    auto entries = storage::file_store::FileStore::load_file_entries(user_root(data), id);
    EXPECT_TRUE(entries) << id;
    std::vector<storage::file_store::FileEntry> out;
    if (entries)
      for (auto& e : *entries)
        if (e.source == "upload") out.push_back(std::move(e));
    return out;
  }

  // Both devices hold the conversation with A's first turn; then each sends one more turn (A's with
  // `a_attachments`), B syncs first, and A's cycle settles the clash. Answers the conversation's id.
  std::string continue_on_both_then_clash(const json& a_attachments = json::array()) {
    auto created = send(*a_, "POST", "/api/v1/conversations", "{}");
    EXPECT_EQ(created.status(), 200) << created.text();
    const std::string id = json_of(created).value("id", "");
    EXPECT_EQ(send(*a_, "PATCH", "/api/v1/conversations/" + id, R"({"title":"周报"})").status(), 200);
    turn(*a_, id, "turnA0");
    sync(*a_);
    EXPECT_EQ(sync(*b_)["downloadedItemCount"], 1);
    EXPECT_TRUE(answered(messages(*b_, id), "turnA0"));
    turn(*a_, id, "turnA1", a_attachments);
    turn(*b_, id, "turnB1");
    sync(*b_);
    const json clash = sync(*a_);
    EXPECT_GE(clash.value("conflictItemCount", 0), 1) << clash.dump();
    // B's version under the id, A's in its copy.
    const json here = messages(*a_, id);
    EXPECT_TRUE(answered(here, "turnB1")) << here.dump();
    EXPECT_FALSE(user_message(here, "turnA1").is_object()) << here.dump();
    return id;
  }

  // Stops A and starts it on the same home with its uploads dated an hour back (a session that ended a
  // while ago), then waits until the start's clean-up took an orphan put there for it.
  void restart_a() {
    ASSERT_TRUE(a_->interrupt());
    a_.reset();
    const fs::path uploads = data_a_.path() / "uploads";
    const fs::path orphan = uploads / "orphan" / "nobody.txt";
    tarvo::testing::write_text_file(orphan, "no message names me\n");
    std::error_code ec;
    const auto then = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (auto it = fs::recursive_directory_iterator(uploads, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (it->is_regular_file()) fs::last_write_time(it->path(), then);
    a_ = start(home_a_, data_a_);
    ASSERT_TRUE(tarvo::test::wait_until([&] { return !fs::exists(orphan); }, 60s))
        << "the start's clean-up never ran";
  }
};

using SyncConflictConversationGoesOn = ConversationConflict;

TEST_F(SyncConflictConversationGoesOn, EveryTurnOnEitherDeviceIsStoredAnsweredAndSynced) {
  const std::string id = continue_on_both_then_clash();
  const std::string copy = conversation_titled(*a_, "（保留副本）");
  ASSERT_FALSE(copy.empty());
  ASSERT_NE(copy, id);
  EXPECT_TRUE(answered(messages(*a_, copy), "turnA1"));

  struct Round {
    WebApiProgram* from;
    WebApiProgram* to;
    std::string word;
  };
  const std::vector<Round> rounds{{a_.get(), b_.get(), "turnA2"}, {b_.get(), a_.get(), "turnB2"},
                                  {a_.get(), b_.get(), "turnA3"}, {a_.get(), b_.get(), "turnA4"},
                                  {b_.get(), a_.get(), "turnB3"}, {a_.get(), b_.get(), "turnA5"}};
  for (const auto& r : rounds) {
    SCOPED_TRACE(r.word);
    turn(*r.from, id, r.word);
    const json sent = messages(*r.from, id);
    ASSERT_TRUE(user_message(sent, r.word).is_object()) << sent.dump();
    EXPECT_TRUE(answered(sent, r.word)) << sent.dump();
    const json up = sync(*r.from);
    EXPECT_EQ(up.value("uploadedItemCount", 0), 1) << up.dump();
    // (B's first cycle after the clash also takes A's copy in.)
    const json down = sync(*r.to);
    EXPECT_GE(down.value("downloadedItemCount", 0), 1) << down.dump();
    const json there = messages(*r.to, id);
    EXPECT_TRUE(user_message(there, r.word).is_object()) << there.dump();
    EXPECT_TRUE(answered(there, r.word)) << there.dump();
  }
  EXPECT_EQ(a_->log_text().find("conversation deleted"), std::string::npos);

  // Nothing of it needed a restart, and a restart loses none of it.
  restart_a();
  const json kept = messages(*a_, id);
  for (const auto& r : rounds) EXPECT_TRUE(answered(kept, r.word)) << r.word;
  for (auto* program : {a_.get(), b_.get()}) EXPECT_EQ(moved(sync(*program)), 0u);
}

TEST_F(SyncConflictConversationGoesOn, ATurnQueuedBehindARunningOneIsKeptToo) {
  const std::string id = continue_on_both_then_clash();
  // A slow answer holds the first turn while the second is sent: the second waits in the queue.
  cloud_.set_gateway_echo(tarvo::test::GatewayEcho{"turn[AB][0-9]+", "echo-end", 6, 200ms, 200ms});
  auto first = send(*a_, "POST", "/api/v1/conversations/" + id + "/runs", R"({"content":"请回答 turnA6"})");
  ASSERT_EQ(first.status(), 200) << first.text();
  auto second = send(*a_, "POST", "/api/v1/conversations/" + id + "/runs", R"({"content":"请回答 turnA7"})");
  ASSERT_TRUE(second.status() == 200 || second.status() == 202) << second.status() << " " << second.text();
  ASSERT_TRUE(tarvo::test::wait_until(
      [&] {
        const json listed = messages(*a_, id);
        return answered(listed, "turnA6") && answered(listed, "turnA7");
      },
      90s))
      << messages(*a_, id).dump();
  ASSERT_TRUE(tarvo::test::wait_until(
      [&] { return json_of(send(*a_, "GET", "/api/v1/runs/active")) == json::array(); }, 60s));
  sync(*a_);
  sync(*b_);
  const json there = messages(*b_, id);
  EXPECT_TRUE(answered(there, "turnA6")) << there.dump();
  EXPECT_TRUE(answered(there, "turnA7")) << there.dump();
}

// Every kind of item that the sync deletes here and installs again under the same id (its conflict road),
// or that the user deleted here while the other device edited it (the edit comes back): the next edit here
// goes through and reaches the other device, without a restart.
TEST_F(SyncConflictConversationGoesOn, EveryKindInstalledAgainTakesTheNextEditAtOnce) {
  namespace agenda = runtime::agenda;
  auto agenda_of = [&](const tarvo::testing::TempDir& data) { return agenda::agenda_store_at(user_root(data)); };
  auto data_of = [&](WebApiProgram& p) -> const tarvo::testing::TempDir& {
    return &p == a_.get() ? data_a_ : data_b_;
  };
  struct Kind {
    const char* name;
    std::function<std::string(WebApiProgram&, const std::string&)> create;  // on a device; the item's id
    std::function<void(WebApiProgram&, const std::string&, const std::string&)> edit;
    std::function<void(WebApiProgram&, const std::string&)> remove;
    std::function<bool(WebApiProgram&, const std::string&, const std::string&)> holds;
  };
  const std::vector<Kind> kinds{
      {"conversation",
       [&](WebApiProgram& p, const std::string& word) {
         const std::string id = json_of(send(p, "POST", "/api/v1/conversations", "{}")).value("id", "");
         turn(p, id, word);
         return id;
       },
       [&](WebApiProgram& p, const std::string& id, const std::string& word) { turn(p, id, word); },
       [&](WebApiProgram& p, const std::string& id) {
         EXPECT_EQ(send(p, "DELETE", "/api/v1/conversations/" + id).status(), 200);
       },
       [&](WebApiProgram& p, const std::string& id, const std::string& word) {
         return answered(messages(p, id), word);
       }},
      {"employee",
       [&](WebApiProgram& p, const std::string& word) {
         return json_of(send(p, "POST", "/api/v1/employees",
                             json{{"name", word}, {"role", "撰稿"}, {"description", "写周报"}, {"avatar", "a.png"}}
                                 .dump()))
             .value("id", "");
       },
       [&](WebApiProgram& p, const std::string& id, const std::string& word) {
         EXPECT_EQ(send(p, "PATCH", "/api/v1/employees/" + id, json{{"name", word}}.dump()).status(), 200);
       },
       [&](WebApiProgram& p, const std::string& id) {
         EXPECT_EQ(send(p, "DELETE", "/api/v1/employees/" + id).status(), 200);
       },
       [&](WebApiProgram& p, const std::string& id, const std::string& word) {
         return json_of(send(p, "GET", "/api/v1/employees/" + id)).value("name", "") == word;
       }},
      {"memory",
       [&](WebApiProgram& p, const std::string& word) {
         tarvo::testing::write_text_file(notes(data_of(p), "kinds.md"), word + "\n");
         return std::string("kinds.md");
       },
       [&](WebApiProgram& p, const std::string& name, const std::string& word) {
         tarvo::testing::write_text_file(notes(data_of(p), name), word + "\n");
       },
       [&](WebApiProgram& p, const std::string& name) { fs::remove(notes(data_of(p), name)); },
       [&](WebApiProgram& p, const std::string& name, const std::string& word) {
         return tarvo::testing::read_text_file(notes(data_of(p), name)) == word + "\n";
       }},
      {"skill",
       [&](WebApiProgram& p, const std::string& word) {
         tarvo::testing::write_text_file(user_root(data_of(p)) / "skills" / "kinds" / "SKILL.md",
                                         "---\nname: kinds\ndescription: 试验\n---\n" + word + "\n");
         return std::string("kinds");
       },
       [&](WebApiProgram& p, const std::string& name, const std::string& word) {
         tarvo::testing::write_text_file(user_root(data_of(p)) / "skills" / name / "SKILL.md",
                                         "---\nname: kinds\ndescription: 试验\n---\n" + word + "\n");
       },
       [&](WebApiProgram& p, const std::string& name) { fs::remove_all(user_root(data_of(p)) / "skills" / name); },
       [&](WebApiProgram& p, const std::string& name, const std::string& word) {
         return tarvo::testing::read_text_file(user_root(data_of(p)) / "skills" / name / "SKILL.md").find(word) !=
                std::string::npos;
       }},
      {"schedule",
       [&](WebApiProgram& p, const std::string& word) {
         agenda::AgendaItem item;
         item.id = "agenda-kinds";
         item.title = word;
         item.prompt = "写日报";
         item.organizer_employee_id = "emp-kinds";
         item.participants.push_back(agenda::Participant{"emp-kinds"});
         item.timezone = "UTC";
         const auto now = std::chrono::system_clock::now();
         item.start_at = now + std::chrono::hours(24);
         item.created_at = now;
         item.updated_at = now;
         auto inserted = agenda::insert_agenda_item(agenda_of(data_of(p)), item);
         EXPECT_TRUE(inserted) << (inserted ? "" : inserted.error().full_text());
         return item.id;
       },
       [&](WebApiProgram& p, const std::string& id, const std::string& word) {
         auto item = agenda::load_agenda_item(agenda_of(data_of(p)), id);
         ASSERT_TRUE(item) << item.error().full_text();
         item->title = word;
         item->updated_at = std::chrono::system_clock::now();
         EXPECT_TRUE(agenda::apply_agenda_item_update(agenda_of(data_of(p)), *item));
       },
       [&](WebApiProgram& p, const std::string& id) {
         EXPECT_TRUE(agenda::delete_agenda_item(agenda_of(data_of(p)), id));
       },
       [&](WebApiProgram& p, const std::string& id, const std::string& word) {
         auto item = agenda::load_agenda_item(agenda_of(data_of(p)), id);
         return item && item->title == word;
       }}};
  int n = 0;
  for (const auto& kind : kinds) {
    for (const bool deleted_here : {false, true}) {
      SCOPED_TRACE(std::string(kind.name) + (deleted_here ? ": deleted here, edited there" : ": edited on both"));
      const std::string w = std::to_string(++n);
      const std::string id = kind.create(*a_, "turnA" + w + "0");
      sync(*a_);
      sync(*b_);
      ASSERT_TRUE(kind.holds(*b_, id, "turnA" + w + "0"));
      if (deleted_here)
        kind.remove(*a_, id);
      else
        kind.edit(*a_, id, "turnA" + w + "1");
      kind.edit(*b_, id, "turnB" + w + "1");
      sync(*b_);
      sync(*a_);
      // B's version is the one under the id here now.
      EXPECT_TRUE(kind.holds(*a_, id, "turnB" + w + "1"));
      kind.edit(*a_, id, "turnA" + w + "2");
      EXPECT_TRUE(kind.holds(*a_, id, "turnA" + w + "2"));
      const json up = sync(*a_);
      EXPECT_GE(up.value("uploadedItemCount", 0), 1) << up.dump();
      sync(*b_);
      EXPECT_TRUE(kind.holds(*b_, id, "turnA" + w + "2"));
      kind.remove(*a_, id);
      sync(*a_);
      sync(*b_);
    }
  }
  EXPECT_EQ(a_->log_text().find("conversation deleted"), std::string::npos);
}

using SyncConflictKeepsAttachments = ConversationConflict;

TEST_F(SyncConflictKeepsAttachments, FilesSentBeforeAndAfterTheClashStayRecordedOpenableAndOnDisk) {
  const fs::path before = upload(*a_, "before.txt", "sent before the clash\n");
  const std::string id = continue_on_both_then_clash(json::array({attachment(before)}));
  const std::string copy = conversation_titled(*a_, "（保留副本）");
  ASSERT_FALSE(copy.empty());

  // The copy keeps A's attachment: its message still names the file here, and its index records it.
  const json in_copy = user_message(messages(*a_, copy), "turnA1");
  ASSERT_TRUE(in_copy.is_object());
  EXPECT_EQ(in_copy["content"]["files"][0].value("filePath", ""), before.string()) << in_copy.dump();
  const auto copy_uploads = uploads_of(data_a_, copy);
  ASSERT_EQ(copy_uploads.size(), 1u);
  EXPECT_EQ(copy_uploads[0].id, "att-before.txt");

  // A file sent in the conversation after the clash is recorded there.
  const fs::path after = upload(*a_, "after.txt", "sent after the clash\n");
  turn(*a_, id, "turnA2", json::array({attachment(after)}));
  const auto recorded = uploads_of(data_a_, id);
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].id, "att-after.txt");
  sync(*a_);
  EXPECT_GE(sync(*b_).value("downloadedItemCount", 0), 1);

  // B goes on; A takes B's continuation in, and its own message keeps the file's path here.
  turn(*b_, id, "turnB2");
  sync(*b_);
  EXPECT_EQ(sync(*a_).value("downloadedItemCount", 0), 1);
  const json own = user_message(messages(*a_, id), "turnA2");
  ASSERT_TRUE(own.is_object());
  EXPECT_EQ(own["content"]["files"][0].value("filePath", ""), after.string()) << own.dump();
  ASSERT_EQ(uploads_of(data_a_, id).size(), 1u);
  // On B, whose disk never held it, the message names the file without a path of A's.
  const json on_b = user_message(messages(*b_, id), "turnA2");
  ASSERT_TRUE(on_b.is_object());
  EXPECT_EQ(on_b["content"]["files"][0].value("fileName", ""), "after.txt");
  EXPECT_EQ(on_b["content"]["files"][0].value("filePath", ""), "") << on_b.dump();

  // An index lost on the way does not cost the file either: what a stored message names stays.
  fs::remove(conversation_dir(data_a_, copy) / "file_index.json");
  restart_a();
  EXPECT_TRUE(fs::is_regular_file(before));
  EXPECT_TRUE(fs::is_regular_file(after));
  for (const auto& [conversation, file_id, path] :
       std::vector<std::tuple<std::string, std::string, fs::path>>{{id, "att-after.txt", after},
                                                                  {copy, "att-before.txt", before}}) {
    SCOPED_TRACE(file_id);
    auto download = send(*a_, "GET", "/api/v1/conversations/" + conversation + "/files/" + file_id + "/download");
    EXPECT_EQ(download.status(), 200) << download.text().substr(0, 200);
    EXPECT_EQ(download.text(), tarvo::testing::read_text_file(path));
  }

  // B's next cycle finds nothing to take from A, and A's next one nothing to send.
  EXPECT_EQ(moved(sync(*b_)), 0u);
  EXPECT_EQ(moved(sync(*a_)), 0u);
  EXPECT_TRUE(fs::is_regular_file(after));
}

}  // namespace
}  // namespace tarvo::web_api::test
