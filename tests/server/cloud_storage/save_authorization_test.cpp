// The save-location registry: one-time authorizations, their 300-second validity, the entry of a download
// in flight, and the commit under the registry and account locks.
#include "server/cloud_storage/save_authorization.h"

#include <regex>

#include <gtest/gtest.h>

#include "storage/current_user_storage.h"
#include "support/test_home.h"

namespace tarvo::server::cloud_storage {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Checks how a save location is granted, taken, cancelled and finally used for a finished
// download. A grant gives a text bound to one item and one destination; taking it yields a handle
// whose entry stays in the registry table until it is released or the download is finished. The
// registry reads its time from the fixture, so tests move the clock by assignment instead of
// waiting. Finishing needs a live, uncancelled entry and the account scope that was captured
// earlier.
class CloudSaveAs : public tarvo::testing::FreshHomeTest {
 protected:
  std::shared_ptr<SaveAuthorizationRegistry> registry_ =
      std::make_shared<SaveAuthorizationRegistry>([this] { return now_; });
  Clock::time_point now_ = Clock::now();
};

// Each row grants a text for item i1, moves the clock by the row's age and takes it once.
TEST_F(CloudSaveAs, TakeRows) {
  struct Row {
    const char* name;
    std::chrono::milliseconds age;
    const char* item;  // the item the save-as asks for
    bool cancel_first;
    bool taken;       // the first take succeeds
    // A successful take keeps the entry for the running download. A failed one removes it, even
    // when only the item was wrong, so a text cannot be tried again with another item.
    bool entry_left;  // an entry stays after the first take
  };
  // The limit itself is already too late: at 299.9 s the take works, at exactly 300 s it does not.
  const Row rows[] = {
      {"fresh", 0ms, "i1", false, true, true},      {"299.9 s", 299'900ms, "i1", false, true, true},
      {"300 s", 300s, "i1", false, false, false},   {"wrong item", 0ms, "i2", false, false, false},
      {"cancelled", 0ms, "i1", true, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Clock::time_point granted = now_;
    auto text = registry_->grant("i1", tarvo_home() / "out.txt");
    ASSERT_TRUE(text) << text.error().message();
    // The pattern is a version 4 UUID in lower case: the third group starts with 4 and the fourth
    // with 8, 9, a or b.
    EXPECT_TRUE(std::regex_match(
        *text, std::regex("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")));
    if (row.cancel_first) {
      EXPECT_EQ(registry_->cancel("i1", *text), SaveAuthorizationRegistry::CancelOutcome::Cancelled);
    }
    now_ = granted + row.age;
    // Blanks and a newline around the text are ignored when it is taken.
    auto taken = take_save_authorization(registry_, row.item, "  " + *text + "\n");
    EXPECT_EQ(taken != nullptr, row.taken);
    if (taken) {
      EXPECT_EQ(taken->destination(), tarvo_home() / "out.txt");
      EXPECT_EQ(taken->authorization(), *text);
      // A second take while the download runs gives nothing and leaves the running one alone.
      EXPECT_EQ(take_save_authorization(registry_, "i1", *text), nullptr);
      EXPECT_FALSE(taken->cancel().is_cancelled());
    }
    EXPECT_EQ(registry_->table().lock().value()->count(*text), row.entry_left ? 1u : 0u);
    // Once gone (released, or removed at take), the text never works again, for any item.
    taken.reset();
    // Dropping the handle removes the entry of a successful take; in the other rows it was gone
    // already.
    EXPECT_EQ(registry_->table().lock().value()->count(*text), 0u);
    EXPECT_EQ(take_save_authorization(registry_, "i1", *text), nullptr);
    // Puts the clock back so that the next row's age counts from the same start.
    now_ = granted;
  }
}

TEST_F(CloudSaveAs, GrantDropsExpiredUntakenEntriesButNotDownloadsInFlight) {
  auto idle = registry_->grant("i1", tarvo_home() / "a");
  auto running = registry_->grant("i2", tarvo_home() / "b");
  auto taken = take_save_authorization(registry_, "i2", *running);
  ASSERT_TRUE(taken);
  // Both entries are now past 300 s. The next grant sweeps out the untaken one, while the handle
  // still held here protects the other.
  now_ += 301s;
  ASSERT_TRUE(registry_->grant("i3", tarvo_home() / "c"));
  auto table = registry_->table().lock().value();
  EXPECT_EQ(table->count(*idle), 0u);
  EXPECT_EQ(table->count(*running), 1u);
}

TEST_F(CloudSaveAs, CancelRows) {
  auto text = registry_->grant("i1", tarvo_home() / "a").value();
  // Neither of the two refused calls has an effect: the correct call further down still finds the
  // entry and cancels it.
  EXPECT_EQ(registry_->cancel("i2", text), SaveAuthorizationRegistry::CancelOutcome::OtherItem);
  EXPECT_EQ(registry_->cancel("i1", "unknown"), SaveAuthorizationRegistry::CancelOutcome::NotFound);
  EXPECT_EQ(registry_->cancel("i1", " " + text), SaveAuthorizationRegistry::CancelOutcome::Cancelled);
  EXPECT_EQ(registry_->table().lock().value()->count(text), 1u);  // the entry stays
}

TEST_F(CloudSaveAs, FinishRenamesOnlyForTheSameAccountAndTheLiveEntry) {
  auto storage = std::make_shared<storage::CurrentUserStorage>(tarvo_home());
  ASSERT_TRUE(storage->activate(42, 7));
  // Captured once before the rows. The last row signs in again and thereby moves the generation
  // on, so a row added after it would be refused with this old value.
  const std::uint64_t generation = storage->scope_generation();
  const fs::path dir = tarvo_home() / "dest";
  fs::create_directories(dir);
  struct Row {
    const char* name;
    bool switch_account;
    bool cancel;
    bool released;
    const char* failure;
  };
  const Row rows[] = {
      {"saved", false, false, false, nullptr},
      {"cancelled", false, true, false, "云端下载已取消"},
      {"released", false, false, true, "云端下载已结束"},
      {"account switched", true, false, false, "账号已切换，已取消旧账号的云端下载"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path destination = dir / (std::string(row.name) + ".txt");
    auto text = registry_->grant("i1", destination).value();
    // The handle lives until the end of the row, so the missing entry checked below was removed by
    // the finish or the explicit release, not by the handle.
    auto taken = take_save_authorization(registry_, "i1", text);
    ASSERT_TRUE(taken);
    const fs::path temporary = dir / ".part";
    tarvo::testing::write_text_file(temporary, "verified");
    // Cancelling leaves the entry in the table and marks it, while releasing takes it out; the two
    // therefore end in different messages.
    if (row.cancel) (void)registry_->cancel("i1", text);
    if (row.released) release_save_authorization(*registry_, text);
    std::uint64_t at = generation;
    // The same pair 42 and 7 is activated again, so the generation is the only thing that tells
    // the two sign-ins apart.
    if (row.switch_account) {
      storage->deactivate();
      ASSERT_TRUE(storage->activate(42, 7));
    }
    SaveFinishContext context{registry_, text, storage, 42, 7, at};
    auto done = finish_cloud_download_if_account_current(temporary, destination, context);
    // The temporary file is gone after every outcome: renamed to the destination on success,
    // deleted on a refusal.
    EXPECT_FALSE(fs::exists(temporary));
    EXPECT_EQ(registry_->table().lock().value()->count(text), 0u);
    if (row.failure) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().text(), row.failure);
      EXPECT_FALSE(fs::exists(destination));
    } else {
      ASSERT_TRUE(done) << done.error().text();
      EXPECT_EQ(tarvo::testing::read_text_file(destination), "verified");
    }
  }
}

}  // namespace
}  // namespace tarvo::server::cloud_storage
