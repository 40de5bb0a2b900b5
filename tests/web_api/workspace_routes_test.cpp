/*
 * Drives the conversation workspace routes and checks both the answers and the files left behind:
 * binding a folder, listing it, reading and opening its files, resolving artifact paths and
 * listing generated files. Most cases go through the fixture's send and send_json; some call the
 * binding, listing and path functions directly. Signed-out tests find conversations under
 * data_home_, while signed-in ones first call user_storage_->activate and look under that
 * account's store root. The listing, file and artifact tests share a conversation c1 bound to ws_,
 * with outside_ beside it as the place that links and dotted paths must not reach.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/sha256.h"
#include "common/uuid.h"
#include "server/cloud_sync/cloud_sync_lock.h"
#include "storage/file_store/conversation_meta.h"
#include "storage/file_store/conversation_records.h"
#include "storage/file_store/file_index.h"
#include "storage/file_store/file_records.h"
#include "storage/file_store/files.h"
#include "storage/file_store/stored_message.h"
#include "support/log_capture.h"
#include "support/wait.h"
#include "web_api/files/workspace_binding_route.h"
#include "web_api/files/workspace_files.h"
#include "file_routes_fixture.h"

namespace tarvo::web_api::test {
namespace {

using nlohmann::json;

// A missing file reads as an empty string, which the parser refuses by throwing, so the test fails
// instead of going on with an empty object.
json read_json(const fs::path& path) { return json::parse(read_file(path)); }

// Looks at the length, the four hyphens and the version digit 4 at index 14; the remaining
// characters are not examined.
bool is_uuid_text(const std::string& text) {
  return text.size() == 36 && text[8] == '-' && text[13] == '-' && text[14] == '4' && text[18] == '-' &&
         text[23] == '-';
}

class WorkspaceBindingRoute : public FileRoutesTest {
 protected:
  // The store root is a parameter because the same conversation id lives under data_home_ when
  // signed out and under the account's store when signed in.
  fs::path conv_json(const fs::path& store_root, const std::string& id) {
    return store_root / "conversations" / id / "conv.json";
  }
  std::string put_path(const std::string&, const std::string& path) {
    return json{{"path", path}}.dump();
  }
};

// Follows one binding through its life: the default folder, refused paths, a bind through a link,
// the bound folder disappearing, and the clear. The steps build on each other, since the bound id
// and the stored updatedAt are compared again later.
TEST_F(WorkspaceBindingRoute, SignedOutBindShowAndClear) {
  conversation("c1");
  const fs::path w = root() / "Work Folder";
  fs::create_directories(w);
  fs::create_directory_symlink(w, root() / "via-link");

  auto fresh = send_json("GET", "/api/v1/conversations/c1/workspace");
  EXPECT_EQ(fresh, (json{{"available", true},
                         {"displayName", "默认文件夹"},
                         {"id", "default"},
                         {"rootPath", (data_home_ / "defaultFolder").string()}}));
  // Merely showing an unbound conversation creates the default folder, in contrast to a bound
  // folder that has gone, which is not created again.
  EXPECT_TRUE(fs::is_directory(data_home_ / "defaultFolder"));

  struct Bad {
    std::string path;
    std::string error_prefix;
  };
  write_file(root() / "plain.txt", "x");
  // A file, a missing path and a blank one each fail in their own way. Only the start of the error
  // is compared, so the blank row does not fix the system's wording after the colon.
  const Bad bad[] = {{(root() / "plain.txt").string(), "路径不是目录"},
                     {(root() / "missing").string(), "无法解析目录: No such file or directory"},
                     {"   ", "无法解析目录: "}};
  for (const auto& b : bad) {
    SCOPED_TRACE(b.path);
    auto refused = send("PUT", "/api/v1/conversations/c1/workspace", put_path("c1", b.path));
    EXPECT_EQ(refused.status(), 422);
    EXPECT_TRUE(json::parse(refused.text())["error"].get<std::string>().starts_with(b.error_prefix)) << refused.text();
  }

  // The path has blanks before it, a newline after it and leads through a link. The display name
  // Work Folder rather than via-link, and the canonical rootPath in conv.json, show that it is
  // trimmed and resolved before it is stored.
  auto bound = send_json("PUT", "/api/v1/conversations/c1/workspace", put_path("c1", "  " + (root() / "via-link").string() + "\n"));
  ASSERT_TRUE(bound.contains("id")) << bound.dump();
  EXPECT_TRUE(is_uuid_text(bound["id"].get<std::string>())) << bound.dump();
  // The answer to a bind leaves out rootPath; the GET below includes it.
  EXPECT_EQ(bound, (json{{"available", true}, {"displayName", "Work Folder"}, {"id", bound["id"]}}));
  const json meta = read_json(conv_json(data_home_, "c1"));
  EXPECT_EQ(meta["authorizedWorkspace"]["rootPath"], fs::canonical(w).string());
  EXPECT_EQ(meta["authorizedWorkspace"]["id"], bound["id"]);
  // The workspace name is also copied into the conversation index, so a bind has to update two
  // files.
  const json index = read_json(data_home_ / "index.json");
  EXPECT_NE(index.dump().find("\"workspaceName\":\"Work Folder\""), std::string::npos) << index.dump();

  auto shown = send_json("GET", "/api/v1/conversations/c1/workspace");
  EXPECT_EQ(shown, (json{{"available", true},
                         {"displayName", "Work Folder"},
                         {"id", bound["id"]},
                         {"rootPath", fs::canonical(w).string()}}));

  // A bound folder that has gone is shown as it was stored; nothing is created for it.
  fs::remove(root() / "via-link");
  // fs::remove throws on a folder that is not empty, so this also shows that binding put nothing
  // into it.
  fs::remove(w);
  auto gone = send_json("GET", "/api/v1/conversations/c1/workspace");
  EXPECT_EQ(gone["available"], false);
  EXPECT_FALSE(fs::exists(w));

  // meta was read right after the bind, so this is the time to beat: clearing must change
  // updatedAt as well as drop the workspace.
  const std::string before = meta["updatedAt"];
  EXPECT_EQ(send("DELETE", "/api/v1/conversations/c1/workspace").text(), "null");
  const json cleared = read_json(conv_json(data_home_, "c1"));
  EXPECT_FALSE(cleared.contains("authorizedWorkspace"));
  EXPECT_NE(cleared["updatedAt"], before);
  EXPECT_EQ(send_json("GET", "/api/v1/conversations/c1/workspace")["id"], "default");

  EXPECT_EQ(send("DELETE", "/api/v1/conversations/nope/workspace").status(), 422);
  EXPECT_EQ(send("GET", "/api/v1/conversations/nope/workspace").status(), 422);
  // %2E%2E decodes to two dots, which would climb out of the conversations folder, so it is
  // refused as an id. An unknown but well-formed id such as nope gets 422 too.
  EXPECT_EQ(send_json("GET", "/api/v1/conversations/%2E%2E/workspace"), error_body("缺少或无效的 conversationId 参数"));
}

// The conversation has no project beforehand; the bind must add one and return the same
// sourceProject that it stored. The last check shows that nothing landed in the signed-out store.
TEST_F(WorkspaceBindingRoute, SignedInBindingGivesTheConversationAProject) {
  ASSERT_TRUE(user_storage_->activate(1, 2));
  auto user_store = user_storage_->file_store();
  conversation("c1", user_store.get());
  const fs::path w = root() / "proj";
  fs::create_directories(w);

  auto bound = send_json("PUT", "/api/v1/conversations/c1/workspace", put_path("c1", w.string()));
  ASSERT_TRUE(bound.contains("sourceProject")) << bound.dump();
  const json meta = read_json(conv_json(user_store->root(), "c1"));
  EXPECT_EQ(bound["sourceProject"], meta["sourceProject"]);
  EXPECT_EQ(bound["displayName"], "proj");
  EXPECT_EQ(meta["authorizedWorkspace"]["id"], bound["id"]);
  EXPECT_FALSE(fs::exists(conv_json(data_home_, "c1")));
}

// Linking one conversation of project p1 must bind c2 as well, since it belongs to the same
// project, and leave other alone. It also empties the project's own folder into the chosen one
// without losing either side's content.
TEST_F(WorkspaceBindingRoute, SignedInProjectConversationLinksTheWholeProject) {
  ASSERT_TRUE(user_storage_->activate(1, 2));
  auto user_store = user_storage_->file_store();
  conversation("c1", user_store.get());
  conversation("c2", user_store.get());
  conversation("other", user_store.get());
  const storage::file_store::ConversationSourceProject project{"p1", "Proj"};
  ASSERT_TRUE(user_store->set_source_project("c1", project));
  ASSERT_TRUE(user_store->set_source_project("c2", project));
  // A project without a linked folder keeps its files under a name hashed from its id, so the test
  // has to compute the same hash to put files there.
  const fs::path own = data_home_ / "defaultFolder" / "unlinked" / sha256_hex("p1");
  write_file(own / "a.txt", "a");
  write_file(own / "b.txt", "b new");
  const fs::path w = root() / "chosen";
  // Both folders hold a b.txt with different content, which makes the conflict: the chosen
  // folder's copy keeps its name and the project's arrives beside it under a marked name.
  write_file(w / "b.txt", "b old");

  // Before the link, the project's own folder is the conversation's storage root.
  auto unlinked = send_json("GET", "/api/v1/conversations/c1/workspace");
  EXPECT_EQ(unlinked["id"], "unlinked:p1");
  EXPECT_EQ(unlinked["displayName"], "Proj");

  auto linked = send_json("PUT", "/api/v1/conversations/c1/workspace", put_path("c1", w.string()));
  // The merged count of 2 takes in a.txt and the renamed b.txt, and the conflict count of 1 is
  // that same b.txt. The binding id is built from the project id, so it can be compared exactly,
  // unlike the random id of a signed-out bind.
  EXPECT_EQ(linked, (json{{"available", true},
                          {"displayName", "Proj"},
                          {"id", "cloud-project-binding-p1"},
                          {"mergedFileCount", 2},
                          {"preservedConflictCount", 1},
                          {"sourceProject", {{"id", "p1"}, {"name", "Proj"}}}}));
  EXPECT_EQ(read_file(w / "a.txt"), "a");
  EXPECT_EQ(read_file(w / "b.txt"), "b old");
  EXPECT_EQ(read_file(w / "b（关联前保留）.txt"), "b new");
  // Once its files have moved, the project's own folder is removed.
  EXPECT_FALSE(fs::exists(own));
  for (const char* id : {"c1", "c2"}) {
    const json meta = read_json(conv_json(user_store->root(), id));
    EXPECT_EQ(meta["authorizedWorkspace"]["id"], "cloud-project-binding-p1") << id;
    EXPECT_EQ(meta["authorizedWorkspace"]["rootPath"], fs::canonical(w).string()) << id;
  }
  EXPECT_FALSE(read_json(conv_json(user_store->root(), "other")).contains("authorizedWorkspace"));
}

// Moving a generated file must also correct the two places that remember it: the file index, which
// stores a root and a relative path, and the message text, which holds the absolute path.
TEST_F(WorkspaceBindingRoute, SignedInLinkMovesTheUnlinkedWorkspacesGeneratedFiles) {
  ASSERT_TRUE(user_storage_->activate(1, 2));
  auto user_store = user_storage_->file_store();
  conversation("c1", user_store.get());
  ASSERT_TRUE(user_store->set_source_project("c1", storage::file_store::ConversationSourceProject{"p1", "Proj"}));
  const fs::path own = data_home_ / "defaultFolder" / "unlinked" / sha256_hex("p1");
  write_file(own / "out" / "chart.png", "png");
  storage::file_store::NewGeneratedFile file;
  file.file_id = "f1";
  file.conversation_id = "c1";
  file.file_name = "chart.png";
  file.stored_path = "out/chart.png";
  file.file_type = "image/png";
  file.file_size = 3;
  file.category = "image";
  // The entry's root is the unlinked folder and its stored path is relative to that, so after the
  // move only the root should differ.
  ASSERT_TRUE(user_store->add_file_entry(
      file, "workspace", storage::file_store::FileStorageRoot{"unlinkedWorkspace", own.string(), "Proj"}));
  // The text links to the file by its full old path, which stops existing once the folder is
  // moved.
  ASSERT_TRUE(user_store->insert_message(
      "m1", "c1", "assistant", json{{"text", "![图](" + (own / "out" / "chart.png").string() + ")"}}.dump(),
      std::nullopt));
  const fs::path w = root() / "chosen";
  fs::create_directories(w);
  // The capture has to begin before the request, or the line logged during the link would be
  // missed.
  tarvo::testing::ProcessLog log("cloud_sync");

  auto linked = send_json("PUT", "/api/v1/conversations/c1/workspace", put_path("c1", w.string()));
  EXPECT_EQ(linked["mergedFileCount"], 1) << linked.dump();
  const fs::path arrived = fs::canonical(w) / "out" / "chart.png";
  EXPECT_EQ(read_file(arrived), "png");
  EXPECT_FALSE(fs::exists(own));
  const auto entries =
      storage::file_store::list_conversation_file_entries_json(user_store->root(), "c1", false).value();
  ASSERT_EQ(entries.size(), 1u);
  // The root kind has changed to the authorized workspace while out/chart.png stays the same
  // relative path.
  EXPECT_EQ(entries[0]["storageRoot"]["kind"], "authorizedWorkspace");
  EXPECT_EQ(entries[0]["storedPath"], "out/chart.png");
  const std::string messages = read_file(user_store->root() / "conversations" / "c1" / "messages.jsonl");
  EXPECT_NE(messages.find(arrived.string()), std::string::npos) << messages;
  EXPECT_EQ(log.messages_with("[cloud-sync] linked cloud project to local directory: project_id=p1, "
                              "conversations=1, merged_files=1, preserved_conflicts=0")
                .size(),
            1u);
}

// A binding captures the account first and commits later, and a switch in between must cancel it.
// The first part calls the binding with a captured state that is already out of date; the second
// makes the switch while a real request is waiting.
TEST_F(WorkspaceBindingRoute, AnAccountSwitchWhileWaitingWritesNothing) {
  ASSERT_TRUE(user_storage_->activate(1, 2));
  auto first_store = user_storage_->file_store();
  conversation("c1", first_store.get());
  const fs::path w = root() / "w";
  fs::create_directories(w);
  // The raw bytes are kept, so even a rewrite with equal values but another layout would be
  // noticed.
  const std::string untouched = read_file(conv_json(first_store->root(), "c1"));

  // Straight through the binding: each kind of switch between the capture and the commit.
  struct Switch {
    const char* what;
    std::function<void()> apply;
  };
  // The third switch ends on the same account, so comparing the account key alone would miss it;
  // the generation captured with the key is what tells the two sessions apart.
  const Switch switches[] = {
      {"signed out", [&] { user_storage_->deactivate(); }},
      {"other account", [&] { ASSERT_TRUE(user_storage_->activate(1, 3)); }},
      {"same account again", [&] { user_storage_->deactivate(); ASSERT_TRUE(user_storage_->activate(1, 2)); }},
  };
  auto projects = local_workspace_project_links(data_home_);
  for (const auto& s : switches) {
    SCOPED_TRACE(s.what);
    // The previous round may have left the storage signed out or on account 3, so each round
    // starts again from the first account.
    ASSERT_TRUE(user_storage_->activate(1, 2));
    // The capture must come before the switch; taken afterwards it would match the current state
    // and the binding would go ahead.
    const auto captured = *user_storage_->current_key_and_generation();
    s.apply();
    auto outcome = bind_conversation_workspace(*user_storage_, captured,
                                               SignedInBinding{fs::canonical(w), first_store, "c1", "w"}, *projects);
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_TRUE(std::holds_alternative<AccountSwitched>(*outcome));
    EXPECT_EQ(read_file(conv_json(first_store->root(), "c1")), untouched);
  }

  // Over the wire: the switch happens while the request waits for the sync lock.
  ASSERT_TRUE(user_storage_->activate(1, 2));
  // Holding the lock here makes the request stop at a known point, after it has arrived and before
  // it can write.
  auto held = server::cloud_sync::cloud_sync_lock().try_lock();
  ASSERT_TRUE(held);
  server();
  std::optional<net::HttpResponse> answer;
  std::thread client([&] { answer = send("PUT", "/api/v1/conversations/c1/workspace", put_path("c1", w.string())); });
  // Signing out only after one waiter is seen puts the switch inside the request's wait. The
  // result is kept in a variable and not asserted yet, because the thread still has to be released
  // and joined.
  const bool queued = tarvo::test::wait_until([] { return server::cloud_sync::cloud_sync_lock().waiting() == 1; });
  user_storage_->deactivate();
  // The lock is released and the thread joined before any ASSERT can return, since destroying a
  // joinable std::thread ends the whole process.
  held.reset();
  client.join();
  ASSERT_TRUE(queued) << "the binding never waited for the sync lock";
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status(), 422);
  EXPECT_EQ(json::parse(answer->text()), error_body("账号已切换，已取消旧账号的本机项目关联"));
  EXPECT_EQ(read_file(conv_json(first_store->root(), "c1")), untouched);
}

// ---- listing ----

class WorkspaceFolderTest : public FileRoutesTest {
 protected:
  // Writes the binding straight into the store, so these tests do not depend on the PUT route, and
  // the path is stored as given without being made canonical. ws_ is already set here because
  // members are initialised before the constructor body runs.
  WorkspaceFolderTest() {
    conversation("c1");
    fs::create_directories(ws_);
    EXPECT_TRUE(storage::file_store::set_conversation_workspace(
        data_home_, "c1",
        storage::file_store::PersistedAuthorizedWorkspace{"w", ws_.string(), "ws", "2025-01-01T00:00:00Z"}, false));
  }
  // The two folders are siblings, so a path such as ws/../outside leads from one to the other.
  // outside_ is not created here; write_file makes it when a test needs it.
  fs::path ws_ = root() / "ws";
  fs::path outside_ = root() / "outside";
};

class WorkspaceListing : public WorkspaceFolderTest {};

// Digit runs compare as numbers, so a2 comes before a10 and 0001 before 2. Equal numbers put the
// shorter run first (x1, x01), yet the value still decides against another number (x01, x2).
// Letters compare without regard to case, as in File1 and file2, and case only breaks a tie, as in
// A and a.
TEST_F(WorkspaceListing, NaturalOrderPairs) {
  struct Pair {
    const char* before;
    const char* after;
  };
  const Pair pairs[] = {{"a2", "a10"},   {"File1", "file2"}, {"x1", "x01"},      {"x01", "x2"},
                        {"img2", "Img10"}, {"a", "ab"},       {"A", "a"},         {"a0", "a00"},
                        {"a9", "a10b"},  {"Ärger", "ärger"}, {"b1c", "b1d"},     {"z", "ä"},
                        {"9", "a"},      {"a1b2", "a1b10"},  {"0001", "2"}};
  for (const auto& p : pairs) {
    SCOPED_TRACE(std::string(p.before) + " < " + p.after);
    // Each pair is compared both ways round, so an order that answers less for both directions
    // fails.
    EXPECT_TRUE(natural_name_order(p.before, p.after) < 0);
    EXPECT_TRUE(natural_name_order(p.after, p.before) > 0);
  }
  EXPECT_TRUE(natural_name_order("same", "same") == 0);
  // By name alone a would come before B; the folder flag has to win over the name.
  WorkspaceDirectoryEntry folder_b{"B", "B", true, std::nullopt, std::nullopt, true};
  WorkspaceDirectoryEntry file_a{"a", "a", false, std::nullopt, std::nullopt, true};
  EXPECT_TRUE(listing_order_less(folder_b, file_a));
  EXPECT_FALSE(listing_order_less(file_a, folder_b));
}

// A listing comes out in the natural order pair by pair, from names of ASCII alone (sorted without tokens)
// and from names with others among them.
TEST_F(WorkspaceListing, ListingFollowsTheNaturalOrder) {
  // The list holds the ASCII names of the pairs above plus punctuation, leading zeros and mixed
  // case, so that rules which agree pair by pair are also tried together in one sort.
  const std::vector<std::string> ascii = {"a2",    "a10", "File1", "file2", "x1",    "x01",  "x2", "img2",
                                          "Img10", "a",   "ab",    "A",     "a0",    "a00",  "a9", "a10b",
                                          "b1c",   "b1d", "9",     "a1b2",  "a1b10", "0001", "2",  "_x",
                                          "x_",    "a-1", "a.1",   "A10",   "a010",  "007b", "7a", "dir9"};
  std::vector<std::string> mixed = ascii;
  // The last name is a plain a followed by a combining accent, a different byte sequence from the
  // single letter ä.
  for (const char* name : {"Ärger", "ärger", "ä", "z", "a\u0301"}) mixed.push_back(name);
  int round = 0;
  // The cast gives both pointers the same const type; a braced list in a range-for cannot be
  // deduced from two different ones.
  for (const std::vector<std::string>* names :
       {&ascii, static_cast<const std::vector<std::string>*>(&mixed)}) {
    SCOPED_TRACE(names == &ascii ? "ascii" : "mixed");
    // Each round gets its own folder, set1 then set2, so the names of one do not appear in the
    // other's listing.
    const fs::path folder = ws_ / ("set" + std::to_string(++round));
    for (const auto& name : *names) {
      // dir9 and a0 become folders, so the listing also has to put folders ahead of files.
      if (name.starts_with("dir") || name == "a0")
        fs::create_directories(folder / name);
      else
        write_file(folder / name, "x");
    }
    auto listed = list_workspace_directory(folder, "");
    ASSERT_TRUE(listed);
    // The names include both A and a, so the count holds only on a file system that tells case
    // apart.
    ASSERT_EQ(listed->size(), names->size());
    // Checking neighbours is enough for a consistent order, and the strict comparison also rejects
    // two entries that rank as equal.
    for (std::size_t i = 1; i < listed->size(); ++i) {
      SCOPED_TRACE((*listed)[i - 1].name + " before " + (*listed)[i].name);
      EXPECT_TRUE(listing_order_less((*listed)[i - 1], (*listed)[i]));
    }
  }
}

// Both slashes separate components, and single dots drop out, so an empty result means the
// workspace itself. Any parent step is refused, even a/../b, which would stay inside. Drive and
// share forms are refused on every platform, but only at the start: C:x fails while a/C:x is an
// ordinary name.
TEST_F(WorkspaceListing, RelativePathRows) {
  struct Row {
    const char* path;
    std::optional<const char*> components;
  };
  const Row rows[] = {
      {"", ""},           {".", ""},          {"./a", "a"},       {"a/./b", "a/b"},   {"a\\b", "a/b"},
      {"docs/", "docs"},  {"..", std::nullopt}, {"a/../b", std::nullopt}, {"a\\..\\b", std::nullopt},
      {"/x", std::nullopt}, {"\\x", std::nullopt}, {"C:x", std::nullopt}, {"C:\\x", std::nullopt},
      {"c:", std::nullopt}, {"\\\\server\\share", std::nullopt}, {"\\\\?\\C:\\x", std::nullopt},
      {"//server/share", std::nullopt}, {"a/C:x", "a/C:x"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    auto got = workspace_relative_path(r.path);
    if (r.components) {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->string(), *r.components);
    } else {
      EXPECT_FALSE(got);
    }
  }
  // The length is given explicitly because a plain literal would end at the NUL and test only the
  // a.
  EXPECT_FALSE(workspace_relative_path(std::string_view("a\0b", 3)));
}



// Lists a folder that holds plain files, a link to a folder inside, a link to one outside and a
// link to nothing, then asks for subfolders and for paths that must be refused.
TEST_F(WorkspaceListing, OneLevelWithLinksInAndOut) {
  // Each file holds five bytes, which is the size expected for img2.png below.
  for (const char* name : {"img10.png", "img2.png", "Img1.png", ".hidden"}) write_file(ws_ / name, "12345");
  fs::create_directories(ws_ / "zeta" / "inner");
  write_file(ws_ / "docs" / "d.txt", "d");
  write_file(outside_ / "o.txt", "o");
  fs::create_directory_symlink(ws_ / "zeta", ws_ / "link-in");
  fs::create_directory_symlink(outside_, ws_ / "link-out");
  fs::create_symlink(ws_ / "gone", ws_ / "dangling");

  auto listed = send_json("GET", "/api/v1/conversations/c1/workspace/directory?path=");
  ASSERT_TRUE(listed.is_array()) << listed.dump();
  std::vector<std::string> names;
  for (const auto& e : listed) names.push_back(e["name"]);
  // link-in sorts with the folders because its target is inside the workspace. link-out and
  // dangling are treated as files, so they take their places by name after the real folders. img2
  // precedes img10 because 2 is less than 10.
  EXPECT_EQ(names, (std::vector<std::string>{"docs", "link-in", "zeta", ".hidden", "dangling", "Img1.png",
                                             "img2.png", "img10.png", "link-out"}));
  // An unknown name gives a null value, so a missing entry shows up as a failed comparison.
  auto by_name = [&](const std::string& name) {
    for (const auto& e : listed)
      if (e["name"] == name) return e;
    return json();
  };
  EXPECT_EQ(by_name("link-in")["kind"], "directory");
  EXPECT_EQ(by_name("link-in")["expandable"], true);
  EXPECT_EQ(by_name("link-in")["size"], nullptr);
  // The entry for a link leading outside gives its name but neither size nor time, so nothing
  // about the target is told.
  const json inaccessible{{"accessible", false}, {"expandable", false}, {"kind", "file"},
                          {"modifiedAt", nullptr}, {"name", "link-out"}, {"relativePath", "link-out"},
                          {"size", nullptr}};
  EXPECT_EQ(by_name("link-out"), inaccessible);
  EXPECT_EQ(by_name("dangling")["accessible"], false);
  EXPECT_EQ(by_name("dangling")["modifiedAt"], nullptr);
  const json img = by_name("img2.png");
  EXPECT_EQ(img["size"], 5);
  EXPECT_EQ(img["accessible"], true);
  EXPECT_TRUE(img["modifiedAt"].get<std::string>().ends_with("+00:00")) << img.dump();

  struct Sub {
    const char* query;
    const char* relative;
  };
  // The relative path keeps the caller's spelling of the folder: ./docs gives ./docs/d.txt, and a
  // trailing backslash stays as the separator. A trailing slash is not doubled.
  for (const Sub s : {Sub{"docs", "docs/d.txt"}, Sub{"docs/", "docs/d.txt"}, Sub{"./docs", "./docs/d.txt"},
                      Sub{"docs%5C", "docs\\d.txt"}}) {
    SCOPED_TRACE(s.query);
    auto sub = send_json("GET", std::string("/api/v1/conversations/c1/workspace/directory?path=") + s.query);
    ASSERT_EQ(sub.size(), 1u) << sub.dump();
    EXPECT_EQ(sub[0]["relativePath"], s.relative);
  }
  // Going through an inner link shows the target's content, here the inner folder of zeta.
  EXPECT_EQ(send_json("GET", "/api/v1/conversations/c1/workspace/directory?path=link-in")[0]["name"], "inner");
  EXPECT_EQ(send("GET", "/api/v1/conversations/c1/workspace/directory?path=zeta%2Finner").text(), "[]");

  struct Refusal {
    const char* query;
    const char* error;
  };
  // The first message is for paths refused by their text alone, the second for paths that look
  // fine but do not resolve to a folder inside. img2.png is inside the workspace yet gets the
  // second message, because it is a file.
  const std::string escape = "Workspace directory path must be relative and remain inside the workspace";
  const std::string outside = "Workspace directory is outside the authorized workspace";
  const Refusal refusals[] = {
      {"..", escape.c_str()},          {"a%2F..%2Fb", escape.c_str()}, {"%2Fx", escape.c_str()},
      {"%5Cx", escape.c_str()},        {"C:x", escape.c_str()},        {"C:%5Cx", escape.c_str()},
      {"%5C%5Cserver%5Cshare", escape.c_str()}, {"link-out", outside.c_str()}, {"img2.png", outside.c_str()},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.query);
    auto refused = send("GET", std::string("/api/v1/conversations/c1/workspace/directory?path=") + r.query);
    EXPECT_EQ(refused.status(), 422);
    EXPECT_EQ(json::parse(refused.text()), error_body(r.error));
  }
  auto missing = send_json("GET", "/api/v1/conversations/c1/workspace/directory?path=nope");
  EXPECT_TRUE(missing["error"].get<std::string>().starts_with("Cannot resolve workspace directory: ")) << missing;
  // An empty path means the workspace itself, but leaving the parameter out is a malformed request
  // and gives 400.
  EXPECT_EQ(send("GET", "/api/v1/conversations/c1/workspace/directory").status(), 400);
}

// Runs the same bad paths through download, preview and open, then shows that a link staying
// inside the workspace still works on them.
TEST_F(WorkspaceListing, WorkspaceFilesAreConfinedBeforeAnythingIsRead) {
  write_file(ws_ / "sub" / "f.txt", "inside");
  write_file(outside_ / "o.txt", "outside");
  fs::create_symlink(outside_ / "o.txt", ws_ / "out.txt");
  fs::create_symlink(ws_ / "sub" / "f.txt", ws_ / "in.txt");
  write_file(ws_ / "noapp.doc", "x");

  const std::string base = "/api/v1/conversations/c1/workspace/files/";
  struct Row {
    const char* path;
    std::string error;
  };
  // ../ws/sub/f.txt would end up at a real file inside the workspace, yet the parent step alone
  // refuses it. sub is a folder and out.txt leads outside, so those two pass the text check and
  // fail once resolved.
  const Row rows[] = {{"%20%20", "工作目录文件路径必须是相对路径"},   {"", "工作目录文件路径必须是相对路径"},
                      {"..%2Fws%2Fsub%2Ff.txt", "工作目录文件路径必须是相对路径"},
                      {"%2Fetc%2Fhostname", "工作目录文件路径必须是相对路径"},
                      {"C:%5Cx", "工作目录文件路径必须是相对路径"},
                      {"sub", "工作目录文件不在授权范围内"},      {"out.txt", "工作目录文件不在授权范围内"}};
  for (const auto& r : rows) {
    for (const char* route : {"download", "preview"}) {
      SCOPED_TRACE(std::string(route) + " " + r.path);
      auto refused = send("GET", base + route + "?path=" + r.path);
      EXPECT_EQ(refused.status(), 422);
      EXPECT_EQ(json::parse(refused.text()), error_body(r.error));
    }
    auto open = send("POST", base + "open?path=" + r.path);
    EXPECT_EQ(json::parse(open.text()), error_body(r.error));
  }
  // The opener record grows over the whole test, so this check for no calls has to stand before
  // the accepted opens.
  EXPECT_EQ(opener_calls(), "");
  auto missing = send_json("GET", base + "download?path=none.txt");
  EXPECT_TRUE(missing["error"].get<std::string>().starts_with("无法读取工作目录文件: ")) << missing;

  // The link's target lies inside the workspace, so it is served. fileName only changes the name
  // offered for saving, and the caller's request id comes back on the answer.
  auto through_link = send("GET", base + "download?path=in.txt&fileName=x.txt", "", {{"x-tarvo-api-request-id", "r"}});
  EXPECT_EQ(through_link.body, "inside");
  EXPECT_EQ(through_link.headers().get("content-disposition"), "attachment; filename=\"x.txt\"");
  EXPECT_EQ(through_link.headers().get("x-tarvo-api-request-id"), "r");
  // Without fileName the offered name is the last component, with the backslash counted as a
  // separator.
  EXPECT_EQ(send("GET", base + "download?path=sub%5Cf.txt").headers().get("content-disposition"),
            "attachment; filename=\"f.txt\"");
  // Preview takes the name from the path even when fileName is given.
  EXPECT_EQ(send_json("GET", base + "preview?path=sub/f.txt&fileName=ignored")["fileName"], "f.txt");
  EXPECT_EQ(send("POST", base + "open?path=in.txt").text(), "null");
  // The opener receives the resolved target and not the link in.txt, whereas opening the workspace
  // passes the folder as it was stored.
  EXPECT_EQ(opener_calls(), "open " + fs::canonical(ws_ / "sub" / "f.txt").string() + "\n");
  EXPECT_EQ(send("POST", "/api/v1/conversations/c1/workspace/open").text(), "null");
  EXPECT_EQ(opener_calls(), "open " + fs::canonical(ws_ / "sub" / "f.txt").string() + "\nopen " + ws_.string() + "\n");
}

// ---- artifacts and generated files ----

class ArtifactResolve : public WorkspaceFolderTest {};

// Turns an absolute artifact path into one relative to the workspace by comparing resolved paths.
// Parent steps are therefore allowed here, unlike in the file routes: ws/sub/../sub/f.txt gives
// sub/f.txt, while ws/../outside/o.txt is refused for where it ends.
TEST_F(ArtifactResolve, RelativeToTheCanonicalWorkspaceOrRefused) {
  write_file(ws_ / "sub" / "f.txt", "f");
  write_file(outside_ / "o.txt", "o");
  fs::create_symlink(outside_ / "o.txt", ws_ / "escape.txt");
  // This link stands outside ws_ but leads into it, so a comparison of the text alone would
  // wrongly refuse the file reached through it.
  fs::create_directory_symlink(ws_ / "sub", root() / "ws-link");
  struct Row {
    std::string artifact;
    std::optional<std::string> relative;
    std::string error;
  };
  const std::string outside = "生成文件不在该对话的授权工作目录内";
  // The workspace root and its folder sub are refused with the outside message, since an artifact
  // must be a file. A relative or blank path gets its own error, and one that does not exist
  // reports the system's reason.
  const Row rows[] = {
      {(ws_ / "sub" / "f.txt").string(), "sub/f.txt", ""},
      {"  " + (ws_ / "sub" / "f.txt").string() + "\t", "sub/f.txt", ""},
      {(root() / "ws-link" / "f.txt").string(), "sub/f.txt", ""},
      {(ws_ / "sub" / ".." / "sub" / "f.txt").string(), "sub/f.txt", ""},
      {(outside_ / "o.txt").string(), std::nullopt, outside},
      {(ws_ / "escape.txt").string(), std::nullopt, outside},
      {(ws_ / ".." / "outside" / "o.txt").string(), std::nullopt, outside},
      {(ws_ / "sub").string(), std::nullopt, outside},
      {ws_.string(), std::nullopt, outside},
      {(root() / "never").string(), std::nullopt, "无法读取生成文件: No such file or directory"},
      {"sub/f.txt", std::nullopt, "生成文件路径无效"},
      {"   ", std::nullopt, "生成文件路径无效"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.artifact);
    auto answer = send("POST", "/api/v1/conversations/c1/workspace/artifacts/resolve",
                       json{{"artifactPath", r.artifact}}.dump());
    if (r.relative) {
      EXPECT_EQ(answer.status(), 200);
      EXPECT_EQ(json::parse(answer.text()), (json{{"relativePath", *r.relative}}));
    } else {
      EXPECT_EQ(answer.status(), 422);
      EXPECT_TRUE(json::parse(answer.text())["error"].get<std::string>().starts_with(r.error)) << answer.text();
    }
  }
  // The body may also be an array, whose elements fill the fields in order.
  auto array_form = send("POST", "/api/v1/conversations/c1/workspace/artifacts/resolve",
                         json::array({(ws_ / "sub" / "f.txt").string()}).dump());
  EXPECT_EQ(json::parse(array_form.text()), (json{{"relativePath", "sub/f.txt"}}));

  // A bound folder that has gone cannot be resolved against.
  fs::remove_all(ws_);
  // The artifact named here does exist, so the error comes from the missing workspace and not from
  // the file.
  auto gone = send_json("POST", "/api/v1/conversations/c1/workspace/artifacts/resolve",
                        json{{"artifactPath", (outside_ / "o.txt").string()}}.dump());
  EXPECT_TRUE(gone["error"].get<std::string>().starts_with("无法读取工作目录: ")) << gone;
}

// Two entries are newer than the expected first one and must still be left out: up is an upload,
// and super is no longer the latest version. tie-a and tie-b share a creation time and keep the
// order they have in the index.
TEST_F(ArtifactResolve, GeneratedFilesNewestFirstLatestOnly) {
  using storage::file_store::FileEntry;
  auto make = [](std::string id, std::string source, std::string created, bool latest) {
    FileEntry e;
    e.id = std::move(id);
    e.source = std::move(source);
    e.file_name = e.id;
    e.stored_path = e.id;
    e.file_type = "txt";
    e.storage_scope = "workspace";
    e.is_latest = latest;
    e.created_at = std::move(created);
    return e;
  };
  // The index is written directly because the test needs exact creation times and a superseded
  // entry.
  ASSERT_TRUE(storage::file_store::FileStore::write_file_index(
      data_home_, "c1",
      {make("old", "generated", "2025-01-01T00:00:00Z", true), make("up", "upload", "2026-01-01T00:00:00Z", true),
       make("tie-a", "generated", "2025-06-01T00:00:00Z", true), make("super", "generated", "2027-01-01T00:00:00Z", false),
       make("tie-b", "generated", "2025-06-01T00:00:00Z", true), make("new", "generated", "2025-07-01T00:00:00Z", true)}));
  auto listed = send_json("GET", "/api/v1/conversations/c1/generated-files");
  std::vector<std::string> ids;
  for (const auto& v : listed) ids.push_back(v["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"new", "tie-a", "tie-b", "old"}));
  // A conversation with no stored files gives an empty list and no error, but an id that decodes
  // to a:b is refused as invalid.
  EXPECT_EQ(send("GET", "/api/v1/conversations/never/generated-files").text(), "[]");
  EXPECT_EQ(send_json("GET", "/api/v1/conversations/a%3Ab/generated-files"),
            error_body("缺少或无效的 conversationId 参数"));
}

}  // namespace
}  // namespace tarvo::web_api::test

namespace tarvo::web_api::test {
namespace {

// The server's runtime fails the test when a blocking helper (conv.json read and folder creation through
// the store, a canonical path, a stat, a sync) runs on one of its I/O threads; each file route is walked
// once, answering as it always did.
class IoThreadGuard : public WorkspaceFolderTest {};

TEST_F(IoThreadGuard, FileRoutesResolveAndCanonicaliseOffTheIoThread) {
  write_file(ws_ / "sub" / "f.txt", "inside");
  const std::string c1 = "/api/v1/conversations/c1/";
  struct Row {
    const char* method;
    std::string path;
    std::string body;
    int status;
  };
  // The rows include requests that fail, such as none.txt, an unknown file id and nothing.txt, so
  // the error paths are walked as well as the successful ones. The PUT binds c1 to the folder it
  // already has, which leaves the setup usable.
  const Row rows[] = {
      {"GET", c1 + "workspace", "", 200},
      {"GET", c1 + "workspace/directory?path=sub", "", 200},
      {"GET", c1 + "workspace/files/download?path=sub%2Ff.txt", "", 200},
      {"GET", c1 + "workspace/files/preview?path=sub%2Ff.txt", "", 200},
      {"GET", c1 + "workspace/files/download?path=none.txt", "", 422},
      {"POST", c1 + "workspace/files/open?path=sub%2Ff.txt", "", 200},
      {"POST", c1 + "workspace/open", "", 200},
      {"POST", c1 + "workspace/artifacts/resolve", json{{"artifactPath", (ws_ / "sub" / "f.txt").string()}}.dump(), 200},
      {"GET", c1 + "generated-files", "", 200},
      {"GET", c1 + "files/unknown/download", "", 422},
      {"PUT", c1 + "workspace", json{{"path", ws_.string()}}.dump(), 200},
      {"POST", "/api/file", json{{"path", (data_home_ / "nothing.txt").string()}}.dump(), 422},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.method) + " " + r.path);
    auto answer = send(r.method, r.path, r.body);
    // The status shows that the request ran its expected course; a 200 row that ended early with
    // an error would not have reached the file work it is there to exercise.
    EXPECT_EQ(answer.status(), r.status) << answer.text();
  }
}

}  // namespace
}  // namespace tarvo::web_api::test
