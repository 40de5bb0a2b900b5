/*
 * Exercises the per-account storage scope: activating a tenant and user pair makes that account's
 * folder tree under the home and swaps in its paths, key and file store, and deactivating takes
 * them away. Successful activations and deactivations both add one to a generation, so a key
 * together with its generation tells a current scope from a stale one. Further tests cover what
 * hangs on the scope: account handles and their leaving signals, the file store and conversation
 * folder fallbacks, and the skill file. Folder names and account markers are checked from plain
 * keys and paths, with no activation.
 */
#include "storage/current_user_storage.h"

#include <atomic>
#include <limits>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "storage/file_store/file_store.h"
#include "support/test_home.h"

namespace tarvo::storage {
namespace {

using tarvo::testing::read_text_file;
using tarvo::testing::write_text_file;

namespace fs = std::filesystem;

class UserStorage : public tarvo::testing::FreshHomeTest {
 protected:
  // Builds the storage on the first call and hands back the same object afterwards. A test can
  // therefore give storage() to a resolver and later call storage()->activate(), and the resolver
  // sees the new scope.
  std::shared_ptr<CurrentUserStorage> storage() {
    if (!storage_) storage_ = std::make_shared<CurrentUserStorage>(tarvo_home());
    return storage_;
  }
  std::shared_ptr<CurrentUserStorage> storage_;
};

// With no scope the plain getters answer null or empty, while the require functions turn the same
// state into an error with the login message. Key {0, 0} with generation 0 matches the starting
// counter and still is not current, so a zeroed key cannot pass for a login.
TEST_F(UserStorage, NothingIsActiveAfterConstruction) {
  auto s = storage();
  EXPECT_EQ(s->file_store(), nullptr);
  EXPECT_FALSE(s->paths());
  EXPECT_FALSE(s->current_user_key());
  EXPECT_EQ(s->scope_generation(), 0u);
  EXPECT_FALSE(s->is_current(UserKey{0, 0}, 0));
  auto req = s->require_paths();
  ASSERT_FALSE(req);
  EXPECT_EQ(req.error().message(), "未登录");
  auto key = require_current_user_key(*s);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message(), "未登录");
}

TEST_F(UserStorage, FolderNames) {
  struct Case {
    UserKey key;
    std::string name;
  };
  // Ids are signed and written in plain decimal with their sign, so {-1, 7} gives t_-1__u_7. The
  // last row pins both ends of the 64-bit range, where a narrower integer type would change the
  // digits.
  const Case cases[] = {
      {{12, 345}, "t_12__u_345"},
      {{-1, 7}, "t_-1__u_7"},
      {{0, 0}, "t_0__u_0"},
      {{std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()},
       "t_-9223372036854775808__u_9223372036854775807"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(user_folder_name(c.key), c.name);
    EXPECT_EQ(user_root_dir(tarvo_home(), c.key), tarvo_home() / "users" / c.name);
  }
  EXPECT_EQ(user_agents_dir(tarvo_home(), {1, 2}), tarvo_home() / "users" / "t_1__u_2" / "agents");
  EXPECT_EQ(user_api_data_dir(tarvo_home(), {1, 2}), tarvo_home() / "users" / "t_1__u_2" / "api-data");
  EXPECT_EQ(global_state_path(tarvo_home()), tarvo_home() / "global" / "state.json");
}

TEST_F(UserStorage, ActivateCreatesTheLayoutAndAdvancesTheGeneration) {
  auto s = storage();
  ASSERT_TRUE(s->activate(12, 345));
  const fs::path root = tarvo_home() / "users" / "t_12__u_345";
  const char* folders[] = {
      "conversations", "shared/cognitive",   "shared/cache",  "audit",  "schedules",
      "agenda/items",  "agenda/occurrences", "skills",        "agents", "subagent_transcripts",
      "api-data",      "screenshots",        "site-profiles", "logs",   "channels",
      "turn_stages"};
  // The folders must exist as soon as activate returns, including nested ones such as
  // shared/cache, whose parents have to be made too. The size check after the loop catches a
  // folder added to the layout but not to this list.
  for (const char* f : folders) EXPECT_TRUE(fs::is_directory(root / f)) << f;
  EXPECT_EQ(user_root_layout().size(), 16u);
  EXPECT_EQ(s->scope_generation(), 1u);
  auto kg = require_current_user_key(*s);
  ASSERT_TRUE(kg);
  EXPECT_EQ(kg->key, (UserKey{12, 345}));
  EXPECT_EQ(kg->generation, 1u);
  EXPECT_TRUE(s->is_current(kg->key, 1));
  auto paths = s->require_paths();
  ASSERT_TRUE(paths);
  EXPECT_EQ(paths->home_root, tarvo_home());
  EXPECT_EQ(paths->user_root, root);
  ASSERT_NE(s->file_store(), nullptr);
  EXPECT_EQ(s->file_store()->root(), root);

  // Holding the first store across the next activation keeps that object alive, so a new store
  // cannot land on its address and make the pointer comparison misleading.
  auto first_store = s->file_store();
  ASSERT_TRUE(s->activate(12, 345));
  EXPECT_EQ(s->scope_generation(), 2u);
  // Key {12, 345} is unchanged, but the generation went from 1 to 2, so work that remembered
  // generation 1 counts as stale.
  EXPECT_FALSE(s->is_current(kg->key, 1));
  EXPECT_TRUE(s->is_current(kg->key, 2));
  EXPECT_NE(s->file_store(), first_store) << "a fresh store per activation";
  EXPECT_EQ(first_store->root(), root) << "earlier holders keep their store";

  ASSERT_TRUE(s->activate(-1, 7));
  EXPECT_TRUE(fs::is_directory(tarvo_home() / "users" / "t_-1__u_7" / "turn_stages"));
  // Generation 3 is the current one, yet the former account's key fails with it: key and
  // generation must both match.
  EXPECT_FALSE(s->is_current(UserKey{12, 345}, 3));
  EXPECT_TRUE(s->is_current(UserKey{-1, 7}, 3));
}

// Work holds its account's handle to its end: only that account's leaving ends it.
TEST_F(UserStorage, AHandleEndsWhenItsAccountLeavesAndOnlyThen) {
  auto s = storage();
  ASSERT_TRUE(s->activate(12, 345));
  auto hers = s->account_handle();
  ASSERT_NE(hers, nullptr);
  ASSERT_TRUE(s->activate(12, 345));
  EXPECT_FALSE(hers->left()) << "the same account activated again has not left";
  // Taken after the second activation of the same account. Both this handle and the earlier one
  // must end when 12/346 comes in, so activating an account again must not cut its older handles
  // off from its leaving.
  auto again = s->account_handle();
  ASSERT_TRUE(s->activate(12, 346));
  EXPECT_TRUE(hers->left());
  EXPECT_TRUE(again->left());
  // Leaving needs no successor: a plain deactivation ends the handle as well.
  auto his = s->account_handle();
  s->deactivate();
  EXPECT_TRUE(his->left());
  EXPECT_EQ(hers->user_root(), tarvo_home() / "users" / "t_12__u_345") << "a handle keeps its account's folders";
}

// The leaving is also told: each handle's signal fires once its account leaves (and not when the same
// account is activated again), after the next scope is in, so what it wakes may read the storage; a
// handle that never ends never fires.
TEST_F(UserStorage, AHandlesLeavingSignalFiresOnceItsAccountLeavesOutsideTheLock) {
  auto s = storage();
  ASSERT_TRUE(s->activate(12, 345));
  auto hers = s->account_handle();
  ASSERT_NE(hers, nullptr);
  int fired = 0;
  std::optional<UserKey> seen;
  // The counter is a plain int that is read straight after activate, so the callback has to have
  // run by the time activate returns. Reading the key inside it shows which scope was in place at
  // that moment.
  auto watch = hers->leaving().on_cancel([&] {
    ++fired;
    seen = s->current_user_key();  // the storage's lock is free by then
    EXPECT_TRUE(hers->left()) << "the flag is set before the signal";
  });
  ASSERT_TRUE(s->activate(12, 345));
  EXPECT_EQ(fired, 0) << "the same account activated again has not left";
  ASSERT_TRUE(s->activate(12, 346));
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(seen, (UserKey{12, 346}));
  auto his = s->account_handle();
  bool his_fired = false;
  auto his_watch = his->leaving().on_cancel([&] { his_fired = true; });
  s->deactivate();
  EXPECT_TRUE(his_fired);
  EXPECT_EQ(fired, 1) << "told once";
  // Taken after the leaving, a handle's signal has fired already.
  EXPECT_TRUE(hers->leaving().is_cancelled());
  // Built directly instead of by an activation, with null for the last two arguments, this handle
  // reads as neither left nor cancelled.
  const AccountHandle forever(UserKey{}, UserPaths{tarvo_home(), tarvo_home()}, nullptr, nullptr);
  EXPECT_FALSE(forever.leaving().is_cancelled());
  EXPECT_FALSE(forever.left());
}

TEST_F(UserStorage, DeactivateAlwaysAdvances) {
  auto s = storage();
  // Deactivating with nothing active still counts, taking the generation from 0 to 1.
  s->deactivate();
  EXPECT_EQ(s->scope_generation(), 1u);
  ASSERT_TRUE(s->activate(1, 2));
  const std::uint64_t at_start = s->scope_generation();
  s->deactivate();
  EXPECT_FALSE(s->current_user_key());
  EXPECT_FALSE(s->is_current(UserKey{1, 2}, at_start));
  // The activation above gave generation 2, the deactivation made it 3 and this one makes it 4,
  // which is at_start + 2. An account that leaves and returns does not get its old generation
  // back, so work begun before the break stays stale.
  ASSERT_TRUE(s->activate(1, 2));
  EXPECT_EQ(s->scope_generation(), at_start + 2);
  EXPECT_FALSE(s->is_current(UserKey{1, 2}, at_start)) << "same account, older generation";
}

TEST_F(UserStorage, FailedActivationChangesNothing) {
  auto s = storage();
  ASSERT_TRUE(s->activate(1, 1));
  const fs::path root = tarvo_home() / "users" / "t_12__u_345";
  // A regular file named agents blocks the ninth folder of the layout. The failure has to surface
  // before the swap, so account {1, 1} stays in place with its generation, while folders already
  // made for the new account are not rolled back.
  write_text_file(root / "agents", "a file where the folder belongs");
  auto st = s->activate(12, 345);
  ASSERT_FALSE(st);
  EXPECT_EQ(s->current_user_key(), (UserKey{1, 1}));
  EXPECT_EQ(s->scope_generation(), 1u);
  EXPECT_TRUE(s->is_current(UserKey{1, 1}, 1));
  // Folders 1-8 were made before the failure, none after it.
  for (const char* f : {"conversations", "shared/cognitive", "shared/cache", "audit", "schedules",
                        "agenda/items", "agenda/occurrences", "skills"})
    EXPECT_TRUE(fs::is_directory(root / f)) << f;
  EXPECT_FALSE(fs::exists(root / "subagent_transcripts"));
}

// The swap and the generation change together: a reader under the read lock sees a scope exactly when
// the generation is odd (activations and deactivations alternate from generation 0).
TEST_F(UserStorage, ReadersNeverSeeAScopeWithTheWrongGeneration) {
  auto s = storage();
  std::atomic<bool> stop{false};
  // The reader threads only count mismatches; the assertions run on the main thread after the
  // joins, when the totals are final.
  std::atomic<int> mismatches{0};
  std::atomic<long> checks{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r)
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto guard = s->read_guard();
        const bool has = guard.scope() != nullptr;
        // Read while the guard is still held. Once it is released, a writer could get in between
        // the two reads and make a correct pair look mismatched.
        const std::uint64_t g = s->scope_generation();
        if (has != (g % 2 == 1)) ++mismatches;
        // The key comes from the guarded scope because the user id changes with each round. It
        // must be current for the generation just read.
        if (has && !guard.is_current(UserKey{guard.scope()->tenant_id, guard.scope()->user_id}, g))
          ++mismatches;
        ++checks;
      }
    });
  // Each round adds two: round 0 activates to generation 1 and deactivates to 2, so 150 rounds end
  // at 300 with no scope active.
  for (int i = 0; i < 150; ++i) {
    ASSERT_TRUE(s->activate(3, i));
    s->deactivate();
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_GT(checks.load(), 0);
  EXPECT_EQ(s->scope_generation(), 300u);
}

// The fallback answers both for a null storage and for a storage with no active scope; once an
// account is active, its own store wins over the fallback.
TEST_F(UserStorage, ResolveFileStore) {
  auto fallback = std::make_shared<file_store::FileStore>(tarvo_home());
  EXPECT_EQ(resolve_file_store(fallback, nullptr), fallback);
  auto s = storage();
  EXPECT_EQ(resolve_file_store(fallback, s), fallback);
  ASSERT_TRUE(s->activate(4, 5));
  EXPECT_EQ(resolve_file_store(fallback, s), s->file_store());
}

TEST_F(UserStorage, ConversationFolderResolver) {
  ConversationDirResolver resolver(tarvo_home(), storage());
  // Without a scope the resolver still names a folder, that of account {0, 0}, but only as a path.
  // The calls that make a conversation folder or ask for the current user's folder answer nothing,
  // so callers must handle an empty result before login.
  const fs::path fallback = tarvo_home() / "users" / "t_0__u_0" / "conversations";
  EXPECT_EQ(resolver.conversations_dir(), fallback);
  EXPECT_FALSE(fs::exists(tarvo_home() / "users" / "t_0__u_0")) << "the fallback is not created";
  EXPECT_FALSE(resolver.ensure_conversation_dir("c1"));
  EXPECT_FALSE(current_user_conversations_dir(resolver));

  ASSERT_TRUE(storage()->activate(12, 345));
  const fs::path convs = tarvo_home() / "users" / "t_12__u_345" / "conversations";
  EXPECT_EQ(resolver.conversations_dir(), convs);
  auto dir = resolver.ensure_conversation_dir("c1");
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, convs / "c1");
  EXPECT_TRUE(fs::is_directory(*dir));
  // Asking again for a folder that exists gives the same answer, so callers need not check first.
  EXPECT_EQ(resolver.ensure_conversation_dir("c1"), dir);

  // An id must be a single plain path component, so empty, dot and absolute forms are refused
  // along with separators. Backslash and colon count as well, since Windows gives them meaning in
  // paths. Joined to the conversations folder, "../escape" would land in the account's root, which
  // is the place checked after the loop.
  for (const char* bad : {"", ".", "..", "../escape", "a/b", "a\\b", "c:x", "/abs"}) {
    EXPECT_FALSE(resolver.ensure_conversation_dir(bad)) << bad;
  }
  EXPECT_FALSE(fs::exists(tarvo_home() / "users" / "t_12__u_345" / "escape"));
  EXPECT_FALSE(fs::exists(fs::path("/abs")));

  write_text_file(convs / "occupied", "file");
  EXPECT_EQ(resolver.ensure_conversation_dir("occupied"), convs / "occupied")
      << "existing path answers itself";
  write_text_file(FreshHomeTest::root() / "f", "x");
  // This resolver's home is a regular file, so no folder can be made beneath it, even though the
  // shared storage has an active account.
  ConversationDirResolver broken(FreshHomeTest::root() / "f", storage());
  EXPECT_FALSE(broken.ensure_conversation_dir("new")) << "creation failure answers nothing";
}

TEST_F(UserStorage, SkillEnablementFile) {
  auto s = storage();
  auto none = save_skill_enablement(*s, {"a"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "未登录，无法读写技能配置");
  EXPECT_EQ(skills_config_path(*s).error().message(), "未登录，无法读写技能配置");

  ASSERT_TRUE(s->activate(1, 2));
  const fs::path file = tarvo_home() / "users" / "t_1__u_2" / "skillsConfig.json";
  EXPECT_EQ(skills_config_path(*s).value(), file);
  // Ids are written sorted and without duplicates: b, a, b becomes a, b. The exact text is
  // compared, so the indentation and the lack of a final newline are part of the expected format.
  ASSERT_TRUE(save_skill_enablement(*s, {"b", "a", "b"}));
  EXPECT_EQ(read_text_file(file), "{\n  \"disabledSkillIds\": [\n    \"a\",\n    \"b\"\n  ]\n}");
  // An empty set still writes the file, with an empty array, and so replaces the earlier list.
  ASSERT_TRUE(save_skill_enablement(*s, {}));
  EXPECT_EQ(read_text_file(file), "{\n  \"disabledSkillIds\": []\n}");

  // Byte 0xff cannot occur in valid UTF-8, so the JSON encoding fails. The file must keep its
  // former content, which means encoding has to succeed before anything is overwritten.
  auto bad = save_skill_enablement(*s, {"\xff"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "encode skill enablement");
  EXPECT_EQ(read_text_file(file), "{\n  \"disabledSkillIds\": []\n}");
}

TEST_F(UserStorage, AccountMarkers) {
  const fs::path root = tarvo_home() / "users" / "t_12__u_345";
  write_text_file(root / "scope.json", R"({"createdAt":"2024-05-06T07:08:09+00:00","other":1})");
  ASSERT_TRUE(write_scope_marker(root, {12, 345}));
  // The ordered JSON type keeps keys as they stand in the file, so the list below checks their
  // written order. It also shows that the unknown key "other" is dropped, while createdAt survives
  // the rewrite.
  auto scope = nlohmann::ordered_json::parse(read_text_file(root / "scope.json"));
  std::vector<std::string> keys;
  for (auto it = scope.begin(); it != scope.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"createdAt", "lastSeenAt", "tenantId", "userId"}));
  EXPECT_EQ(scope["createdAt"], "2024-05-06T07:08:09+00:00");
  EXPECT_EQ(scope["tenantId"], 12);
  EXPECT_NE(scope["lastSeenAt"].get<std::string>().find("+00:00"), std::string::npos);

  // A createdAt that is not a string is not carried over; the new marker then uses one timestamp
  // for both fields, as on a first visit.
  write_text_file(root / "scope.json", R"({"createdAt":5})");
  ASSERT_TRUE(write_scope_marker(root, {12, 345}));
  scope = nlohmann::ordered_json::parse(read_text_file(root / "scope.json"));
  EXPECT_EQ(scope["createdAt"], scope["lastSeenAt"]);

  ASSERT_TRUE(write_active_account_marker(tarvo_home(), {-1, 7}));
  EXPECT_EQ(read_text_file(tarvo_home() / "global" / "auth" / "active_account.json"),
            "{\n  \"scopeKey\": \"t_-1__u_7\",\n  \"tenantId\": -1,\n  \"userId\": 7\n}");
}

}  // namespace
}  // namespace tarvo::storage
