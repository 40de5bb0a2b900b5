// The system prompt of a turn against the cloud on loopback: a signed-in account with its tenant's product
// name, the emergency prompt of the client runtime configuration (fetched afresh every time), personas read
// from the store, and the logged fallback when the cloud answers badly or not at all.
#include <chrono>
#include <fstream>
#include <mutex>
#include <system_error>

#include <gtest/gtest.h>

#include "auth/auth_manager.h"
#include "auth/auth_test_support.h"
#include "common/async/block_on.h"
#include "llm/prompts.h"
#include "logging/logging.h"
#include "net/http_client.h"
#include "server/turn_host/emergency_prompt.h"
#include "server/turn_host/host_world.h"
#include "server/turn_host/system_prompt.h"
#include "storage/crypto.h"
#include "storage/file_store/personas.h"
#include "storage/global_config_store.h"
#include "support/cloud_fixture.h"
#include "support/http_test_server.h"
#include "support/log_capture.h"
#include "support/test_home.h"

namespace tarvo::prompt_assembly_tests {
namespace {

using namespace tarvo::server;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace fss = storage::file_store;

// Where warnings can be read back: the profile's daily log when this test alone runs in the process (as
// ctest runs it) and could install the process logger in the profile's log folder as the host does, else
// the process log.
class WarningLog {
 public:
  // The logger belongs to the whole process, so it is installed only if none is there and no other
  // test will run. The count is taken after filtering, so a run filtered down to one test
  // qualifies too.
  WarningLog() {
    if (logging::installed_logger() == nullptr && ::testing::UnitTest::GetInstance()->test_to_run_count() == 1) {
      std::error_code ignored;
      fs::create_directories(logs_dir(), ignored);
      auto started = logging::init_logging(logs_dir());
      EXPECT_TRUE(started) << started.error().full_text();
      profile_ = true;
    } else {
      process_.emplace();
    }
  }
  // The two sources count differently: the process log gives the messages that contain the part,
  // the files give its occurrences. They agree as long as the part appears once per message.
  std::size_t count(const std::string& part) const {
    if (!profile_) return process_->messages_with(part).size();
    // Log lines may still be buffered, and reading the files without a flush could miss the newest
    // warnings.
    logging::flush_logs(10s);
    std::size_t n = 0;
    const fs::path dir = logs_dir();
    for (const auto& name : tarvo::testing::list_dir(dir)) {
      // rfind with position 0 is a prefix test; other files in the folder are left out.
      if (name.rfind("vostrand.", 0) != 0) continue;
      const std::string text = tarvo::testing::read_text_file(dir / name);
      // Moves on by one character after each hit, so overlapping matches count too: "aa" is found
      // twice in "aaa".
      for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    }
    return n;
  }

 private:
  static fs::path logs_dir() { return tarvo::testing::program_test_home().home() / ".vostrand" / "logs"; }
  bool profile_ = false;
  // Filled only when profile_ is false, which count checks before using it.
  std::optional<tarvo::testing::ProcessLog> process_;
};

// The store seeds built-in personas with an active one; without the index no persona applies.
void drop_persona_index(host_test::HostWorld& w) {
  // The error code is not looked at, so an index that is already gone is no problem.
  std::error_code ec;
  fs::remove(fss::personas_dir(w.host->current_store()->root()) / "index.json", ec);
}

// The cloud on loopback, an account signed in with a valid session key, and its chat runtime.
struct SignedIn {
  explicit SignedIn(const fs::path& data_home, std::optional<std::string> product_name) {
    auto store =
        std::make_shared<storage::GlobalConfigStore>(storage::GlobalConfigStore::open(data_home / "global"));
    auto key = storage::load_master_key(data_home / "crypto");
    EXPECT_TRUE(key) << key.error().full_text();
    auth::AuthManagerOptions options;
    // The manager and the login below take their time from the same clock, so the expiry times of
    // the session are measured against the time they were made for.
    options.clock = clock.fn();
    manager = auth::AuthManager::create(store, *key, data_home, "web-api", options);
    auto login = auth::testing::make_login(clock.now(), "1", 2h, 2h, 48h);
    login.tenant.product_name = std::move(product_name);
    // The login has to be saved before restore_cloud_auth runs below, since that is where the
    // restored session comes from. The world is built in between because it runs the task.
    EXPECT_TRUE(manager->save_cloud_auth(login));
    world =
        std::make_unique<host_test::HostWorld>(data_home, [&](turn_host::ChatRuntimeInputs& in) { in.auth = manager; });
    world->run(manager->restore_cloud_auth());
    drop_persona_index(*world);
    // The handler runs while the test waits for its prompt, so the fields shared with it are
    // guarded by the mutex. It stores the authorization header first and then sends whatever
    // answer is set at that moment. It captures this, so the object must stay in place; the mutex
    // member rules out copying and moving.
    cloud.server().route("GET", turn_host::kClientRuntimeConfigPath,
                         [this](const test::TestRequest& r, test::TestExchange& ex) {
                           std::lock_guard lock(mutex);
                           keys.push_back(r.header("Authorization"));
                           ex.respond(status, body, {{"Content-Type", "application/json"}});
                         });
  }
  // Sets both values under one lock, so a request can't get the new status with the old body.
  void answer(int s, std::string b) {
    std::lock_guard lock(mutex);
    status = s;
    body = std::move(b);
  }
  // Builds the prompt through the host as a real turn would. An error is reported as a test
  // failure and gives an empty string, so the comparison that follows fails as well.
  std::string prompt(std::optional<std::string> persona_id = std::nullopt) {
    turn_host::ChatRequest request;
    request.conversation_id = "c1";
    request.persona_id = std::move(persona_id);
    auto text = world->run(world->host->build_system_prompt(request));
    EXPECT_TRUE(text) << text.error().display();
    return text ? *text : std::string();
  }

  // Members are constructed in this order: the server comes first because env needs its address,
  // and both are ready before the constructor body creates the manager and the world.
  test::CloudFixture cloud;
  test::ScopedCloudEnv env{cloud.base_url()};
  auth::testing::TestClock clock;
  std::shared_ptr<auth::AuthManager> manager;
  std::unique_ptr<host_test::HostWorld> world;
  std::mutex mutex;
  int status = 200;
  // An empty object is a valid answer without an emergency prompt, so tests that never call answer
  // get a plain prompt.
  std::string body = "{}";
  std::vector<std::string> keys;
};

// Renders the expectation with the llm renderer and the host's own join function. The tests thus
// check which inputs reach the renderer, not the wording of the prompt. The persona is borrowed
// and must outlive the call.
std::string expected_prompt(std::optional<std::string> product, std::optional<std::string> emergency,
                            const fss::Persona* persona = nullptr) {
  llm::PromptRenderInput input;
  input.display_name = std::move(product);
  input.emergency_prompt = std::move(emergency);
  input.persona = persona;
  auto parts = llm::render_process_system_prompt(input);
  EXPECT_TRUE(parts);
  return turn_host::join_system_prompt_sections(*parts);
}

// Asks for four prompts in a row, each under a different answer: a server error, a usable prompt,
// a blank one and a body that is not JSON. The prompt must be built each time; a failed fetch
// costs just the emergency block and one warning.
TEST(PromptAssembly, EmergencyPromptFromTheCloudOrTheLoggedFallback) {
  WarningLog log;
  tarvo::testing::TempDir dir;
  SignedIn s(dir.path(), "Acme Desk");
  // The part shared by both kinds of failure, so counting it gives their total.
  const std::string warning =
      "[build_system_prompt] emergency system prompt unavailable; continuing without it: ";

  s.answer(500, R"({"error":{"type":"server_error","code":"INTERNAL","message":"boom"}})");
  auto failed = s.prompt();
  EXPECT_EQ(failed.find("<ops_emergency_system_prompt>"), std::string::npos);
  EXPECT_EQ(failed, expected_prompt("Acme Desk", std::nullopt));
  EXPECT_EQ(log.count(warning), 1u);

  s.answer(200, R"({"emergency_system_prompt":"  X  ","updated_at":"t"})");
  auto with = s.prompt();
  const std::string block = "<ops_emergency_system_prompt>\nX\n</ops_emergency_system_prompt>";
  // Guards the subtraction below: the sizes are unsigned, so a shorter text would wrap around and
  // make substr throw.
  ASSERT_GE(with.size(), block.size());
  // The block must be the very end of the prompt, with the value trimmed from "  X  " to "X".
  EXPECT_EQ(with.substr(with.size() - block.size()), block);
  EXPECT_EQ(with, expected_prompt("Acme Desk", "X"));

  s.answer(200, R"({"emergency_system_prompt":" \n \n"})");
  EXPECT_EQ(s.prompt(), expected_prompt("Acme Desk", std::nullopt)) << "a blank prompt counts as none";
  s.answer(200, "<html>");
  EXPECT_EQ(s.prompt(), expected_prompt("Acme Desk", std::nullopt));
  // The longer text singles out the parse failure. The total below is then two, one for the 500
  // and one for this, which proves that the blank prompt logged nothing.
  EXPECT_EQ(log.count(warning + "Failed to parse client runtime config: "), 1u);
  EXPECT_EQ(log.count(warning), 2u);

  // The handler writes keys under this mutex, so the reading side takes it too. Four prompts must
  // have left four identical headers; a cached configuration would leave fewer.
  std::lock_guard lock(s.mutex);
  EXPECT_EQ(s.keys, std::vector<std::string>(4, "Bearer sk-1")) << "fetched afresh for every prompt";
}

// An empty product name must act like a missing one, and so must having no account. Both cases are
// compared with a prompt rendered without a name.
TEST(PromptAssembly, EmptyProductNameAndSignedOutUseTheDefaultName) {
  tarvo::testing::TempDir dir;
  SignedIn s(dir.path(), "");
  EXPECT_EQ(s.prompt(), expected_prompt(std::nullopt, std::nullopt));

  // A folder of its own, so that the account saved by the first part cannot be restored here.
  tarvo::testing::TempDir other;
  host_test::HostWorld signed_out(other.path());
  drop_persona_index(signed_out);
  turn_host::ChatRequest request;
  auto text = signed_out.run(signed_out.host->build_system_prompt(request));
  ASSERT_TRUE(text) << text.error().display();
  EXPECT_EQ(*text, expected_prompt(std::nullopt, std::nullopt));
  auto snapshot = signed_out.run(signed_out.host->build_prompt_snapshot(request));
  // Fatal because front() on an empty container is undefined.
  ASSERT_FALSE(snapshot.sections.empty());
  EXPECT_EQ(snapshot.sections.front().name, "system");
  EXPECT_TRUE(snapshot.extra_sections.empty());
}

TEST(PromptAssembly, RequestedPersonaElseTheActiveOne) {
  tarvo::testing::TempDir dir;
  host_test::HostWorld w(dir.path());
  drop_persona_index(w);
  const fs::path root = w.host->current_store()->root();
  // The name repeats the id and the identity differs, so the prompts of two personas cannot be
  // equal by accident.
  auto persona = [](std::string id, std::string identity) {
    fss::Persona p;
    p.id = std::move(id);
    p.name = p.id;
    p.identity = std::move(identity);
    p.expertise = {"writing"};
    return p;
  };
  // Both live until the end of the test, since the table below keeps pointers to them.
  const auto active = persona("active-one", "the active role");
  const auto chosen = persona("chosen", "the chosen role");
  ASSERT_TRUE(fss::write_persona_file(fss::personas_dir(root) / "active-one.json", active));
  ASSERT_TRUE(fss::write_persona_file(fss::personas_dir(root) / "chosen.json", chosen));
  // A persona file outside the personas folder that a traversal id would reach.
  ASSERT_TRUE(fss::write_persona_file(root / "outside.json", persona("outside", "the outside role")));

  auto prompt_for = [&](std::optional<std::string> id) {
    turn_host::ChatRequest request;
    request.persona_id = std::move(id);
    auto text = w.run(w.host->build_system_prompt(request));
    EXPECT_TRUE(text);
    return text ? *text : std::string();
  };
  // These two checks must come before the index is written. A named persona is read from its file
  // directly, while the active one is known only through the index.
  EXPECT_EQ(prompt_for("chosen"), expected_prompt(std::nullopt, std::nullopt, &chosen)) << "no index needed";
  EXPECT_EQ(prompt_for(std::nullopt), expected_prompt(std::nullopt, std::nullopt)) << "no index: no persona";

  fss::PersonaIndex index;
  index.order = {"active-one", "chosen"};
  index.active = "active-one";
  ASSERT_TRUE(fss::write_persona_index_file(fss::personas_dir(root) / "index.json", index));
  // The ids from "../outside" down are not usable as a file name and must behave like a persona
  // whose file is missing: the active one is used. If a traversal got through, the outside role
  // would appear in the prompt and the comparison would fail.
  const struct {
    const char* name;
    std::optional<std::string> id;
    const fss::Persona* expected;
  } cases[] = {
      {"named persona over the active one", "chosen", &chosen},
      {"missing persona file", "gone", &active},
      {"no persona named", std::nullopt, &active},
      {"traversal with slash", "../outside", &active},
      {"traversal with backslash", "..\\outside", &active},
      {"colon", "c:outside", &active},
      {"dot dot", "..", &active},
      {"empty", "", &active},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(prompt_for(c.id), expected_prompt(std::nullopt, std::nullopt, c.expected));
  }
}

// The route holds its answer for an hour while the client gives up after 200 ms, so the call can
// return this soon only if the client's timeout covers the wait for a response.
TEST(PromptAssembly, SilentCloudIsBoundedByTheClientTimeout) {
  test::HttpTestServer cloud;
  cloud.route("GET", turn_host::kClientRuntimeConfigPath,
              [](const test::TestRequest&, test::TestExchange& ex) { ex.pause(std::chrono::hours(1)); });
  net::HttpClientOptions options;
  // Set before the client is built, which receives the options in its constructor.
  options.timeout = 200ms;
  net::HttpClient client(options);
  auto answer = turn_host::request_emergency_system_prompt(client, cloud.url(""), "sk-1");
  ASSERT_FALSE(answer) << "a request that never gets its answer ends as a failure";
}

}  // namespace
}  // namespace tarvo::prompt_assembly_tests
