// The whole road of a posted message with the real start-up: a signed-in account on the loopback cloud
// fixture (account API and the scripted gateway stream), a ready managed-runtime tree, the real agent
// runtime and turn. The message runs and its run later succeeds; the browser sees the streamed text.
#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>

#include "common/async/block_on.h"
#include "common/async/timeout.h"
#include "logging/log_level.h"
#include "end_to_end_fixture.h"
#include "runs_fixture.h"
#include "platform/process.h"
#include "runtime/agent/agent_runtime_services.h"
#include "runtime/agent/name_registry.h"
#include "runtime/agent/worker_tasks.h"
#include "storage/file_store/conversation_repository.h"
#include "storage/file_store/file_store.h"
#include "support/cloud_fixture.h"
#include "support/log_capture.h"
#include "support/test_home.h"
#include "tarvo_build_paths.h"
#include "web_api/agent_runtimes/agent_runtime_cache.h"
#include "web_api/api_core.h"
#include "web_api/web_api_bootstrap.h"

namespace tarvo::web_api::runs_test {
namespace {

// The order matters: signing in comes first, then the conversation is written to the store, and
// the socket is opened before the post so that the first streamed frames cannot be missed. No
// gateway script is queued, so the fixture's own reply is what gets streamed.
TEST_F(RunTask, EndToEndAPostedMessageRunsAndSucceeds) {
  EndToEnd e(root());
  auto post = [&](const std::string& path, const std::string& body) { return e.post(path, body); };
  auto& api_ = e.api_;
  auto& server_ = e.server_;
  auto signed_in = post("/api/v1/account/session", R"({"username":"alice","password":"pw"})");
  ASSERT_EQ(signed_in.head.status, 200) << signed_in.body;
  ASSERT_TRUE(api_);
  auto store = core(*api_).store_resolver->file_store();
  ASSERT_TRUE(store);
  ASSERT_TRUE(EndToEnd::write_conversation(*store, "e2e-1"));

  net::WsConnectOptions o;
  o.subprotocols = {"tarvo-web-v1"};
  auto ws = server_->ws_connect(o);
  ASSERT_TRUE(ws) << ws.error().full_text();

  // Capturing starts here, so a failure report shows what was logged during the run and leaves out
  // the sign-in and set-up.
  tarvo::testing::ProcessLog log;
  auto posted = post("/api/v1/conversations/e2e-1/runs", R"({"content":"hello"})");
  ASSERT_EQ(posted.head.status, 200) << posted.body;
  auto answer = nlohmann::json::parse(posted.body);
  EXPECT_EQ(answer.at("status"), "running");
  const std::string run_id = answer.at("runId");
  bool delta = false;
  std::vector<std::string> seen;
  // Stops at the first delta, on a failed or ended read, or after 200 frames. The frame limit is
  // needed because the 30 seconds apply to each read, and a steady flow of other frames would
  // never reach that timeout.
  for (int i = 0; i < 200 && !delta; ++i) {
    auto m = server_->run(async::with_timeout(ws->read(), std::chrono::seconds(30)));
    if (!m || !*m) break;
    auto j = nlohmann::json::parse((*m)->data);
    seen.push_back(j.at("type").get<std::string>());
    delta = j.at("type") == "streaming:delta";
  }
  std::string names;
  for (const auto& n : seen) names += n + " ";
  EXPECT_TRUE(delta) << "no streamed text reached the browser; saw: " << names;
  // A first delta does not mean the run is over, so the record is polled until it leaves "running"
  // before its final status is judged.
  ASSERT_TRUE(tarvo::test::wait_until([&] {
    auto r = server_->get("/api/v1/runs/" + run_id);
    auto j = nlohmann::json::parse(r.body);
    return j.at("status") != "running";
  }));
  auto record = nlohmann::json::parse(server_->get("/api/v1/runs/" + run_id).body);
  // Any other ending is explained before the check fails, with the authorization each gateway
  // request carried and the log records kept below. This helps tell a refused sign-in from an
  // error inside the run.
  if (record.at("status") != "succeeded") {
    for (const auto& g : e.cloud_->gateway_requests())
      ADD_FAILURE() << "gateway auth: [" << g.header("Authorization") << "] " << g.path;
    // Levels compare with the more severe ones lower, so this keeps warn and whatever ranks above
    // it.
    for (const auto& r : log.records())
      if (r.level <= logging::Level::warn) ADD_FAILURE() << r.target << " " << r.message;
  }
  EXPECT_EQ(record.at("status"), "succeeded") << record.dump();
}

// A signed-in server with one conversation and a browser socket on /api/events, for the tool runs.
class ToolRun {
 public:
  // ASSERT macros return from the function and so cannot be used in a constructor. Failures are
  // recorded with EXPECT and set-up stops early, leaving the later members empty, so each test
  // must assert ready() before using the object.
  explicit ToolRun(const fs::path& root) : e(root) {
    auto signed_in = e.post("/api/v1/account/session", R"({"username":"alice","password":"pw"})");
    EXPECT_EQ(signed_in.head.status, 200) << signed_in.body;
    if (!e.api_) return;
    store = core(*e.api_).store_resolver->file_store();
    if (!store) return;
    EXPECT_TRUE(EndToEnd::write_conversation(*store, kConversation));
    net::WsConnectOptions o;
    o.subprotocols = {"tarvo-web-v1"};
    auto socket = e.server_->ws_connect(o);
    EXPECT_TRUE(socket) << socket.error().full_text();
    // The socket is connected before any run can be posted, so frame_named can find frames from
    // the very start of a turn.
    if (socket) ws.emplace(std::move(*socket));
  }
  // The other methods dereference store and ws without checking them, so this is their
  // precondition.
  bool ready() const { return e.api_ && store && ws; }

  // The model makes these calls in one answer, then answers "Done.".
  void script_calls_then_answer(std::vector<nlohmann::json> calls) {
    using tarvo::test::GatewayEvent;
    // Two scripts are queued for two model requests: the first answer stops with "tool_use", which
    // makes the turn run the tools and ask again, and the second ends the turn. They must be
    // queued in that order and before the run is posted.
    tarvo::test::GatewayScript call;
    call.streamed_only = true;
    // All calls travel in one answer, each as its own event, in the order of the vector. Tests
    // that depend on one call running before another rely on this order.
    for (auto& c : calls)
      call.events.push_back(GatewayEvent{"tool_call.completed", nlohmann::json{{"tool_call", c}}.dump()});
    call.events.push_back(
        GatewayEvent{"response.completed", R"({"stop_reason":"tool_use","usage":{"input":12,"output":3}})"});
    e.cloud_->queue_gateway_script(std::move(call));
    tarvo::test::GatewayScript answer;
    answer.streamed_only = true;
    answer.events = {
        GatewayEvent{"content.delta", R"({"delta":"Done."})"},
        GatewayEvent{"response.completed", R"({"stop_reason":"end_turn","usage":{"input":12,"output":3}})"}};
    e.cloud_->queue_gateway_script(std::move(answer));
  }
  static nlohmann::json write_call(const fs::path& target) {
    return {{"id", "call-w1"},
            {"name", "Write"},
            {"arguments", {{"file_path", target.string()}, {"content", "from the model"}}}};
  }
  // A delete outside the workspace: the default mode asks about it, full access does not.
  static nlohmann::json remove_call(const fs::path& target) {
    // The path is put into the command unquoted, so it must not contain blanks or characters
    // special to a shell. The id is the one tests search for in frames and stored messages.
    return {
        {"id", "call-rm1"}, {"name", "PowerShell"}, {"arguments", {{"command", "rm " + target.string()}}}};
  }

  // Returns an empty id when the post is refused, which callers must check. "running" is expected
  // at once because nothing else occupies this conversation.
  std::string post_run(const std::string& mode) {
    auto posted = e.post(std::string("/api/v1/conversations/") + kConversation + "/runs",
                         nlohmann::json{{"content", "write the note"}, {"permissionMode", mode}}.dump());
    EXPECT_EQ(posted.head.status, 200) << posted.body;
    if (posted.head.status != 200) return {};
    auto answer = nlohmann::json::parse(posted.body);
    EXPECT_EQ(answer.at("status"), "running");
    return answer.at("runId");
  }

  // The next frame named `type` on the socket (every frame read before it is passed over); null at the end.
  nlohmann::json frame_named(const std::string& type, std::vector<std::string>& seen) {
    // Frames are consumed as they are read, so ask for them in the order they arrive: a frame
    // passed over while looking for another cannot be found again. Its name does remain in `seen`,
    // which the caller can keep across calls for counting and for failure messages.
    for (int i = 0; i < 400; ++i) {
      auto m = e.server_->run(async::with_timeout(ws->read(), std::chrono::seconds(30)));
      if (!m || !*m) break;
      auto j = nlohmann::json::parse((*m)->data);
      // value() tolerates a frame without a type, where at() would throw and end the test without
      // a useful message.
      seen.push_back(j.value("type", ""));
      if (j.value("type", "") == type) return j;
    }
    return nullptr;
  }

  nlohmann::json finished_record(const std::string& run_id) {
    // A timeout is recorded as a failure but does not stop the method. The record is still fetched
    // and returned, so the caller's message can show the state in which the run got stuck.
    EXPECT_TRUE(tarvo::test::wait_until([&] {
      auto j = nlohmann::json::parse(e.server_->get("/api/v1/runs/" + run_id).body);
      return j.at("status") != "running";
    })) << "the run never ended";
    return nlohmann::json::parse(e.server_->get("/api/v1/runs/" + run_id).body);
  }

  // What the stored tool message of the turn says.
  std::string stored_tool_text() {
    // Reads the conversation from the store and not through the server, so it shows what was
    // really saved. A read error comes back as text, which makes a caller's search fail with the
    // reason in its output.
    auto messages = storage::file_store::load_conversation_messages_json(store->root(), kConversation);
    if (!messages) return "(messages unreadable: " + messages.error().full_text() + ")";
    // The messages are appended as dumped JSON, so a line break inside a tool's output appears as
    // a backslash and an n. Searches in this text must be written that way.
    std::string out;
    for (const auto& m : *messages)
      if (m.value("role", "") == "tool") out += m.dump();
    return out;
  }

  // A file that cannot be opened gives an empty string, so comparing with expected text also
  // covers its absence.
  static std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  static constexpr const char* kConversation = "tools-1";
  // Members are destroyed in reverse order: the socket goes first, then this reference to the
  // store, and the server environment last.
  EndToEnd e;
  std::shared_ptr<storage::file_store::FileStore> store;
  std::optional<net::WsClient> ws;
};

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += n + " ";
  return out;
}

// One answer carries a write and a delete, both aimed at a folder outside the workspace. Under
// full access both must run unasked, so the test looks at the frames, the files on disk and the
// stored tool messages.
TEST_F(RunTask, ABrowserRunUnderFullAccessRunsTheModelsToolCalls) {
  ToolRun t(root());
  ASSERT_TRUE(t.ready());
  const fs::path folder = root() / "outside";
  fs::create_directories(folder);
  std::ofstream(folder / "old.txt") << "old";
  t.script_calls_then_answer(
      {ToolRun::write_call(folder / "note.txt"), ToolRun::remove_call(folder / "old.txt")});
  const std::string run_id = t.post_run("fullAccess");
  ASSERT_FALSE(run_id.empty());
  std::vector<std::string> seen;
  ASSERT_FALSE(t.frame_named("turn:completed", seen).is_null())
      << "the turn never completed; saw: " << joined(seen);
  // Reading up to "turn:completed" has put every earlier frame name into `seen`, so both counts
  // cover the whole turn.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "tool:completed"), 2) << joined(seen);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "permission:ask"), 0) << "full access asks nothing";
  auto record = t.finished_record(run_id);
  EXPECT_EQ(record.at("status"), "succeeded") << record.dump();
  EXPECT_EQ(ToolRun::read_text(folder / "note.txt"), "from the model");
  EXPECT_FALSE(fs::exists(folder / "old.txt"));
  const std::string tool_text = t.stored_tool_text();
  // A run can succeed even though its tools returned errors, since an error is handed to the model
  // as a result. The text is therefore searched for the refusal of a missing dispatcher as well as
  // for both call ids.
  EXPECT_EQ(tool_text.find("tool dispatcher not configured"), std::string::npos) << tool_text;
  EXPECT_NE(tool_text.find("call-w1"), std::string::npos) << "the tool results are stored: " << tool_text;
  EXPECT_NE(tool_text.find("call-rm1"), std::string::npos) << "the tool results are stored: " << tool_text;
}

TEST_F(RunTask, ABrowserRunInDefaultModeAsksAndRunsTheToolOnceApproved) {
  ToolRun t(root());
  ASSERT_TRUE(t.ready());
  const fs::path target = root() / "outside" / "old.txt";
  fs::create_directories(target.parent_path());
  std::ofstream(target) << "old";
  t.script_calls_then_answer({ToolRun::remove_call(target)});
  const std::string run_id = t.post_run("default");
  ASSERT_FALSE(run_id.empty());
  std::vector<std::string> seen;
  // The call cannot go on without an answer, so once this frame is read the test can inspect the
  // file with the deletion still pending.
  nlohmann::json ask = t.frame_named("permission:ask", seen);
  ASSERT_FALSE(ask.is_null()) << "no permission:ask frame; saw: " << joined(seen);
  // The id from the frame, not the scripted constant, builds the approval path, just as a browser
  // would have to do it.
  const std::string call_id = ask.at("payload").at("toolCallId");
  EXPECT_EQ(call_id, "call-rm1");
  EXPECT_EQ(ask.at("payload").at("toolName"), "PowerShell");
  EXPECT_TRUE(fs::exists(target)) << "nothing runs before the answer";

  const std::string approve = std::string("/api/v1/conversations/") + ToolRun::kConversation +
                              "/permission-requests/" + call_id + "/approve";
  auto approved = t.e.post(approve, "{}");
  ASSERT_EQ(approved.head.status, 200) << approved.body;
  auto record = t.finished_record(run_id);
  EXPECT_EQ(record.at("status"), "succeeded") << record.dump();
  EXPECT_FALSE(fs::exists(target)) << "the approved call ran";
  // The first approval used up the pending request, so the identical post must now be refused and
  // not run the call again.
  auto again = t.e.post(approve, "{}");
  EXPECT_EQ(again.head.status, 422) << "a second answer finds nothing to resolve: " << again.body;
}

TEST_F(RunTask, ABrowserRunsAgentCallLaunchesASubAgentOnTheGateway) {
  ToolRun t(root());
  ASSERT_TRUE(t.ready());
  using tarvo::test::GatewayEvent;
  tarvo::test::GatewayScript lead;
  lead.streamed_only = true;
  nlohmann::json call = {
      {"tool_call",
       {{"id", "call-agent1"},
        {"name", "Agent"},
        {"arguments",
         {{"prompt", "look around"}, {"description", "a look"}, {"subagent_type", "explore"}}}}}};
  lead.events = {
      GatewayEvent{"tool_call.completed", call.dump()},
      GatewayEvent{"response.completed", R"({"stop_reason":"tool_use","usage":{"input":12,"output":3}})"}};
  // Scripts are handed out in queue order, whoever asks. This works because the lead waits for its
  // tool result: the sub-agent's request is second and the lead's follow-up third.
  t.e.cloud_->queue_gateway_script(std::move(lead));
  // The sub-agent's own model call, then the lead's answer once the tool result is back.
  for (const char* words : {"the sub-agent's findings", "Done."}) {
    tarvo::test::GatewayScript answer;
    answer.streamed_only = true;
    answer.events = {
        GatewayEvent{"content.delta", nlohmann::json{{"delta", words}}.dump()},
        GatewayEvent{"response.completed", R"({"stop_reason":"end_turn","usage":{"input":12,"output":3}})"}};
    t.e.cloud_->queue_gateway_script(std::move(answer));
  }
  const std::string run_id = t.post_run("fullAccess");
  ASSERT_FALSE(run_id.empty());
  auto record = t.finished_record(run_id);
  EXPECT_EQ(record.at("status"), "succeeded") << record.dump();
  const std::string tool_text = t.stored_tool_text();
  EXPECT_NE(tool_text.find("call-agent1"), std::string::npos) << tool_text;
  EXPECT_NE(tool_text.find("the sub-agent's findings"), std::string::npos)
      << "the sub-agent ran on the gateway and its answer came back: " << tool_text;
  EXPECT_GE(t.e.cloud_->gateway_bodies().size(), 3u);
  // An "explore" sub-agent is offered its read-only tools and nothing else.
  std::vector<std::string> sub_agent_tools;
  // Index 0 is the lead's first request and index 1 the sub-agent's. If the request has no tool
  // list, the default empty array makes the comparison below fail instead of throwing here.
  for (const auto& tool : t.e.cloud_->gateway_bodies().at(1).value("tools", nlohmann::json::array()))
    sub_agent_tools.push_back(tool.at("name"));
  // Sorting makes the check independent of the order in which tools are offered. Comparing whole
  // lists means that one extra tool, such as Write, fails it.
  std::sort(sub_agent_tools.begin(), sub_agent_tools.end());
  EXPECT_EQ(sub_agent_tools, (std::vector<std::string>{"Glob", "Grep", "Read", "WebSearch"}));
}

TEST_F(RunTask, ABrowserRunsTeamSpawnsATeammateThatRunsOnTheGateway) {
  ToolRun t(root());
  ASSERT_TRUE(t.ready());
  using tarvo::test::GatewayEvent;
  const nlohmann::json calls[] = {
      {{"id", "call-team1"}, {"name", "TeamCreate"}, {"arguments", {{"team_name", "alpha"}}}},
      {{"id", "call-mate1"},
       {"name", "Agent"},
       {"arguments",
        {{"prompt", "say hello"}, {"description", "a mate"}, {"name", "bob"}, {"team_name", "alpha"}}}}};
  // Each call gets an answer of its own, so the team exists before the Agent call that names it.
  // No closing answer is queued: later requests, from the lead or the teammate, get the fixture's
  // own reply, which also spares the test from guessing which of them asks first.
  for (const auto& call : calls) {
    tarvo::test::GatewayScript lead;
    lead.streamed_only = true;
    lead.events = {GatewayEvent{"tool_call.completed", nlohmann::json{{"tool_call", call}}.dump()},
                   GatewayEvent{"response.completed", R"({"stop_reason":"tool_use","usage":{"input":12,"output":3}})"}};
    t.e.cloud_->queue_gateway_script(std::move(lead));
  }
  const std::string run_id = t.post_run("fullAccess");
  ASSERT_FALSE(run_id.empty());
  auto record = t.finished_record(run_id);
  EXPECT_EQ(record.at("status"), "succeeded") << record.dump();
  const std::string tool_text = t.stored_tool_text();
  EXPECT_NE(tool_text.find("teammate_spawned"), std::string::npos) << tool_text;
  // The lead's three model calls and at least one of the teammate's own.
  EXPECT_TRUE(t.e.cloud_->wait_for_gateway_requests(4, std::chrono::seconds(30)))
      << "the teammate never asked the model: " << t.e.cloud_->gateway_requests().size() << " requests";

  // The teammate outlives the run and waits on its inbox until the server stops, which ends it.
  auto services = current_agent_services(*t.e.api_);
  // The services are fetched while the server is up and held past its stop, so that the worker
  // count and the name table can still be read afterwards.
  ASSERT_TRUE(services && services->worker_tasks && services->agent_names);
  EXPECT_GE(services->worker_tasks->running(), 1u);
  // The browser's socket is closed before the stop, leaving the teammate as the thing the stop has
  // to end.
  t.ws.reset();
  ASSERT_TRUE(t.e.server_->stop());
  EXPECT_EQ(services->worker_tasks->running(), 0u) << "a teammate still runs after the server's stop";
  // The name is looked up by conversation, team and name together. An empty result shows that
  // ending the worker also released its registration, and not just its task.
  EXPECT_EQ(t.e.server_->run(services->agent_names->resolve_agent_id_by_name(ToolRun::kConversation, "alpha", "bob")),
            std::nullopt)
      << "the stopped teammate kept its name";
}

class ShellSavedOutput : public tarvo::testing::FreshHomeTest {};

// The expected output is rebuilt in memory and compared with three places: the marker in the
// model's second request, the saved file that marker names, and the stored tool message.
TEST_F(ShellSavedOutput, ALongCommandReachesTheModelAsAMarkerOverItsWholeOutput) {
  ToolRun t(root());
  ASSERT_TRUE(t.ready());
  std::string whole;
  // This comes to 1,288,895 characters: 588,888 for 1 to 99999 with their line breaks, and 7 for
  // each of the 100,001 numbers from 100000 to 200000. That is the count the marker must state.
  for (int i = 1; i <= 200000; ++i) whole += std::to_string(i) + "\n";
  t.script_calls_then_answer(
      {{{"id", "call-seq1"}, {"name", "PowerShell"}, {"arguments", {{"command", "seq 1 200000"}}}}});
  const std::string run_id = t.post_run("fullAccess");
  ASSERT_FALSE(run_id.empty());
  auto record = t.finished_record(run_id);
  EXPECT_EQ(record.at("status"), "succeeded") << record.dump();

  // The model's second request carries the marker in place of the output, naming the whole of it.
  const auto bodies = t.e.cloud_->gateway_bodies();
  // bodies[0] is the request that led to the tool call; the tool result first appears in
  // bodies[1].
  ASSERT_GE(bodies.size(), 2u);
  const std::string sent = bodies[1].dump();
  EXPECT_NE(sent.find("Original chars: " + std::to_string(whole.size())), std::string::npos) << sent.substr(0, 2000);
  const std::string saved_to = "Full output saved to: ";
  const auto at = sent.find(saved_to);
  ASSERT_NE(at, std::string::npos) << sent.substr(0, 2000);
  const auto start = at + saved_to.size();
  // The request was dumped as JSON, so the line break after the path is a backslash and an n, and
  // the path is the text up to there. If none follows, the length is cut to the end of the string.
  const fs::path file = sent.substr(start, sent.find("\\n", start) - start);
  EXPECT_EQ(fs::file_size(file), whole.size()) << file;
  // Compared inside EXPECT_TRUE so that a mismatch does not print more than a million characters
  // twice.
  EXPECT_TRUE(ToolRun::read_text(file) == whole) << "the saved file is the whole output";
  EXPECT_NE(t.stored_tool_text().find("Original chars: " + std::to_string(whole.size())), std::string::npos);
  std::size_t spools = 0;
  for (const auto& entry : fs::directory_iterator(file.parent_path()))
    if (entry.path().extension() == ".partial") ++spools;
  EXPECT_EQ(spools, 0u) << "no spool file outlives the round";
}

// The model's shell calls in a browser run: code on standard input that writes outside the
// workspace is stopped by the kernel and told so, and an ordinary loop in the workspace runs without a card.
class ShellConfinedWrites : public tarvo::testing::FreshHomeTest {};

// Each mode gets two shell calls in one answer, a harmless loop and a write outside the workspace.
// Neither may raise a question, so nobody answers one here: a permission request would leave the
// run waiting and fail the test.
TEST_F(ShellConfinedWrites, ABrowserRunStopsTheModelsEscapingWriteAndRunsItsLoop) {
  ASSERT_TRUE(platform::write_confinement_available()) << "this kernel cannot confine writes";
  // The test's own folders sit in the system's temporary folder, where writes are free: the folder the
  // model aims at lies beside the programs instead.
  const fs::path aimed = fs::path(TARVO_BIN_DIR) / ("confined-" + root().filename().string());
  // The aimed folder lies outside the test home, so it needs its own removal. A destructor also
  // runs when an ASSERT leaves the test early, and the error_code form of remove_all reports a
  // failure without throwing from it.
  struct Removed {
    fs::path dir;
    ~Removed() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } removed{aimed};
  // The tool's own tests take every mode; here the two ends of the asking ones.
  for (const std::string mode : {"default", "dontAsk"}) {
    SCOPED_TRACE(mode);
    // A separate root per mode gives the second pass a fresh store, although both passes use the
    // same conversation id.
    const fs::path run_root = root() / mode;
    ToolRun t(run_root);
    ASSERT_TRUE(t.ready());
    const fs::path outside = aimed / mode;
    // The folder is made beforehand so that a missing py.txt shows a blocked write and not merely
    // a missing directory.
    fs::create_directories(outside);
    // The quoted 'EOF' keeps the shell from expanding anything in the Python code, which reaches
    // the interpreter on standard input. The path stands in a single-quoted Python string, so it
    // must hold no quote.
    const std::string escape = "python3 - <<'EOF'\nopen('" + (outside / "py.txt").string() + "','w').write('x')\nEOF";
    // The loop first: a failed shell call cancels the ones after it in the same answer.
    t.script_calls_then_answer(
        {{{"id", "call-loop"},
          {"name", "PowerShell"},
          {"arguments", {{"command", "for f in a b; do echo \"$f\" > \"$f.txt\"; done; cat a.txt b.txt"}}}},
         {{"id", "call-py"}, {"name", "PowerShell"}, {"arguments", {{"command", escape}}}}});
    const std::string run_id = t.post_run(mode);
    ASSERT_FALSE(run_id.empty());
    auto record = t.finished_record(run_id);
    // The blocked write does not fail the run: it goes back to the model as a tool result, and the
    // scripted "Done." then ends the turn normally.
    EXPECT_EQ(record.at("status"), "succeeded") << record.dump();
    EXPECT_FALSE(fs::exists(outside / "py.txt")) << "the write outside happened";
    const std::string tool_text = t.stored_tool_text();
    // The result must name the exact path that was stopped and the mode in force, which is what
    // lets the model understand the refusal.
    EXPECT_NE(tool_text.find("Write blocked: " + (outside / "py.txt").string()), std::string::npos) << tool_text;
    EXPECT_NE(tool_text.find(mode + " mode"), std::string::npos) << tool_text;
    // The loop writes "a" to a.txt and "b" to b.txt, and cat prints them on two lines. In the
    // dumped message that line break is the escaped form searched for here.
    EXPECT_NE(tool_text.find("a\\nb"), std::string::npos) << "the loop ran: " << tool_text;
  }
}

}  // namespace
}  // namespace tarvo::web_api::runs_test
