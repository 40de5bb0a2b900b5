// Path resolution and checking for the file tools, the result builder and the write-lock stripes.
#include "runtime/tools/file/workspace.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "file_tool_fixture.h"
#include "runtime/tools/path_access_policy.h"

namespace tarvo::runtime::tools::file {
namespace {

namespace fs = std::filesystem;
using testing::FileToolFixture;

class WorkspacePath : public FileToolFixture {
 protected:
  // Gives text for both outcomes, so a path that was wrongly accepted shows up in the comparison
  // as "(resolved ...)" instead of error() being called on a success.
  std::string refusal(std::string_view path, bool write = false) {
    auto r = check_workspace_path(path, context_, write);
    if (r) return "(resolved " + r->string() + ")";
    return tool_error_text(r.error());
  }
};

TEST_F(WorkspacePath, WithoutCapabilityOrRootIsRefused) {
  context_.capability_context = nullptr;
  EXPECT_EQ(refusal("a.txt"), "permission denied: No capability context. Workspace tools require capability.");
  // A context that exists but has no root set is refused with the same words as no context at all.
  context_.capability_context = std::make_shared<CapabilityContext>();
  EXPECT_EQ(refusal("a.txt"), "permission denied: No capability context. Workspace tools require capability.");
}

TEST_F(WorkspacePath, RelativeParentComponentIsRefusedBeforeResolution) {
  put("notes/x.txt", "x");
  // Each would stay inside the workspace once resolved; each is refused unresolved.
  for (const char* path : {"notes/../x.txt", "..", "notes\\..\\x.txt", "a/b/../../x.txt"}) {
    EXPECT_EQ(refusal(path), std::string("permission denied: Relative path must stay inside workspace: ") + path)
        << path;
  }
  // Dots inside a longer name are no parent component. An absolute path is not this function's
  // concern: the next test shows one with ".." being canonicalised instead.
  EXPECT_FALSE(relative_path_escapes("a..b/c.."));
  EXPECT_FALSE(relative_path_escapes("/abs/../x"));
}

TEST_F(WorkspacePath, ResolvesRelativeMissingAbsoluteAndOverride) {
  put("sub/real.txt", "r");
  fs::create_directory_symlink(workspace_ / "sub", workspace_ / "link");
  struct Case {
    std::string input;
    fs::path expected;
  } cases[] = {
      {"sub/real.txt", workspace_ / "sub/real.txt"},
      {"new/dir/file.txt", workspace_ / "new/dir/file.txt"},  // not there yet: the missing tail is put back
      {"link/real.txt", workspace_ / "sub/real.txt"},         // symlinks resolved
      {(workspace_ / "sub/../sub/real.txt").string(), workspace_ / "sub/real.txt"},  // absolute: canonicalised
  };
  for (const auto& c : cases) {
    auto r = check_workspace_path(c.input, context_, false);
    ASSERT_TRUE(r) << c.input << ": " << tool_error_text(r.error());
    EXPECT_EQ(*r, c.expected) << c.input;
  }

  const fs::path other = workspace_ / "sub";
  // From here on relative paths start at sub, so real.txt is found without its folder name.
  with_capability([&](CapabilityContext& cap) { cap.override_root = other; });
  auto r = check_workspace_path("real.txt", context_, true);
  ASSERT_TRUE(r) << tool_error_text(r.error());
  EXPECT_EQ(*r, other / "real.txt");
}

TEST_F(WorkspacePath, PolicyAskIsRefusedUnlessTheCallWasAllowed) {
  // Writing in an authorised extra folder asks first.
  tarvo::testing::TempDir extra;
  // Made canonical because both the refusal text and the returned path are compared with the
  // resolved form.
  const fs::path outside = fs::canonical(extra.path());
  with_capability([&](CapabilityContext& cap) { cap.path_permissions.additional_dirs = {PathRoot{outside, false}}; });
  const auto target = (outside / "out.txt").string();
  // Nobody has answered the policy's question, so it comes back as a refusal: the tool's own words
  // first, then the policy's text ending in the path.
  EXPECT_EQ(refusal(target, true),
            "permission denied: 需要用户授权但权限请求未被处理：需要确认：在已授权目录内写入文件，路径=" + target);

  // Same path and same write flag as above; the recorded permission alone turns the refusal into a
  // result.
  context_.resolved_permission = PermissionAllow{};
  auto r = check_workspace_path(target, context_, true);
  ASSERT_TRUE(r) << tool_error_text(r.error());
  EXPECT_EQ(*r, fs::path(target));
}

TEST_F(WorkspacePath, PolicyDenialIsPassedOnUnchanged) {
  const std::string pattern = (workspace_ / "secret/**").string();
  with_capability([&](CapabilityContext& cap) {
    cap.path_permissions.deny_rules = {permissions::PathGrant{pattern, false, {}}};
  });
  const std::string target = (workspace_ / "secret/x.txt").string();
  // The input is relative, but the message names the resolved absolute path, which is also what
  // the absolute pattern is matched against. The file does not have to exist.
  EXPECT_EQ(refusal("secret/x.txt"), "permission denied: 拒绝规则命中：模式=" + pattern + "，路径=" + target);
}

TEST_F(WorkspacePath, ResultListsKeysAlphabetically) {
  // The keys are given out of order on purpose. nlohmann::json keeps objects sorted by key, so the
  // dump does not depend on the order of insertion.
  const auto result = workspace_tool_result("Read", nlohmann::json{{"size", 1}, {"file_path", "a"}, {"content", "x"}});
  EXPECT_EQ(result.content, "{\n  \"content\": \"x\",\n  \"file_path\": \"a\",\n  \"size\": 1\n}");
  EXPECT_EQ(result.tool_name, "Read");
  EXPECT_EQ(result.data["size"], 1);
  EXPECT_FALSE(result.is_error);
}

TEST_F(WorkspacePath, SameFileWritersExcludeEachOther) {
  const fs::path path = workspace_ / "f.txt";
  // Two separately built but equal paths must get the same stripe, or two writers of one file
  // would not block each other.
  EXPECT_EQ(file_write_lock_stripe(path), file_write_lock_stripe(workspace_ / "f.txt"));
  EXPECT_LT(file_write_lock_stripe(path), kFileWriteLockStripes);

  auto guard = lock_file_for_write(path);
  ASSERT_TRUE(guard);
  std::atomic<bool> entered{false};
  std::thread other([&] {
    auto second = lock_file_for_write(path);
    entered = true;
  });
  // The other writer cannot have entered while this one holds the stripe; once released it does.
  EXPECT_FALSE(entered.load());
  // The release has to come before the join: the other thread waits for this stripe, so joining
  // first would never return.
  guard->unlock();
  other.join();
  EXPECT_TRUE(entered.load());
}

TEST_F(WorkspacePath, WrittenFileIsRecordedWithItsHash) {
  const auto path = put("w.txt", "hello");
  record_written_file_state(context_, path, "hello");
  auto state = get_file_state(context_.file_state_cache, path);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->content, "hello");
  // No offset and no limit mark the record as one of the whole file, as after a whole read.
  EXPECT_FALSE(state->offset);
  EXPECT_FALSE(state->limit);
  EXPECT_EQ(state->modified_secs, *file_modified_secs(path));
  EXPECT_EQ(context_.file_state_cache->hash_of(path), std::optional<std::optional<std::uint64_t>>(
                                                          std::optional<std::uint64_t>(file_content_hash("hello"))));
}

}  // namespace
}  // namespace tarvo::runtime::tools::file
