/*
 * Checks how a save location picked in a dialog becomes a grant for one cloud item. The call
 * suggests a cleaned file name to the dialog, and the dialog's outcome comes back through the
 * callback as a token, a JSON null or an error. The fake dialog answers inside show(), so the
 * tests can read the answer as soon as the call returns. The registry is shared with the call,
 * which lets a test try the token against it afterwards.
 */
#include "desktop_host/cloud_save_path.h"

#include <optional>
#include <regex>
#include <string>

#include <gtest/gtest.h>

namespace tarvo::desktop_host {
namespace {

using server::cloud_storage::SaveAuthorizationRegistry;

// The part after the last slash or backslash is kept and its outer blanks are cut. Forbidden
// characters become one underscore apiece, so "what?:now" gives "what__now". An empty remainder, a
// dot name, a device name in either case, or 201 characters falls back to the default name instead
// of being shortened.
TEST(CloudSaveAuthorization, ProposedNameRows) {
  struct Row {
    std::string given;
    std::string proposed;
  };
  const Row rows[] = {
      {"report.pdf", "report.pdf"},
      {"  C:\\Users\\me\\Report.pdf ", "Report.pdf"},
      {"dir/sub/ a.txt \t", "a.txt"},
      {"../../etc/passwd", "passwd"},
      {"folder/", kDefaultSaveName},
      {"folder\\", kDefaultSaveName},
      {"   ", kDefaultSaveName},
      {"..", kDefaultSaveName},
      {".", kDefaultSaveName},
      {"a<b>.txt", "a_b_.txt"},
      {"what?:now", "what__now"},
      {"name. . ", "name"},
      {"CON.txt", kDefaultSaveName},
      {"lpt1", kDefaultSaveName},
      {std::string(201, 'x'), kDefaultSaveName},
      {std::string(200, 'x'), std::string(200, 'x')},
  };
  for (const auto& r : rows) EXPECT_EQ(proposed_save_file_name(r.given), r.proposed) << r.given;
}

// A dialog that answers with a set outcome, or drops its callback when it has none.
struct FakeDialog final : SaveDialog {
  std::optional<SaveDialogChoice> outcome;
  int shown = 0;
  std::string proposed;
  // With no outcome set, done is destroyed uncalled, and the code under test still has to answer
  // its own caller.
  void show(std::string name, std::function<void(SaveDialogChoice)> done) override {
    ++shown;
    proposed = std::move(name);
    if (outcome) done(*outcome);
  }
};

struct Answer {
  // Counted apart from the value, since a second answer would merely overwrite the first.
  int calls = 0;
  std::optional<Result<nlohmann::ordered_json>> value;
};

TEST(CloudSaveAuthorization, DialogOutcomes) {
  struct Row {
    const char* name;
    std::optional<SaveDialogChoice> outcome;
    std::optional<std::string> error;  // none: a token or null
    bool token;
  };
  const Row rows[] = {
      {"chosen path", SaveDialogPath{"/home/me/Report.pdf"}, std::nullopt, true},
      {"cancel", SaveDialogCancelled{}, std::nullopt, false},
      {"no callback", std::nullopt, "保存位置选择已取消", false},
      {"url", SaveDialogUrl{"sftp://host/file"}, "URL is not a valid path", false},
      {"relative", SaveDialogPath{"relative.txt"}, "云端另存为授权参数无效", false},
      {"root", SaveDialogPath{"/"}, "云端另存为授权参数无效", false},
      {"dot dot", SaveDialogPath{"/home/.."}, "云端另存为授权参数无效", false},
  };
  // The fixed 4 is the UUID version and [89ab] its variant, so a random-looking string of another
  // layout fails.
  const std::regex uuid4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (const auto& r : rows) {
    auto registry = std::make_shared<SaveAuthorizationRegistry>();
    FakeDialog dialog;
    dialog.outcome = r.outcome;
    Answer answer;
    authorize_cloud_storage_save_path(registry, dialog, " item-1 ", "a/b.txt", [&](auto v) {
      ++answer.calls;
      answer.value = std::move(v);
    });
    // Must be fatal: the value is dereferenced below and is empty if no answer came.
    ASSERT_EQ(answer.calls, 1) << r.name;
    EXPECT_EQ(dialog.proposed, "b.txt");
    const auto& v = *answer.value;
    if (r.error) {
      ASSERT_FALSE(v) << r.name;
      EXPECT_EQ(v.error().message(), *r.error) << r.name;
      continue;
    }
    ASSERT_TRUE(v) << r.name;
    if (!r.token) {
      EXPECT_TRUE(v->is_null()) << r.name;
      continue;
    }
    const std::string token = v->get<std::string>();
    EXPECT_TRUE(std::regex_match(token, uuid4)) << token;
    // The grant is bound to the trimmed item: another item cannot cancel it, the same one can.
    EXPECT_EQ(registry->cancel("item-2", token), SaveAuthorizationRegistry::CancelOutcome::OtherItem);
    // Runs after the refused attempt on purpose: success here shows that the wrong item left the
    // grant in place.
    EXPECT_EQ(registry->cancel("item-1", token), SaveAuthorizationRegistry::CancelOutcome::Cancelled);
  }
}

// The ideographic space U+3000 counts as blank too. The dialog has a valid path ready, so the
// error can only come from the id check.
TEST(CloudSaveAuthorization, BlankItemIdFailsWithoutADialog) {
  auto registry = std::make_shared<SaveAuthorizationRegistry>();
  FakeDialog dialog;
  dialog.outcome = SaveDialogPath{"/tmp/x.bin"};
  std::optional<Result<nlohmann::ordered_json>> answer;
  authorize_cloud_storage_save_path(registry, dialog, " \t\u3000", "x.bin",
                                    [&](auto v) { answer = std::move(v); });
  ASSERT_TRUE(answer && !*answer);
  EXPECT_EQ(answer->error().message(), "云端项目 ID 不能为空");
  EXPECT_EQ(dialog.shown, 0);
}

// Same registry, item and path both times: a grant is not reused for a repeated request.
TEST(CloudSaveAuthorization, TwoGrantsForOneItemGiveTwoTokens) {
  auto registry = std::make_shared<SaveAuthorizationRegistry>();
  FakeDialog dialog;
  dialog.outcome = SaveDialogPath{"/home/me/a.bin"};
  std::vector<std::string> tokens;
  for (int i = 0; i < 2; ++i)
    authorize_cloud_storage_save_path(registry, dialog, "item", "a.bin", [&](auto v) {
      tokens.push_back(v.value().template get<std::string>());
    });
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_NE(tokens[0], tokens[1]);
}

}  // namespace
}  // namespace tarvo::desktop_host
