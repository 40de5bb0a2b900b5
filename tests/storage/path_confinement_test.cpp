// Every resolver of outside paths: a NUL byte, "..", links and dangling links never lead out of the root,
// and nothing is created outside it.
#include "storage/path_confinement.h"

#include <gtest/gtest.h>

#include "common/path_text.h"
#include "storage/file_manager.h"
#include "storage/file_store/file_index.h"
#include "storage/file_store/file_records.h"
#include "storage/file_store/paths.h"
#include "storage/path_ids.h"
#include "support/test_home.h"

namespace tarvo::storage {
namespace {

namespace fs = std::filesystem;
using tarvo::testing::write_text_file;

// Each test works on two sibling folders below the fixture's home: root_, which the resolvers must
// not leave, and outside_, where the links lead.
class PathConfinement : public tarvo::testing::FreshHomeTest {
 protected:
  void SetUp() override {
    FreshHomeTest::SetUp();
    root_ = root() / "root";
    outside_ = root() / "outside";
    fs::create_directories(root_);
    fs::create_directories(outside_);
    // canonical() fails on a missing path, so this follows the creation. Expected results are
    // built on canon_ because the resolvers return link-free paths, which may differ from root_ if
    // the home itself lies behind a link.
    canon_ = fs::canonical(root_);
  }
  // "escaped" sits beside root_ and is the missing target of one link below, so a resolver that
  // created what a link names would show up here.
  bool outside_untouched() const { return fs::is_empty(outside_) && !fs::exists(root() / "escaped"); }
  fs::path root_, outside_, canon_;
};

TEST_F(PathConfinement, NulBytesAreRefusedByEveryResolver) {
  // The explicit lengths keep the NUL bytes; built from the bare literal, "a.txt\0.png" would end
  // after 5 characters instead of 10.
  const std::string cases[] = {std::string("b/../..\0", 8), std::string("a.txt\0.png", 10),
                               std::string("\0", 1)};
  for (const auto& rel : cases) {
    SCOPED_TRACE(::testing::PrintToString(rel));
    EXPECT_FALSE(resolve_within_root(root_, rel));
    EXPECT_FALSE(resolve_stored_file(root_, rel));
    file_store::FileEntry entry;
    entry.id = "f";
    entry.stored_path = rel;
    entry.storage_scope = "conversation";
    EXPECT_FALSE(file_store::resolve_file_entry_path(root_, "c1", entry));
    EXPECT_FALSE(ConversationId::parse(rel));
    EXPECT_FALSE(PersonaId::parse(rel));
    EXPECT_FALSE(path_landing(root_ / rel));
    EXPECT_FALSE(normalize_relative_path(rel));  // archive entry names and cloud paths
  }
  EXPECT_TRUE(outside_untouched());
}

TEST_F(PathConfinement, DanglingLinksAreJudgedByTheirTarget) {
  // For these links fs::exists() answers false, as it follows them to a missing target. A resolver
  // that took that for a free name would let a later write go through the link.
  fs::create_symlink(root() / "escaped", root_ / "to_outside_file");       // missing target outside
  fs::create_symlink(outside_ / "missing_dir", root_ / "to_outside_dir");  // missing folder outside
  fs::create_symlink(root_ / "later.txt", root_ / "to_inside_file");       // missing target inside
  // A relative target counts from the link's own folder, so this one means root_/../outside/rel.
  fs::create_symlink("../outside/rel", root_ / "relative_out");            // relative, leads out
  fs::create_symlink(root_ / "loop_b", root_ / "loop_a");
  fs::create_symlink(root_ / "loop_a", root_ / "loop_b");
  // In "missing/../to_outside_file" the first component does not exist, yet the link after the
  // ".." must still be followed. The loop has no end to judge and is refused too.
  for (const char* rel : {"to_outside_file", "to_outside_dir/x.txt", "relative_out", "relative_out/y",
                          "missing/../to_outside_file", "loop_a"}) {
    SCOPED_TRACE(rel);
    EXPECT_FALSE(resolve_within_root(root_, rel));
  }
  EXPECT_TRUE(outside_untouched());

  auto inside = resolve_within_root(root_, "to_inside_file");
  ASSERT_TRUE(inside) << inside.error().full_text();
  // The result is the link's target, not the link, and the target need not exist.
  EXPECT_EQ(*inside, canon_ / "later.txt");
}

TEST_F(PathConfinement, LandingFollowsLinksLikeTheKernel) {
  fs::create_directories(root_ / "real" / "sub");
  fs::create_symlink(root_ / "real", root_ / "alias");
  fs::create_symlink("sub", root_ / "real" / "rel");
  // "alias/rel/new.txt" crosses two links: alias gives real, then rel gives sub beside it, so it
  // lands on real/sub/new.txt. A ".." after a missing folder just drops that folder:
  // missing/deeper/../z becomes missing/z.
  struct Case {
    const char* rel;
    fs::path expected;  // below the canonical root
  } cases[] = {
      {"alias/sub", "real/sub"}, {"alias/rel/new.txt", "real/sub/new.txt"}, {"alias/../x", "x"},
      {"real/sub/../../y", "y"}, {"missing/deeper/../z", "missing/z"},      {"./real//sub/", "real/sub"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    auto landed = path_landing(root_ / c.rel);
    ASSERT_TRUE(landed) << landed.error().full_text();
    EXPECT_EQ(*landed, canon_ / c.expected);
  }
}

TEST_F(PathConfinement, FileEntriesStayInsideTheirFolderThroughLinks) {
  const ConversationId id = "c1";
  const fs::path conv = file_store::conversation_dir(root_, id);
  fs::create_directories(conv / "uploads");
  write_text_file(conv / "uploads" / "a.pdf", "a");
  fs::create_symlink(outside_, conv / "out");
  fs::create_symlink(outside_ / "new.bin", conv / "dangling");
  // b.pdf and c.pdf are never created, so acceptance depends on where a path lands, not on the
  // file being there. "out" alone is refused as well, since the link itself resolves to outside_.
  struct Case {
    const char* stored;
    bool accepted;
  } cases[] = {
      {"uploads/a.pdf", true},   {"uploads\\b.pdf", true}, {"./uploads/./c.pdf", true},
      {"out/secret.txt", false}, {"out", false},           {"dangling", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    file_store::FileEntry entry;
    entry.id = "f";
    entry.stored_path = c.stored;
    entry.storage_scope = "conversation";
    auto resolved = file_store::resolve_file_entry_path(root_, "c1", entry);
    EXPECT_EQ(resolved.has_value(), c.accepted)
        << (resolved ? resolved->string() : resolved.error().message());
    if (resolved) {
      EXPECT_TRUE(lies_within(*resolved, fs::canonical(conv)));
    }
  }
  // A workspace entry is confined to its storage root the same way.
  const fs::path workspace = root() / "ws";
  fs::create_directories(workspace);
  fs::create_symlink(outside_, workspace / "link");
  file_store::FileEntry entry;
  entry.id = "w";
  entry.stored_path = "link/x.png";
  entry.storage_scope = "workspace";
  // The entry carries its own root, a folder beside root_, so the link is judged against that
  // folder.
  entry.storage_root = file_store::FileStorageRoot{"default", workspace.string(), std::nullopt};
  EXPECT_FALSE(file_store::resolve_file_entry_path(root_, "c1", entry));
}

TEST_F(PathConfinement, IdsThatBecomePathComponentsAreCheckedTypes) {
  for (const char* good : {"c1", "550e8400-e29b-41d4-a716-446655440000", "会话", ".hidden", "a b"}) {
    EXPECT_TRUE(ConversationId::parse(good)) << good;
    EXPECT_TRUE(PersonaId::parse(good)) << good;
  }
  // "." would name the parent folder itself, ".." the one above, and a separator would reach more
  // than one level. The backslash counts as a separator on every platform.
  for (const char* bad : {"", ".", "..", "/etc", "a/b", "a\\b", "/"}) {
    EXPECT_FALSE(ConversationId::parse(bad)) << bad;
    EXPECT_FALSE(PersonaId::parse(bad)) << bad;
  }
  EXPECT_FALSE(ConversationId::parse("a:b"));
  EXPECT_EQ(ConversationId::parse("/abs").error().message(), "invalid conversation id: \"/abs\"");
  EXPECT_EQ(PersonaId::parse("..").error().message(), "Invalid persona id: \"..\"");
  // The builders only take the checked type, so an absolute id can no longer replace the root.
  EXPECT_EQ(file_store::conversation_dir(root_, ConversationId("c1")), root_ / "conversations" / "c1");
  // parse() reports a bad id as an error value, while direct construction throws, so no object
  // with an unchecked id comes to exist.
  EXPECT_THROW(ConversationId(".."), std::invalid_argument);
}

}  // namespace
}  // namespace tarvo::storage
