// The owner's lock sits on the folder itself: whatever becomes of the name tag in it while the owner runs
// (removed, replaced by a rename, made a folder or a dangling link, made read-only), a second claim of the
// folder, by any of its names, is refused; a damaged tag never keeps a rightful owner out; the lock goes with
// its holder and never with a child it started.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "platform/folder_owner_lock.h"
#include "platform/process.h"
#include "support/test_home.h"

namespace tarvo::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kTag = "owner.lock";

// Claims the folder and returns the lock, or null after recording a test failure. An error and a
// refusal are reported apart: the first has no attempt to look at, the second has one without a
// lock. ADD_FAILURE is used because the ASSERT macros need a function returning void.
std::unique_ptr<FolderOwnerLock> own(const fs::path& folder, const std::string& program = "first") {
  auto attempt = try_own_folder(folder, kTag, program);
  if (!attempt) {
    ADD_FAILURE() << attempt.error().full_text();
    return nullptr;
  }
  EXPECT_TRUE(attempt->lock) << "refused, held by pid " << attempt->holder.value_or(FolderOwner{}).pid;
  return std::move(attempt->lock);
}

// The tag is the owner's pid, a space, the program name and a newline, so pid 4242 gives "4242
// first". The test process is itself the owner, hence getpid().
const std::string kOwnTag = std::to_string(::getpid()) + " first\n";

struct Damage {
  const char* name;
  std::function<void(const fs::path& tag, const fs::path& scratch)> apply;
  // True for the read-only case alone: mode 0400 still lets the tag be read, while the other kinds
  // of damage leave no pid under that name.
  bool holder_readable;  // whether the refused one can still name the holder
};

const Damage kDamages[] = {
    {"removed", [](const fs::path& tag, const fs::path&) { fs::remove(tag); }, false},
    {"replaced by a rename",
     [](const fs::path& tag, const fs::path& scratch) {
       testing::write_text_file(scratch / "other", "");
       // The name now leads to a different inode. A lock taken on the tag file would stay with the
       // old inode, and a newcomer opening the name would not meet it.
       fs::rename(scratch / "other", tag);
     },
     false},
    {"made a folder",
     [](const fs::path& tag, const fs::path&) {
       fs::remove(tag);
       fs::create_directory(tag);
     },
     false},
    {"made a dangling link",
     [](const fs::path& tag, const fs::path& scratch) {
       fs::remove(tag);
       fs::create_symlink(scratch / "nowhere", tag);
     },
     false},
    {"made read-only", [](const fs::path& tag, const fs::path&) { ::chmod(tag.c_str(), 0400); }, true},
};

TEST(FolderOwnerOnTheFolder, AnyDamageToTheTagWhileTheOwnerRunsStillRefusesASecondOwner) {
  for (const Damage& damage : kDamages) {
    SCOPED_TRACE(damage.name);
    testing::TempDir dir;
    const fs::path folder = dir.path() / "home";
    fs::create_directory(folder);
    fs::create_directory(dir.path() / "scratch");
    auto first = own(folder);
    ASSERT_TRUE(first);
    EXPECT_EQ(testing::read_text_file(folder / kTag), kOwnTag);
    damage.apply(folder / kTag, dir.path() / "scratch");

    // The rival claim comes from the same process, so the lock has to conflict between two
    // openings of the folder and not just between processes.
    auto second = try_own_folder(folder, kTag, "second");
    ASSERT_TRUE(second) << second.error().full_text();
    EXPECT_FALSE(second->lock) << "a second owner got in";
    // A refusal carries a holder even when nobody can be named; pid 0 then stands for unknown.
    ASSERT_TRUE(second->holder);
    if (damage.holder_readable) {
      EXPECT_EQ(second->holder->pid, ::getpid());
      EXPECT_EQ(second->holder->program, "first");
    } else {
      EXPECT_EQ(second->holder->pid, 0) << "a tag that is gone names nobody";
    }
    first.reset();
    // The lock returned here is a temporary and is released again at the end of the statement.
    EXPECT_TRUE(own(folder, "third")) << "the folder is free once its owner is gone";
  }
}

TEST(FolderOwnerOnTheFolder, EveryNameOfTheFolderMeetsTheSameLock) {
  testing::TempDir dir;
  const fs::path folder = dir.path() / "home";
  fs::create_directory(folder);
  fs::create_directory_symlink(folder, dir.path() / "link");
  auto first = own(folder);
  ASSERT_TRUE(first);
  const fs::path before = fs::current_path();
  // The relative names in the list resolve against the working directory, which belongs to the
  // whole process; it is put back after the loop for the tests that follow.
  fs::current_path(dir.path());
  for (const fs::path& name : {dir.path() / "link", fs::path("home"), fs::path("./home/./"),
                               dir.path() / "scratch" / ".." / "home", fs::path("link/")}) {
    SCOPED_TRACE(name.string());
    // The system walks "scratch/.." step by step, so scratch must exist for that name to reach
    // home. Creating it again in later rounds is no error.
    fs::create_directories(dir.path() / "scratch");
    auto second = try_own_folder(name, kTag, "second");
    ASSERT_TRUE(second) << second.error().full_text();
    EXPECT_FALSE(second->lock);
    ASSERT_TRUE(second->holder);
    EXPECT_EQ(second->holder->pid, ::getpid());
  }
  fs::current_path(before);
}

TEST(FolderOwnerOnTheFolder, ADamagedTagNeverKeepsARightfulOwnerOut) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& tag, const fs::path& scratch)> damage;
    // False for the folder case alone: there the claim succeeds although no tag can be written.
    bool tag_rewritten;
  };
  const Case cases[] = {
      {"a folder", [](const fs::path& tag, const fs::path&) { fs::create_directory(tag); }, false},
      {"a dangling link",
       [](const fs::path& tag, const fs::path& scratch) { fs::create_symlink(scratch / "nowhere", tag); }, true},
      {"a link to a file elsewhere",
       [](const fs::path& tag, const fs::path& scratch) {
         testing::write_text_file(scratch / "elsewhere", "keep me");
         fs::create_symlink(scratch / "elsewhere", tag);
       },
       true},
      {"read-only",
       [](const fs::path& tag, const fs::path&) {
         // Process 1 exists on a running system, so this tag names a live pid that does not hold
         // the folder. The claim must be decided by the lock and not by the tag's text.
         testing::write_text_file(tag, "1 gone\n");
         ::chmod(tag.c_str(), 0400);
       },
       true},
      {"garbage", [](const fs::path& tag, const fs::path&) { testing::write_text_file(tag, "\x01\xff not a pid"); },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::path folder = dir.path() / "home";
    fs::create_directory(folder);
    fs::create_directory(dir.path() / "scratch");
    c.damage(folder / kTag, dir.path() / "scratch");
    auto first = own(folder);
    ASSERT_TRUE(first);
    if (c.tag_rewritten) {
      // Checked before the content, because reading through a link would show the right text even
      // if it had been written into the link's target.
      EXPECT_FALSE(fs::is_symlink(folder / kTag)) << "the tag is the owner's own file again";
      EXPECT_EQ(testing::read_text_file(folder / kTag), kOwnTag);
    } else {
      EXPECT_TRUE(fs::is_directory(folder / kTag)) << "a folder of that name is left as it is";
    }
    // The file exists only in the case that links the tag to it; the other cases skip this check.
    if (fs::exists(dir.path() / "scratch" / "elsewhere")) {
      EXPECT_EQ(testing::read_text_file(dir.path() / "scratch" / "elsewhere"), "keep me")
          << "nothing written through a link";
    }
    // Nothing else is left beside the tag (no temporary of its write).
    std::size_t entries = 0;
    // directory_iterator leaves out "." and "..", so the single entry expected is the tag itself.
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++entries;
    EXPECT_EQ(entries, 1u);
    // The damage must not weaken the lock either: a second claim is refused even where the tag is
    // a folder and names no owner.
    auto second = try_own_folder(folder, kTag, "second");
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->lock);
  }
}

TEST(FolderOwnerOnTheFolder, AFolderThatCannotBeOpenedIsAnErrorNotAHolder) {
  testing::TempDir dir;
  testing::write_text_file(dir.path() / "file", "");
  // One path does not exist and the other is no directory. Both must fail the outer result, since
  // an attempt without a lock would read as "held by someone else".
  for (const fs::path& folder : {dir.path() / "missing", dir.path() / "file"}) {
    SCOPED_TRACE(folder.string());
    auto attempt = try_own_folder(folder, kTag, "first");
    ASSERT_FALSE(attempt);
    EXPECT_NE(attempt.error().full_text().find(folder.string()), std::string::npos) << attempt.error().full_text();
  }
}

TEST(FolderOwnerOnTheFolder, AChildNeverKeepsTheFolder) {
  testing::TempDir dir;
  const fs::path folder = dir.path() / "home";
  fs::create_directory(folder);
  auto first = own(folder);
  ASSERT_TRUE(first);
  // A child that outlives its parent's hold: the hold is the parent's alone.
  auto child = Command("sleep").arg("60").set_stdin(Stdio::discard).spawn();
  ASSERT_TRUE(child) << child.error().full_text();
  // A lock tied to an open file lasts until every descriptor of that opening is closed. Had the
  // child inherited one, the folder would stay taken for as long as sleep runs, up to 60 seconds,
  // and the next claim would be refused.
  first.reset();
  EXPECT_TRUE(own(folder, "next")) << "the child kept the folder";
  (void)child->kill_tree();
  (void)child->wait();
}

}  // namespace
}  // namespace tarvo::platform
