// Local project identity resolution over conversations written by the store itself.
#include "server/projects/project_identity.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "storage/file_store/conversation_meta.h"
#include "storage/file_store/conversation_records.h"
#include "storage/file_store/file_store.h"
#include "storage/file_store/workspace_binding.h"
#include "storage/text_io.h"
#include "support/test_home.h"

namespace tarvo::server::projects {
namespace {

namespace fs = std::filesystem;
namespace fs_store = storage::file_store;

// Each test works in its own temporary directory, which holds the store, the home and user roots
// and the folder work/Demo. The tests write conversations through the store, run the resolver,
// then read the tags and the bindings back from disk.
class ProjectIdentityResolve : public ::testing::Test {
 protected:
  ProjectIdentityResolve() : store_(dir_.path() / "store") { fs::create_directories(work_); }

  // Creates a conversation bound to the folder, tagged with a project when source is given. The
  // workspace label is the fixed text "Demo", whatever the folder is called. A failed ASSERT
  // leaves this helper but not the test that called it.
  void conversation(const std::string& id, const fs::path& folder, const std::string& authorized_at,
                    std::optional<fs_store::ConversationSourceProject> source = std::nullopt) {
    ASSERT_TRUE(store_.ensure_conversation(id, "t"));
    ASSERT_TRUE(fs_store::set_conversation_workspace(
        store_.root(), id,
        fs_store::PersistedAuthorizedWorkspace{"w-" + id, folder.string(), "Demo", authorized_at}, false));
    if (source) {
      ASSERT_TRUE(store_.set_source_project(id, *source));
    }
  }
  // Reads the metadata again through the store's root path, so it shows what was persisted.
  std::optional<fs_store::ConversationSourceProject> source_of(const std::string& id) {
    return fs_store::read_conversation_meta(store_.root(), id).value().source_project;
  }
  // The placeholder keeps an absent or unreadable file apart from an empty one when two states are
  // compared.
  std::string bindings_bytes() const {
    return storage::read_file_bytes(project_bindings_path(roots_.user_root)).value_or("<missing>");
  }

  // Declared first because the members after it take their paths from it, and members are
  // initialized in order of declaration.
  tarvo::testing::TempDir dir_;
  fs_store::FileStore store_;
  ProjectRoots roots_{dir_.path() / "home", dir_.path() / "user"};
  fs::path work_ = dir_.path() / "work" / "Demo";
};

TEST_F(ProjectIdentityResolve, TaggedConversationLeadsItsFolderAndSecondRunWritesNothing) {
  conversation("c1", work_, "2026-01-01T00:00:00+00:00");
  // The trailing slash is another spelling of c1's folder. Both conversations must fall into one
  // group for c1 to receive P.
  conversation("c2", work_.string() + "/", "2026-02-02T00:00:00+00:00",
               fs_store::ConversationSourceProject{"P", "Proj"});
  conversation("c3", roots_.home_root / "defaultFolder", "2026-03-03T00:00:00+00:00");
  auto first = resolve_local_project_identity(store_, roots_);
  ASSERT_TRUE(first) << first.error().full_text();
  // The count is of conversations written: c1 gains the tag, c2 already has it, and c3 in the
  // default folder stays untagged.
  EXPECT_EQ(*first, 1u);
  EXPECT_EQ(source_of("c1")->id, "P");
  EXPECT_EQ(source_of("c1")->name, "Proj");
  EXPECT_FALSE(source_of("c3"));
  auto bindings = load_project_bindings(roots_.user_root).value();
  ASSERT_EQ(bindings.projects.count("P"), 1u);
  // The link time is the earliest authorization in the group, January from c1, although the tag
  // came from c2, authorized in February.
  EXPECT_EQ(bindings.projects.at("P").linked_at, "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(bindings.projects.at("P").root_path, work_);
  // Comparing raw bytes also reveals a change in format or order that the parsed bindings would
  // hide.
  const std::string before = bindings_bytes();
  auto second = resolve_local_project_identity(store_, roots_);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, 0u);
  EXPECT_EQ(bindings_bytes(), before);
}

TEST_F(ProjectIdentityResolve, RuleRows) {
  // A bound folder keeps its project against the votes; otherwise the majority, then the smaller id.
  const fs::path bound = dir_.path() / "work" / "Bound";
  const fs::path voted = dir_.path() / "work" / "Voted";
  const fs::path tied = dir_.path() / "work" / "Tied";
  const fs::path fresh = dir_.path() / "work" / "Fresh";
  for (const auto& f : {bound, voted, tied, fresh}) fs::create_directories(f);
  CloudProjectBindings bindings;
  // The binding is saved before the run, so a1's vote for A meets a folder that already belongs to
  // B.
  bindings.projects["B"] = {"Bee", bound, "2020"};
  ASSERT_TRUE(save_project_bindings(roots_.user_root, bindings));
  conversation("a1", bound, "t", fs_store::ConversationSourceProject{"A", "Ay"});
  conversation("v1", voted, "t", fs_store::ConversationSourceProject{"A", "Ay"});
  // Bx has two votes against one for A. Its two voters disagree on the name, and Bx1, from v2, is
  // the one the whole group gets.
  conversation("v2", voted, "t", fs_store::ConversationSourceProject{"Bx", "Bx1"});
  conversation("v3", voted, "t", fs_store::ConversationSourceProject{"Bx", "Bx2"});
  // Y, X and bad/id have one vote each. X comes first in byte order, so w1 and w3 are both
  // retagged to it.
  conversation("w1", tied, "t", fs_store::ConversationSourceProject{"Y", "y"});
  conversation("w2", tied, "t", fs_store::ConversationSourceProject{"X", "x"});
  conversation("w3", tied, "t", fs_store::ConversationSourceProject{"bad/id", "z"});
  conversation("z1", fresh, "t");
  auto written = resolve_local_project_identity(store_, roots_);
  ASSERT_TRUE(written) << written.error().full_text();
  EXPECT_EQ(source_of("a1")->id, "B");
  EXPECT_EQ(source_of("v1")->id, "Bx");
  EXPECT_EQ(source_of("v1")->name, "Bx1");
  // v3 had the right id but the name Bx2. A differing name is enough for a write, which is why v3
  // is in the count below.
  EXPECT_EQ(source_of("v3")->name, "Bx1");
  EXPECT_EQ(source_of("w1")->id, "X");
  EXPECT_EQ(source_of("w3")->id, "X");
  // With no binding and no votes a new id is made: a fixed prefix and a random UUID, recognizable
  // by the version digit 4 and a variant digit from 8 to b.
  EXPECT_TRUE(std::regex_match(
      source_of("z1")->id,
      std::regex("cloud-project-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  // The new project is named after the workspace label, not after the folder Fresh.
  EXPECT_EQ(source_of("z1")->name, "Demo");
  // Eight conversations were examined. v2 and w2 already carried the winning id and name, so they
  // are not written.
  EXPECT_EQ(*written, 6u);  // a1, v1, v3, w1, w3, z1
  EXPECT_EQ(load_project_bindings(roots_.user_root).value().projects.at("B").root_path, bound);
}

TEST_F(ProjectIdentityResolve, BrokenBindingsFileStopsBeforeAnyWrite) {
  conversation("c1", work_, "t");
  // An output stream creates no directories, so the parent must exist before the broken file can
  // be written.
  fs::create_directories(project_bindings_path(roots_.user_root).parent_path());
  { std::ofstream(project_bindings_path(roots_.user_root)) << "{broken"; }
  auto result = resolve_local_project_identity(store_, roots_);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message().starts_with("读取云端项目本机关联失败: "));
  // An untagged c1 shows that the bindings are loaded before conversations are touched, and the
  // unchanged bytes below show that an unreadable file is not replaced with a fresh one.
  EXPECT_FALSE(source_of("c1"));
  EXPECT_EQ(bindings_bytes(), "{broken");
}

}  // namespace
}  // namespace tarvo::server::projects
