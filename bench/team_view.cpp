// The team panel of a conversation of 10,000 stored messages (200 of them team tool calls and results) and
// 3 team folders of 2,000 chat lines each, against reading the same conversation's messages alone.
// Target: build_team_view within 2x of read_conversation_messages.
#include <benchmark/benchmark.h>

#include "bench_support.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "runtime/agent/team_view.h"
#include "storage/file_store/jsonl.h"
#include "storage/file_store/messages.h"
#include "storage/file_store/stored_message.h"

namespace {

namespace fs = std::filesystem;
using namespace tarvo::storage::file_store;

constexpr int kMessages = 10000;
constexpr int kTeamMessages = 200;
constexpr int kTeams = 3;
constexpr int kChatLines = 2000;

// Turns an index into a timestamp with i as seconds after 08:00 and again as the fraction: 75
// gives 08:01:15.000075. Minutes wrap after an hour, so 3600 is back at 08:00:00 but still
// distinct through its fraction. Over 10,000 messages it is therefore sequence that rises
// throughout, not created_at.
std::string ts(int i) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "2025-03-01T08:%02d:%02d.%06d+00:00", (i / 60) % 60, i % 60, i);
  return buf;
}

// Writes both sources the team view draws on, the message file and the team folders, under one
// temporary base. The team names in the two have to match.
struct Fixture {
  fs::path base;
  Fixture() {
    std::string tmpl = (fs::temp_directory_path() / "tarvo-bench-team-view-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    base = tmpl;
    const fs::path conv = base / "conversations" / "c1";
    const fs::path file = messages_jsonl_path(base, "c1");
    // 10,000 / 200 = 50, so messages 0, 50, 100 and so on are the team messages.
    const int every = kMessages / kTeamMessages;
    for (int i = 0; i < kMessages; ++i) {
      StoredMessage m;
      m.id = "m" + std::to_string(i);
      m.conversation_id = "c1";
      m.created_at = ts(i);
      m.sequence = static_cast<std::uint64_t>(i + 1);
      m.schema_version = 2;
      // The team changes with each team message: 0 is team0, 50 is team1, 100 is team2, 150 is
      // team0 again. As 3 is odd, the alternation of calls and results below still gives every
      // team some of both.
      const std::string team = "team" + std::to_string((i / every) % kTeams);
      // Even multiples of 50 (0, 100, 200) become TeamCreate calls and odd ones (50, 150, 250)
      // spawn results, 100 of each.
      if (i % every == 0 && (i / every) % 2 == 0) {
        m.role = "assistant";
        m.content = nlohmann::json{{"text", ""}};
        m.tool_calls = std::vector<nlohmann::json>{
            {{"id", "t" + std::to_string(i)}, {"name", "TeamCreate"}, {"arguments", {{"team_name", team}}}}};
      } else if (i % every == 0) {
        m.role = "tool";
        m.name = "Agent";
        m.tool_call_id = "t" + std::to_string(i);
        // The spawn result is JSON inside JSON: dump() turns the inner object into a string under
        // "content", so a reader has to parse that string again to reach team_name.
        m.content = nlohmann::json{{"content", nlohmann::json{{"status", "teammate_spawned"},
                                                              {"agent_id", "a" + std::to_string(i)},
                                                              {"name", "dev" + std::to_string(i)},
                                                              {"team_name", team}}
                                                   .dump()}};
      } else {
        m.role = i % 2 ? "assistant" : "user";
        m.content =
            nlohmann::json{{"text", "第 " + std::to_string(i) + " 条消息, with some ordinary text in it"}};
      }
      if (!append_json_line(file, m)) std::abort();
    }
    for (int t = 0; t < kTeams; ++t) {
      const std::string team = "team" + std::to_string(t);
      const fs::path dir = conv / "teams" / team;
      fs::create_directories(dir / "teammates");
      // The team name is spliced between two raw literals, so it has to be plain text that needs
      // no JSON escaping. The temporary stream closes with the statement.
      std::ofstream(dir / "config.json")
          << R"({"team_name":")" << team
          << R"(","session_id":"c1","created_at":"2025-03-01T08:00:00Z","lead":{"agent_id":"lead","name":"team-lead","role":"lead","employee_id":null,"spawned_by":null,"created_at":"2025-03-01T08:00:00Z","last_active_at":"2025-03-01T08:00:00Z"},"teammates":[{"agent_id":"a1","name":"dev","role":"teammate","employee_id":"","spawned_by":"","created_at":"2025-03-01T08:00:01Z","last_active_at":"2025-03-01T08:00:01Z"}]})";
      std::ofstream chat(dir / "team-chat.jsonl");
      for (int i = 0; i < kChatLines; ++i) {
        // Timestamps run backwards, from ts(2000) on the first line to ts(1) on the last. All are
        // below 3600, so none wrap, and file order is the exact reverse of time order.
        chat << nlohmann::json{{"ts", ts(kChatLines - i)},
                               {"from", "dev"},
                               {"to", "team-lead"},
                               {"text", "progress report " + std::to_string(i)},
                               {"variant", "text"}}
                    .dump()
             << "\n";
      }
    }
  }
  ~Fixture() { fs::remove_all(base); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void read_messages() {
  auto messages = read_conversation_messages(fixture().base, "c1");
  // Every id is written once, so no line replaces another and all 10,000 messages come back.
  if (!messages || messages->size() != kMessages) std::abort();
  benchmark::DoNotOptimize(messages->data());
}

void build_view() {
  auto view = tarvo::runtime::agent::build_team_view(fixture().base, "c1");
  // The messages and the folders name the same three teams, so the view has to join them into 3
  // entries and not list a team once per source.
  if (!view || view->teams.size() != kTeams) std::abort();
  benchmark::DoNotOptimize(view->teams.data());
}

void BM_ReadConversationMessages(benchmark::State& state) {
  for (auto _ : state) read_messages();
}
void BM_BuildTeamView(benchmark::State& state) {
  for (auto _ : state) build_view();
}
BENCHMARK(BM_ReadConversationMessages)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildTeamView)->Unit(benchmark::kMillisecond);


}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // The results come back in the order of the functions passed, view first. Swapping one side
  // alone would invert the ratio below.
  const auto [view, read] = tarvo::bench::interleaved_best(build_view, read_messages, 10);
  tarvo::bench::Verdicts verdicts;
  // Both sides work on the same conversation, so what the ratio shows above 1 is the cost of
  // finding the teams and loading their folders.
  verdicts.at_most("build_team_view/read_conversation_messages", view / read, 2.0);
  benchmark::Shutdown();
  return verdicts.exit_code();
}
