// SkillMarketSearch against the marketplace on loopback: the find-skills precondition, the input rules,
// the installed and switched-off cases, the listing threshold and the statuses.
#include "runtime/tools/builtin/skill/skill_market_search_tool.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/async/block_on.h"
#include "runtime/tools/builtin/skill/market_harness.h"
#include "support/log_capture.h"

namespace tarvo::runtime::tools::builtin::skill {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using testing::error_text;
using testing::kMarketSessionKey;
using Strings = std::vector<std::string>;

// 97 packages that match nothing of the tasks below.
json fillers(std::size_t count, std::int64_t first_id) {
  // Ids run upwards from first_id, so fillers(97, 100) yields 100 to 196 and stays clear of the
  // ids 11 to 13 used for the scored packages.
  json items = json::array();
  for (std::size_t i = 0; i < count; ++i)
    items.push_back(test::marketplace_item(first_id + static_cast<std::int64_t>(i), "filler-" + std::to_string(i),
                                           "Filler " + std::to_string(i), "nothing relevant", "misc"));
  return items;
}

class MarketSearch : public testing::MarketHarness {
 protected:
  // The tool shares the fixture's registry and disabled list, so scan() and disable() take effect
  // on the next call without further wiring.
  SkillMarketSearchTool tool() { return SkillMarketSearchTool(client(), registry_, enablement_); }
  ToolCallResult call(json input) { return run(tool().call(std::move(input), context_)); }
  // Three packages scoring 90, 40 and 20 for the task "invoice scan", among 100 listed of 250.
  void list_scored_packages() {
    json items = json::array({
        test::marketplace_item(11, "inv-reader", "Invoice Scanner", "reads an invoice", "office", 100, true),
        test::marketplace_item(12, "helper-b", "Scan Helper", "helps people", "office", 100, true),
        test::marketplace_item(13, "doc-tool", "Doc Tool", "scan documents", "office", 300, true),
    });
    // Added one by one to keep the listing flat; pushing the whole array would nest it as a single
    // item. 3 + 97 gives the 100 items of a full page.
    for (auto& filler : fillers(97, 100)) items.push_back(filler);
    // The total of 250 exceeds the 100 items served, which is what makes the answer truncated.
    market_.set_listing(items, 250);
  }
};

TEST_F(MarketSearch, RefusesUntilFindSkillsWasLoadedThenFetchesOnce) {
  list_scored_packages();
  store_line(R"({"id":"u1","role":"user","content":"find me a skill"})");
  // A call to Skill for another skill is stored on purpose: it must not satisfy the precondition,
  // and neither may the user's own words about finding a skill.
  store_line(skill_call_line("skill_id", (user_root_ / "report").string()));
  auto refused = call({{"task", "invoice scan"}});
  ASSERT_TRUE(refused) << error_text(refused);
  EXPECT_EQ(refused->data, (json{{"status", "requires_find_skills"},
                                 {"task", "invoice scan"},
                                 {"message", std::string(kRequiresFindSkillsMessage)},
                                 {"candidates", json::array()}}));
  EXPECT_EQ(refused->content, refused->data.dump(2));
  // The refusal has to come before any network traffic.
  EXPECT_TRUE(market_.listing_requests().empty());

  // Adds the missing call to the conversation; the same request then goes through, so the
  // precondition is read afresh on each call.
  loaded_find_skills();
  auto searched = call({{"task", "invoice scan"}});
  ASSERT_TRUE(searched) << error_text(searched);
  EXPECT_EQ(searched->data["status"], "needs_choice");
  const auto requests = market_.listing_requests();
  // One request although 250 packages exist: further pages are not fetched.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].query, "page=1&size=100");
  EXPECT_EQ(requests[0].header("Authorization"), std::string("Bearer ") + kMarketSessionKey);
}

TEST_F(MarketSearch, FindSkillsCallIsRecognisedByTheLastPathPiece) {
  struct Case {
    std::string line;
    bool passes;
  };
  const auto call_line = [](const std::string& key, const std::string& id) { return skill_call_line(key, id); };
  // Both slash styles separate path pieces and a bare id counts as its own last piece. The match
  // is exact and case-sensitive, so "find-skills-pro", "Find-Skills" and a trailing slash fail.
  // The tool name must be "Skill", and arguments must be an object, not JSON held in a string.
  // Text after a tab is ignored, but text before the JSON spoils the line.
  const std::vector<Case> cases = {
      {call_line("skillId", "C:\\Users\\me\\.agents\\skills\\find-skills"), true},
      {call_line("skill_id", "/home/me/skills/find-skills"), true},
      {call_line("skill_id", "find-skills"), true},
      {call_line("skill_id", "/home/me/skills/find-skills") + "\tjunk after a tab", true},
      {call_line("skill_id", "/home/me/skills/find-skills") + "\r", true},
      {call_line("skill_id", "/home/me/skills/find-skills-pro"), false},
      {call_line("skill_id", "/home/me/skills/Find-Skills"), false},
      {call_line("skill_id", "/home/me/skills/find-skills/"), false},
      {R"({"toolCalls":[{"name":"skill","arguments":{"skill_id":"/a/find-skills"}}]})", false},
      {R"({"toolCalls":[{"name":"Skill","arguments":"{\"skill_id\":\"/a/find-skills\"}"}]})", false},
      // skill_id present decides even when it is not text.
      {R"({"toolCalls":[{"name":"Skill","arguments":{"skill_id":5,"skillId":"/a/find-skills"}}]})", false},
      {R"(not json {"toolCalls":[{"name":"Skill","arguments":{"skill_id":"/a/find-skills"}}]})", false},
  };
  for (const auto& c : cases) {
    tarvo::testing::TempDir dir;
    // The broken first line shows that an unreadable line is skipped rather than ending the
    // search. The temporary stream closes at the end of this statement, so the file is complete
    // before it is read.
    std::ofstream(dir.path() / "messages.jsonl") << "{\"broken\n" << c.line << "\n";
    EXPECT_EQ(find_skills_loaded(dir.path()), c.passes) << c.line;
  }
  tarvo::testing::TempDir empty;
  // With nothing to check, the precondition counts as met; the same holds when no conversation
  // folder is given.
  EXPECT_TRUE(find_skills_loaded(empty.path())) << "a conversation without messages yet";
  EXPECT_TRUE(find_skills_loaded(std::nullopt));
}

TEST_F(MarketSearch, InputRules) {
  EXPECT_EQ(tool_error_text(read_market_search_input(json{{"task", "  "}}).error()),
            "tool execution failed: Missing required field: task");
  EXPECT_FALSE(read_market_search_input(json{{"task", 3}}));
  EXPECT_FALSE(read_market_search_input(json::array()));
  struct Case {
    json max;
    std::size_t expected;
  };
  // Whole numbers from 0 up are clamped to the range 1 to 5: 0 becomes 1, 9 becomes 5 and 4 stays.
  // Other values, such as -2, 2.5, the text "4" and null, fall back to the default of 3 instead of
  // being refused.
  const std::vector<Case> cases = {{json(0), 1}, {json(9), 5}, {json(4), 4},     {json(-2), 3},
                                   {json(2.5), 3}, {json("4"), 3}, {json(nullptr), 3}};
  for (const auto& c : cases) {
    auto read = read_market_search_input(json{{"task", " t "}, {"maxResults", c.max}});
    ASSERT_TRUE(read);
    EXPECT_EQ(read->max_results, c.expected) << c.max.dump();
    EXPECT_EQ(read->task, "t");
  }
  // Blank and non-text entries are dropped one by one and the rest are trimmed, so four entries
  // leave just "ERP".
  auto hints = read_market_search_input(json{{"task", "t"}, {"capabilityHints", json::array({"", "   ", 7, "  ERP  "})}});
  ASSERT_TRUE(hints);
  EXPECT_EQ(hints->hints, Strings{"ERP"});
  // A bare string is not taken as a list of one; the hints are then empty and the input is still
  // accepted.
  EXPECT_TRUE(read_market_search_input(json{{"task", "t"}, {"capabilityHints", "ERP"}})->hints.empty());
}

TEST_F(MarketSearch, BestAtNinetyListsTheFortyButNotTheTwenty) {
  list_scored_packages();
  loaded_find_skills();
  // The padded task must come back trimmed in the answer.
  auto result = call({{"task", "  invoice scan "}});
  ASSERT_TRUE(result) << error_text(result);
  const json& data = result->data;
  EXPECT_EQ(data["status"], "needs_choice");
  EXPECT_EQ(data["task"], "invoice scan");
  EXPECT_EQ(data["message"], std::string(kNeedsChoiceMessage));
  // Refers to the market's listing, 100 of 250 seen, not to the candidates left out below.
  EXPECT_EQ(data["truncated"], true);
  // The default limit of 3 would leave room for the third package, so it is its score of 20 beside
  // a best of 90 that keeps it out.
  ASSERT_EQ(data["candidates"].size(), 2u);
  EXPECT_EQ(data["candidates"][0], (json{{"packageId", 11},
                                         {"pluginId", "inv-reader"},
                                         {"name", "Invoice Scanner"},
                                         {"descriptionSnippet", "reads an invoice"},
                                         {"category", "office"},
                                         {"score", 90},
                                         {"confidence", "high"},
                                         {"reasons", {"name_match", "description_match"}}}));
  EXPECT_EQ(data["candidates"][1]["score"], 40);
  EXPECT_EQ(data["candidates"][1]["confidence"], "medium");
  // A skillId belongs to an installed skill; these candidates are only on offer.
  EXPECT_FALSE(data.contains("skillId"));
  // Sorted keys, two-space indent.
  EXPECT_EQ(result->content, data.dump(2));
  EXPECT_TRUE(result->content.starts_with("{\n  \"candidates\": [\n"));
}

TEST_F(MarketSearch, StatusByTheNumberListed) {
  loaded_find_skills();
  struct Case {
    json items;
    std::int64_t total;
    json input;
    std::string status;
    std::size_t listed;
    bool truncated;
  };
  const json one = json::array({test::marketplace_item(1, "scan-pro", "Scan Pro", "", "", 0, false)});
  json many = json::array();
  // Seven packages that differ only in their number, so all match "scan" and the limit alone
  // decides how many are listed.
  for (int i = 0; i < 7; ++i)
    many.push_back(test::marketplace_item(i + 1, "scan-" + std::to_string(i), "Scan " + std::to_string(i), ""));
  // The status follows the number listed, not the number that matched: with maxResults 0 raised to
  // 1, seven matches still give "matched". Cutting seven matches to three does not set truncated,
  // because the market served 7 of 7; the fillers do set it with 3 of 40, even though nothing
  // matched.
  const std::vector<Case> cases = {
      {one, 1, {{"task", "scan"}}, "matched", 1, false},
      {many, 7, {{"task", "scan"}}, "needs_choice", 3, false},
      {many, 7, {{"task", "scan"}, {"maxResults", 9}}, "needs_choice", 5, false},
      {many, 7, {{"task", "scan"}, {"maxResults", 0}}, "matched", 1, false},
      {fillers(3, 1), 40, {{"task", "scan"}}, "no_match", 0, true},
  };
  for (const auto& c : cases) {
    // Replaces the listing of the previous case, so the cases do not build on one another.
    market_.set_listing(c.items, c.total);
    auto result = call(c.input);
    ASSERT_TRUE(result) << error_text(result);
    EXPECT_EQ(result->data["status"], c.status) << c.input.dump();
    EXPECT_EQ(result->data["candidates"].size(), c.listed) << c.input.dump();
    EXPECT_EQ(result->data["truncated"], c.truncated) << c.input.dump();
  }
}

TEST_F(MarketSearch, SwitchedOffLocalSkillAnswersWithoutTheMarketplace) {
  loaded_find_skills();
  user_skill("invoice", "reads invoices");
  scan();
  // The skill must be scanned before it can be recognised here: the disabled list holds only its
  // id, while the name and description to match come from the index.
  disable({(user_root_ / "invoice").string()});
  // The market has a good match for this task too, so an answer built from it would look
  // different.
  list_scored_packages();
  auto result = call({{"task", "invoice"}});
  ASSERT_TRUE(result) << error_text(result);
  const std::string id = (user_root_ / "invoice").string();
  // The same path appears under both installedSkillId and skillId, and candidates is present but
  // empty.
  EXPECT_EQ(result->data, (json{{"status", "installed_disabled"},
                                {"task", "invoice"},
                                {"message", std::string(kInstalledDisabledMessage)},
                                {"candidates", json::array()},
                                {"installedSkillId", id},
                                {"skillId", id}}));
  EXPECT_TRUE(market_.listing_requests().empty());
}

TEST_F(MarketSearch, InstalledBestMatchIsReportedOrSkipped) {
  loaded_find_skills();
  user_skill("scanner-kit", "unrelated words");
  scan();
  // The installed skill is tied to the package through its folder name, which equals the plugin id
  // scanner-kit.
  const std::string installed = (user_root_ / "scanner-kit").string();
  // 36 + 14 + 12 + 3 = 65 for the installed package; 14 for the other.
  market_.set_listing(json::array({test::marketplace_item(1, "scanner-kit", "Scan Kit", "scan things", "scanning", 0, true),
                                   test::marketplace_item(2, "receipts", "Receipts", "scan receipts")}),
                      2);
  auto enabled = call({{"task", "scan"}});
  ASSERT_TRUE(enabled) << error_text(enabled);
  // No message key is expected here, unlike in the disabled answer; the comparison covers the
  // whole object, so an added key would fail it.
  EXPECT_EQ(enabled->data, (json{{"status", "already_installed"},
                                 {"task", "scan"},
                                 {"candidates", json::array()},
                                 {"installedSkillId", installed},
                                 {"skillId", installed}}));

  // Switched off but below 70: neither answer; the listing skips it as installed.
  disable({installed});
  auto disabled = call({{"task", "scan"}});
  ASSERT_TRUE(disabled) << error_text(disabled);
  // With the installed package skipped, receipts is the single candidate left. Its score of 14 is
  // enough here, although 20 was not enough beside a best of 90: the bar depends on the best
  // candidate.
  EXPECT_EQ(disabled->data["status"], "matched");
  ASSERT_EQ(disabled->data["candidates"].size(), 1u);
  EXPECT_EQ(disabled->data["candidates"][0]["pluginId"], "receipts");
  EXPECT_EQ(disabled->data["candidates"][0]["confidence"], "low");
}

TEST_F(MarketSearch, MarketplaceFailureIsAToolErrorWithoutTheKey) {
  // Created before the calls so that its records cover both failures.
  tarvo::testing::ProcessLog log;
  loaded_find_skills();
  market_.set_listing_answer(500, "boom");
  auto result = call({{"task", "scan"}});
  EXPECT_EQ(error_text(result), "tool execution failed: API error (500 Internal Server Error): boom");
  // The status is fine but the item has no package id, so this failure arises while parsing the
  // body, not from the HTTP status.
  market_.set_listing_answer(200, R"({"data":{"items":[{"pluginId":"no-id"}],"total":1}})");
  const std::string parse_error = error_text(call({{"task", "scan"}}));
  // Only the prefix is compared, since the rest is the parser's own wording.
  EXPECT_TRUE(parse_error.starts_with("tool execution failed: Failed to parse marketplace items: ")) << parse_error;
  EXPECT_EQ(parse_error.find(kMarketSessionKey), std::string::npos);
  // The key is sent with the listing request, so the log is searched as well as the error text.
  for (const auto& record : log.records()) EXPECT_EQ(record.message.find(kMarketSessionKey), std::string::npos);
}

}  // namespace
}  // namespace tarvo::runtime::tools::builtin::skill
