// The chat runtime host's own rules: where queued assistant messages land, what a turn may use, the skills
// listing, run suspension, generated-file degradation, persona choice and the share turn map.
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "llm/gateway.h"
#include "runtime/run/run_registry.h"
#include "runtime/tools/tool_catalog.h"
#include "server/turn_host/generated_file_cards.h"
#include "server/turn_host/persona_choice.h"
#include "server/turn_host/run_suspension.h"
#include "server/turn_host/share_turn_map.h"
#include "server/turn_host/skills_listing.h"
#include "server/turn_host/turn_config.h"
#include "server/turn_host/turn_run_suspension.h"
#include "storage/current_user_storage.h"
#include "storage/file_store/file_store.h"
#include "storage/file_store/messages.h"
#include "storage/file_store/stored_message.h"
#include "storage/message_write_queue.h"
#include "storage/user_message_sink.h"
#include "support/checked_runtime.h"
#include "support/log_capture.h"
#include "support/runtime_events.h"
#include "support/test_home.h"
#include "support/wait.h"

namespace tarvo::chat_host_tests {
namespace {

namespace fs = std::filesystem;
using namespace tarvo::server;
using storage::MessageWriteRequest;

// ---- turn configuration

TEST(TurnConfigOverrides, AllowedNamesAndIterationLimit) {
  // The default tool set: each built-in tool except Bash. Building it in a lambda that is called
  // at once lets the result be const.
  const auto all_but_bash = [] {
    std::set<std::string> s;
    for (auto& n : runtime::tools::builtin_tool_names()) s.emplace(std::move(n));
    s.erase("Bash");
    return s;
  }();
  // Pins the catalogue size, so adding or removing a built-in tool fails here until the number is
  // changed on purpose.
  ASSERT_EQ(all_but_bash.size(), 34u);
  // The tools an expert team may use; its turns are limited to this set whatever the entry lists.
  const std::set<std::string> directors = {"TeamCreate", "TeamDelete", "Agent", "SendMessage"};
  struct Case {
    const char* name;
    std::optional<turn_host::EmployeeTurnOverrides> entry;
    std::optional<std::uint32_t> configured;
    bool expert_team;
    std::set<std::string> names;
    std::uint32_t max;
  };
  // An empty set in an entry means no restriction, not no tools. Bash is dropped even when listed,
  // so {Bash, Read} leaves Read. For an expert team the entry is cut down to the director tools:
  // {Agent, Read} leaves Agent. The iteration limit comes from the entry, then the configured
  // default, then 300, so 7 beats 40.
  const Case cases[] = {
      {"no entry, no default", std::nullopt, std::nullopt, false, all_but_bash, 300},
      {"no entry, configured default", std::nullopt, 40, false, all_but_bash, 40},
      {"entry with an empty set", turn_host::EmployeeTurnOverrides{{}, 7}, 40, false, all_but_bash, 7},
      {"Bash and Read", turn_host::EmployeeTurnOverrides{{"Bash", "Read"}, 9}, std::nullopt, false, {"Read"}, 9},
      {"expert team, entry Agent and Read", turn_host::EmployeeTurnOverrides{{"Agent", "Read"}, 5}, std::nullopt, true,
       {"Agent"}, 5},
      {"expert team without entry", std::nullopt, std::nullopt, true, directors, 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(turn_host::resolve_allowed_tool_names(c.entry, c.expert_team), c.names);
    EXPECT_EQ(turn_host::resolve_max_iterations(c.entry, c.configured), c.max);
  }
  EXPECT_EQ(all_but_bash.size(), 34u);
}

TEST(TurnConfigOverrides, EntryIsCopiedAndAPoisonedTableCountsAsEmpty) {
  turn_host::EmployeeOverridesTable table;
  {
    // The guard lives in its own block so that the lock is released before copy_employee_entry
    // takes it again on the same table.
    auto g = table.lock();
    ASSERT_TRUE(g);
    (**g)["c1"] = turn_host::EmployeeTurnOverrides{{"Read"}, 3};
  }
  // The result is a copy, so it can be read after the table's lock is gone.
  auto entry = turn_host::copy_employee_entry(table, "c1");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->max_iterations, 3u);
  EXPECT_FALSE(turn_host::copy_employee_entry(table, "c2"));
  {
    auto g = table.lock();
    ASSERT_TRUE(g);
    g->poison();
  }
  // c1 was found before the poisoning; now it reads as absent, so the turn falls back to its
  // defaults instead of failing.
  EXPECT_FALSE(turn_host::copy_employee_entry(table, "c1"));
}

TEST(TurnConfigOverrides, ToolDefinitionsKeepKeyOrderAndExpertTeamsSeeOnlyDirectors) {
  // Broken has parameters that do not parse and is left out without affecting the others, so three
  // of four remain. The b before a in Agent's schema shows whether key order is kept, as sorting
  // would swap them.
  const std::vector<turn_host::VisibleToolDef> defs = {{"Read", "reads", R"({"type":"object"})"},
                                            {"Agent", "agents", R"({"type":"object","b":1,"a":2})"},
                                            {"Broken", "x", "{not json"},
                                            {"SendMessage", "sends", "{}"}};
  auto normal = turn_host::tool_defs_json(defs, false);
  ASSERT_EQ(normal.size(), 3u);
  EXPECT_EQ(normal[1].dump(), R"({"name":"Agent","description":"agents","parameters":{"type":"object","b":1,"a":2}})");
  auto team = turn_host::tool_defs_json(defs, true);
  // Read is dropped because it is not a director tool, Broken because it does not parse.
  ASSERT_EQ(team.size(), 2u);
  EXPECT_EQ(team[0]["name"], "Agent");
  EXPECT_EQ(team[1]["name"], "SendMessage");
}

// ---- skills listing

TEST(SkillsListing, NamesAreCollapsedDedupedAndOrderedByLocaleKey) {
  turn_host::ListedSkill skill;
  skill.id = "/skills/pdf";
  // Runs of spaces shrink to one, which makes this name equal to the "en" label, so "pdf tools" is
  // printed once. The "fr" label has no value and adds nothing.
  skill.name = "pdf   tools";
  skill.description = "Works with PDF.";
  skill.when_to_use = "When a PDF is named.";
  skill.localized_labels = {{"zh", "PDF 工具"}, {"en", "pdf tools"}, {"fr", std::nullopt}};
  turn_host::ListedSkill bare;
  bare.id = "/skills/a";
  // A blank name leaves out the whole "names:" part. This skill is passed second but listed first,
  // so the output does not follow input order.
  bare.name = "  ";
  bare.description = "Nameless.";
  auto text = turn_host::build_skills_listing_text({skill, bare});
  const std::string expected = std::string(turn_host::kSkillsListingHeader) + "- `/skills/a` \u2014 Nameless.\n" +
                               "- `/skills/pdf` \u2014 names: pdf tools | PDF 工具; Works with PDF. When a PDF is named." +
                               turn_host::kSkillsListingFooter;
  EXPECT_EQ(text, expected);
  // No skills means no text at all, not a header and footer around nothing.
  EXPECT_EQ(turn_host::build_skills_listing_text({}), "");
  // rfind with position 0 tests for a prefix. The footer brings its own leading newline, so the
  // last skill line must not end with one.
  EXPECT_EQ(std::string(turn_host::kSkillsListingFooter).rfind("\nUse Skill({ skill_id: \"<absolute id shown above>\" })", 0),
            0u);
}

TEST(SkillsListing, OverLongListingFallsBackToIdOnlyLines) {
  std::vector<turn_host::ListedSkill> skills;
  for (int i = 0; i < 30; ++i) {
    turn_host::ListedSkill s;
    // Ids run from s10 to s39; with two digits each, text order and number order agree and the
    // expected lines can be built by counting.
    s.id = "/skills/s" + std::to_string(10 + i);
    s.name = "n";
    // Thirty descriptions of 1000 characters make over 30000, enough to trigger the short form.
    s.description = std::string(1000, 'd');
    skills.push_back(s);
  }
  auto text = turn_host::build_skills_listing_text(skills);
  std::string lines;
  for (int i = 0; i < 30; ++i) lines += (i ? "\n" : "") + std::string("- `/skills/s") + std::to_string(10 + i) + "`";
  // The fallback covers the whole listing: the first skills lose their descriptions too, not just
  // those past the limit.
  EXPECT_EQ(text, turn_host::kSkillsListingHeader + lines + turn_host::kSkillsListingFooter);
}

// ---- run suspension

class RunSuspension : public ::testing::Test {
 protected:
  // The suspension object reaches the registry through the gateway, and the tests reach it through
  // registry_. Both must hold the same object, or begin and snapshot would look at other runs than
  // the ones being suspended.
  void SetUp() override {
    registry_ = std::make_shared<runtime::run::RuntimeRunRegistry>();
    auto gateway = std::make_shared<llm::LlmGateway>();
    gateway->run_registry = registry_;
    suspension_ = std::make_shared<server::turn_host::RunSuspension>(gateway);
  }
  // Subscribes before the sender moves into the registry, as r is given up by the call. Receivers
  // are keyed by conversation and run, so the one of a replaced run stays available for checking
  // whether it was cancelled.
  Status begin(const std::string& conv, const std::string& run) {
    runtime::run::NewRun r{run, async::CancelSignalSender{}};
    receivers_.insert_or_assign(conv + "/" + run, r.cancel.subscribe());
    return runtime::run::begin_conversation_run(*registry_, conv, std::move(r));
  }
  // Copies the entry under the lock, so the fields belong together and can be read after it is
  // released. The copy gets a new, unconnected sender; look at receivers_ for cancellation. An
  // unknown conversation makes at() throw.
  runtime::run::RunEntry snapshot(const std::string& conv) {
    auto g = runtime::run::lock_run_registry(*registry_);
    const auto& e = g->at(conv);
    runtime::run::RunEntry copy{e.run_id, e.state, e.task_id, e.task_started_at, async::CancelSignalSender{},
                           e.suspension_reason};
    return copy;
  }
  std::shared_ptr<runtime::run::RuntimeRunRegistry> registry_;
  std::shared_ptr<server::turn_host::RunSuspension> suspension_;
  std::map<std::string, async::CancelSignalReceiver> receivers_;
};

TEST_F(RunSuspension, SuspendedRunFreesItsSlotAndANewTurnCancelsIt) {
  // Fills the registry with 99 active runs, c0 to c98; one more is refused.
  for (int i = 0; i < 99; ++i) ASSERT_TRUE(begin("c" + std::to_string(i), "r" + std::to_string(i)));
  auto refused = begin("c-new", "r-new");
  ASSERT_FALSE(refused);
  ASSERT_TRUE(suspension_->suspend_active_run("c0", "r0", "waiting for an answer"));
  // Suspending does not cancel: the run is parked and may go on later.
  EXPECT_FALSE(receivers_.at("c0/r0").current());
  ASSERT_TRUE(begin("c0", "r0-next")) << "a new turn of the suspended conversation takes over";
  EXPECT_TRUE(receivers_.at("c0/r0").current()) << "the replaced suspended run is cancelled";
  // c0 gave up its slot when suspended, but r0-next took it, so the count is back at 99.
  EXPECT_FALSE(begin("c-new", "r-new")) << "the new turn is active again";
  ASSERT_TRUE(suspension_->suspend_active_run("c1", "r1", "waiting"));
  EXPECT_TRUE(begin("c-new", "r-new")) << "a suspended run no longer counts against the limit";
  EXPECT_FALSE(receivers_.at("c1/r1").current()) << "other conversations' suspended runs stay";
  // Here c-new has already taken the slot c1 freed, so this brings the active runs to 100:
  // resuming is not held to the limit that starting a run obeys. The null stop flag means there is
  // nothing to check before resuming.
  ASSERT_TRUE(suspension_->resume_suspended_run(nullptr, "c1", "r1"));
  EXPECT_EQ(snapshot("c1").state, runtime::run::RunState::Active);
  EXPECT_EQ(snapshot("c0").run_id, "r0-next");
}

TEST_F(RunSuspension, WrongRunIdsAndStatesChangeNothing) {
  ASSERT_TRUE(begin("c1", "r1"));
  struct Case {
    const char* name;
    bool suspend;
    std::string conv, run, error;
  };
  // "resume other run id" meets an active run, yet reports a changed run rather than one that is
  // not suspended, so the run id is compared before the state.
  const Case cases[] = {
      {"suspend other run id", true, "c1", "r2", turn_host::kSuspendChangedText},
      {"suspend unknown conversation", true, "c9", "r1", turn_host::kSuspendChangedText},
      {"resume other run id", false, "c1", "r2", turn_host::kResumeChangedText},
      {"resume unknown conversation", false, "c9", "r1", turn_host::kResumeChangedText},
      {"resume an active run", false, "c1", "r1", turn_host::kNotSuspendedText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = c.suspend ? suspension_->suspend_active_run(c.conv, c.run, "why")
                        : suspension_->resume_suspended_run(nullptr, c.conv, c.run);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
    // Checked after each row, since the rows share one run and depend on it still being active
    // without a reason.
    EXPECT_EQ(snapshot("c1").state, runtime::run::RunState::Active);
    EXPECT_FALSE(snapshot("c1").suspension_reason);
  }
}

TEST_F(RunSuspension, SecondSuspendKeepsLastReasonAndStopFlagSkipsResume) {
  ASSERT_TRUE(begin("c1", "r1"));
  ASSERT_TRUE(suspension_->suspend_active_run("c1", "r1", "first"));
  // Suspending a suspended run again succeeds and replaces the reason.
  ASSERT_TRUE(suspension_->suspend_active_run("c1", "r1", "second"));
  EXPECT_EQ(snapshot("c1").state, runtime::run::RunState::SuspendedForHuman);
  EXPECT_EQ(snapshot("c1").suspension_reason, "second");

  auto stop = std::make_shared<std::atomic<bool>>(true);
  // The wrong run id is deliberate: with the stop flag set the call reports success without
  // comparing ids, and the run stays suspended.
  EXPECT_TRUE(suspension_->resume_suspended_run(stop, "c1", "other-run"));
  EXPECT_EQ(snapshot("c1").state, runtime::run::RunState::SuspendedForHuman);

  stop->store(false);
  // The same flag object, now false, lets the resume through; the reason is cleared along with the
  // state.
  ASSERT_TRUE(suspension_->resume_suspended_run(stop, "c1", "r1"));
  EXPECT_EQ(snapshot("c1").state, runtime::run::RunState::Active);
  EXPECT_FALSE(snapshot("c1").suspension_reason);
}

// The turn driver's view of the same registry: a cancelled turn is never resumed in place.
TEST_F(RunSuspension, TurnControlSuspendsResumesAndLeavesACancelledTurnAlone) {
  ASSERT_TRUE(begin("c1", "r1"));
  async::Runtime rt{test::checked_runtime_options()};
  rt.start();
  auto control = std::make_shared<server::turn_host::TurnRunSuspension>(suspension_);
  auto suspended = runtime::testing::run_on(rt, control->suspend_active_run("c1", "r1"));
  // There are two results to test: the outer one from run_on and the inner one from the suspension
  // itself. A refusal appears only in the inner one, as the call with r9 below shows.
  ASSERT_TRUE(suspended && *suspended);
  EXPECT_EQ(snapshot("c1").state, runtime::run::RunState::SuspendedForHuman);
  EXPECT_EQ(snapshot("c1").suspension_reason, server::turn_host::kHumanInteractionSuspensionReason);

  auto cancelled = runtime::cancellation::new_cancellation_handle();
  runtime::cancellation::cancel_handle_with_reason(cancelled, runtime::cancellation::CancellationReason::UserCancelled);
  auto skipped = runtime::testing::run_on(rt, control->resume_suspended_run("c1", "r1", cancelled));
  // Skipping counts as success, so a caller cannot tell from the result that the run is active
  // again; the snapshot shows it is still suspended.
  ASSERT_TRUE(skipped && *skipped);
  EXPECT_EQ(snapshot("c1").state, runtime::run::RunState::SuspendedForHuman);

  // Same run with a fresh handle: it resumes, so the cancelled handle alone was what held the
  // previous call back.
  auto resumed = runtime::testing::run_on(rt, control->resume_suspended_run("c1", "r1", runtime::cancellation::new_cancellation_handle()));
  ASSERT_TRUE(resumed && *resumed);
  EXPECT_EQ(snapshot("c1").state, runtime::run::RunState::Active);

  auto wrong = runtime::testing::run_on(rt, control->suspend_active_run("c1", "r9"));
  ASSERT_TRUE(wrong.has_value());
  ASSERT_FALSE(*wrong);
  // The error's display text is searched rather than compared whole, so it may carry more than
  // this message.
  EXPECT_NE(wrong->error().display().find(turn_host::kSuspendChangedText), std::string::npos);
  rt.stop();
}

// ---- generated-file cards

TEST(GeneratedFileCards, DegradationMembersOnlyWhenTheFormatChanged) {
  struct Case {
    const char* name;
    nlohmann::json delivered;
    bool degraded;
  };
  // Entries are matched to the card by file id, in either key spelling. A missing requested format
  // counts as no change. In the last row the search ends at the first f1, whose formats agree, so
  // the docx entry behind it has no effect.
  const Case cases[] = {
      {"docx became md", R"([{"fileId":"f1","requestedFormat":"docx","actualFormat":"md"}])"_json, true},
      {"snake_case keys", R"([{"file_id":"f1","requested_format":"docx","actual_format":"md"}])"_json, true},
      {"equal formats", R"([{"fileId":"f1","requestedFormat":"md","actualFormat":"md"}])"_json, false},
      {"no requested format", R"([{"fileId":"f1","actualFormat":"md"}])"_json, false},
      {"another file", R"([{"fileId":"f2","requestedFormat":"docx","actualFormat":"md"}])"_json, false},
      {"first match wins", R"([{"fileId":"f1","requestedFormat":"md","actualFormat":"md"},
                               {"fileId":"f1","requestedFormat":"docx","actualFormat":"md"}])"_json, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new card for each row, because the call writes its members into the card it is given.
    nlohmann::json card = {{"id", "f1"}, {"actions", nlohmann::json::array()}};
    turn_host::apply_delivery_degradation(card, c.delivered);
    EXPECT_EQ(card.contains("isDegraded"), c.degraded);
    if (c.degraded) {
      EXPECT_EQ(card["requestedFormat"], "docx");
      EXPECT_EQ(card["degradationNotice"], "DOCX 转换失败，已降级为 MD 格式");
      // nlohmann::json sorts object keys, so "actions" comes right after the opening brace, at
      // position 1.
      EXPECT_EQ(card.dump().find("\"actions\""), 1u) << "keys in byte order";
    }
  }
}

// ---- persona choice

TEST(PromptAssembly, UnsafePersonaIdsFallBackToTheActivePersona) {
  // Empty ids, "." and "..", and ids with a slash, backslash or colon fall back to the active
  // persona. The dots are matched as whole names, so "..x" is kept, and so are non-ASCII names.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "active"}, {"", "active"},     {".", "active"},       {"..", "active"},
      {"a/b", "active"},        {"a\\b", "active"}, {"c:x", "active"},     {"../x", "active"},
      {"writer", "writer"},     {"..x", "..x"},     {"写作助手", "写作助手"},
  };
  for (const auto& [requested, chosen] : cases) {
    SCOPED_TRACE(requested.value_or("(none)"));
    EXPECT_EQ(turn_host::choose_persona_id(requested, "active"), chosen);
  }
}

// ---- share turn map

TEST(ShareTurnMap, MembersMapToTheirAnchorAndTheLastInsertWins) {
  auto msg = [](std::string id) {
    storage::file_store::StoredMessage m;
    m.id = std::move(id);
    return m;
  };
  // "a", "A", " a" and "" are four different keys: ids are neither trimmed nor case-folded, and an
  // empty id is mapped like the others.
  auto a = msg("a"), b = msg("b"), a_upper = msg("A"), blank = msg(" a"), empty = msg(""), c = msg("c");
  turn_host::TurnAnchorMap map;
  // A turn without members adds nothing, not even its anchor.
  turn_host::map_turn_messages_to_anchor({}, a, map);
  EXPECT_TRUE(map.empty());
  turn_host::map_turn_messages_to_anchor({&a, &b, &a_upper, &blank, &empty}, a, map);
  // b was mapped to a and now moves to c, while a keeps its anchor. Listing c twice writes the
  // same pair again.
  turn_host::map_turn_messages_to_anchor({&b, &c, &c}, c, map);
  const turn_host::TurnAnchorMap expected = {{"a", "a"}, {"b", "c"}, {"A", "a"}, {" a", "a"}, {"", "a"}, {"c", "c"}};
  EXPECT_EQ(map, expected);
}

}  // namespace
}  // namespace tarvo::chat_host_tests
