// The conversation list remembered between requests: a repeated list gives the bytes a fresh reading of
// index.json gives, and the next list after any change of the file (through the store, or by another
// process) shows the change.
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "storage/file_store/conversation_index.h"
#include "storage/file_store/conversation_listing.h"
#include "storage/file_store/file_store.h"
#include "storage/file_store/file_store_test_support.h"
#include "storage/file_store/messages.h"
#include "storage/file_store/stored_message.h"

namespace tarvo::storage::file_store {
namespace {

namespace fs = std::filesystem;

class ConversationListing : public test::StoreTest {
 protected:
  fs::path index_path() const { return root_ / "index.json"; }

  // The list as the route answers it, and the titles the repair pass is given, both checked against the
  // values read the whole way from the file as it is now.
  std::string checked_list() {
    auto values = list_conversation_summaries(root_);
    auto text = list_conversation_summaries_text(root_);
    constexpr std::string_view kAny[] = {""};
    auto titles = find_listed_user_titles(root_, kAny);
    EXPECT_TRUE(values && text && titles);
    if (!values || !text || !titles) return {};
    EXPECT_EQ(*text, to_json_text(nlohmann::json(*values)));
    std::vector<std::pair<std::string, std::string>> listed, picked;
    for (const auto& v : *values)
      if (v["kind"] == "user") listed.emplace_back(v["id"].get<std::string>(), v["title"].get<std::string>());
    for (const auto& t : *titles) picked.emplace_back(t.id, t.title);
    EXPECT_EQ(picked, listed);
    return *text;
  }

  // Lists the index once it is old enough to be remembered, so that what follows meets the kept list.
  std::string remembered_list() {
    backdate(index_path());
    const std::string first = checked_list();
    EXPECT_EQ(checked_list(), first) << "a repeated list is the same list";
    return first;
  }

  // Runs `change` in a child process and waits for it.
  static void in_another_process(const std::function<void()>& change) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      change();
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  static ConversationIndexEntry entry(std::string id, std::string title, std::string updated_at) {
    ConversationIndexEntry e;
    e.id = std::move(id);
    e.title = std::move(title);
    e.created_at = "2025-01-01T00:00:00+00:00";
    e.updated_at = std::move(updated_at);
    return e;
  }
};

TEST_F(ConversationListing, ARepeatedListIsTheListOfTheIndexAsItIs) {
  ConversationIndexEntry quoted = entry("a", "  引号 \" 与 \\ 反斜杠 ", "2025-02-01T00:00:00+00:00");
  ConversationIndexEntry team = entry("b", "专家团: 评审 <tool_call>{\"x\":1}", "2025-02-03T00:00:00+00:00");
  team.kind = ConversationKind::ExpertTeam;
  team.source_label = "专家团";
  ConversationIndexEntry pinned = entry("c", "专家团: 置顶", "2025-01-05T00:00:00+00:00");
  pinned.is_pinned = true;
  pinned.pinned_at = "2025-03-01T00:00:00+00:00";
  ConversationIndexEntry archived = entry("d", "archived", "2025-02-09T00:00:00+00:00");
  archived.is_archived = true;
  ASSERT_TRUE(write_global_index(index_path(), {quoted, team, pinned, archived}));
  const std::string list = remembered_list();
  EXPECT_EQ(parse_json(list)->size(), 3u);
  // A pass that picks a few titles gets exactly those, in list order, from the kept list too, and again
  // when it asks by other prefixes.
  const std::vector<std::pair<std::vector<std::string_view>, std::vector<std::string>>> picks = {
      {{"专家团:"}, {"c"}},
      {{"专家团:"}, {"c"}},
      {{"引号", "专家团"}, {"c", "a"}},
      {{"none"}, {}},
  };
  for (const auto& [prefixes, ids] : picks) {
    auto picked = find_listed_user_titles(root_, prefixes);
    ASSERT_TRUE(picked);
    std::vector<std::string> got;
    for (const auto& t : *picked) got.push_back(t.id);
    EXPECT_EQ(got, ids) << prefixes.size();
  }
}

TEST_F(ConversationListing, WritesThroughTheStoreAreSeenByTheNextList) {
  auto opened = FileStore::open(root_);
  ASSERT_TRUE(opened) << opened.error().full_text();
  std::shared_ptr<FileStore> store = *opened;
  ASSERT_TRUE(store->ensure_conversation("c1", "first"));
  ASSERT_TRUE(store->ensure_conversation("c2", "second"));
  int messages = 0;
  const std::vector<std::pair<std::string, std::function<Status()>>> writes = {
      {"a create", [&] { return store->ensure_conversation("c3", "third"); }},
      {"a new title", [&] { return store->update_conversation_title("c1", "renamed"); }},
      {"a pin", [&] { return store->set_conversation_pinned("c2", true); }},
      {"an archive", [&] { return store->archive_conversation("c3"); }},
      {"a message", [&] {
         StoredMessage m;
         m.id = "m" + std::to_string(++messages);
         m.conversation_id = "c1";
         m.role = "user";
         m.content = "hello";
         m.created_at = "2025-03-01T08:15:42.118204700+00:00";
         return store->append_message(m);
       }},
      {"a restore", [&] { return store->restore_conversation("c3"); }},
  };
  for (const auto& [what, write] : writes) {
    const std::string before = remembered_list();
    ASSERT_TRUE(write()) << what;
    EXPECT_NE(checked_list(), before) << what << " shows in the next list";
  }
}

TEST_F(ConversationListing, AChangeOfTheIndexByAnotherProcessIsSeenByTheNextList) {
  ASSERT_TRUE(write_global_index(index_path(), {entry("a", "alpha", "2025-02-01T00:00:00+00:00"),
                                                entry("b", "bravo", "2025-02-02T00:00:00+00:00")}));
  // Each change is made ready here and done by the child alone, which only writes, renames or removes.
  struct Case {
    std::string what;
    std::function<std::function<void()>()> prepare;
  };
  const fs::path path = index_path();
  const auto replaced = [path](std::string_view from, std::string_view to) {
    std::string text = read_bytes(path);
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  const std::vector<Case> cases = {
      // The same bytes but one title, at the same place: only the file's times tell.
      {"rewritten in place at the same size",
       [&] {
         return [path, text = replaced("alpha", "omega")] { write_bytes(path, text); };
       }},
      // A new file of the same size put in its place, with the old file's modification time: only the
      // file's identity tells.
      {"replaced by a file of the same size and time",
       [&] {
         return [path, text = replaced("bravo", "delta")] {
           const fs::path next = path.parent_path() / "index.json.next";
           write_bytes(next, text);
           std::error_code ec;
           fs::last_write_time(next, fs::last_write_time(path, ec), ec);
           fs::rename(next, path, ec);
           if (ec) ::_exit(3);
         };
       }},
      {"grown by an entry",
       [&] {
         const fs::path other = dir_.path() / "other" / "index.json";
         fs::create_directories(other.parent_path());
         EXPECT_TRUE(write_global_index(other, {entry("a", "omega", "2025-02-01T00:00:00+00:00"),
                                                entry("b", "delta", "2025-02-02T00:00:00+00:00"),
                                                entry("c", "charlie", "2025-02-03T00:00:00+00:00")}));
         return [path, text = read_bytes(other)] { write_bytes(path, text); };
       }},
      {"removed", [&] { return std::function<void()>([path] { ::unlink(path.c_str()); }); }},
  };
  for (const auto& [what, prepare] : cases) {
    const std::string before = remembered_list();
    in_another_process(prepare());
    EXPECT_NE(checked_list(), before) << what;
  }
  EXPECT_EQ(checked_list(), "[]");
}

}  // namespace
}  // namespace tarvo::storage::file_store
