// The emergency system prompt request against a loopback cloud answering the runtime configuration route.
#include "server/turn_host/emergency_prompt.h"
#include "server/turn_host/system_prompt.h"

#include <gtest/gtest.h>

#include "net/http_client.h"
#include "support/http_test_server.h"

namespace tarvo::emergency_prompt_tests {
namespace {

using tarvo::test::HttpTestServer;
using namespace tarvo::server;

TEST(PromptAssembly, EmergencyPromptAnswersOfTheCloud) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    // An empty optional is still a success: the cloud answered but had no prompt to give.
    std::optional<std::string> prompt;  // expected on success
    std::string error_part;             // non-empty: expected failure
  };
  // Blanks around a prompt are trimmed, so "  X  " becomes X, and a prompt of nothing but
  // whitespace counts as none. A server error passes on the message from its envelope, and a body
  // that cannot be parsed is reported as a failure, not as a missing prompt.
  const Case cases[] = {
      {"prompt with blanks around it", 200, R"({"emergency_system_prompt":"  X  ","updated_at":"t"})", "X", ""},
      {"blank and line breaks only", 200, R"({"emergency_system_prompt":" \n\t "})", std::nullopt, ""},
      {"member absent", 200, R"({"updated_at":"t"})", std::nullopt, ""},
      {"server error envelope", 500, R"({"code":"INTERNAL","message":"boom"})", std::nullopt, "boom"},
      {"body that is not JSON", 200, "<html>", std::nullopt, "Failed to parse client runtime config: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case keeps the request count below from including earlier cases.
    HttpTestServer cloud;
    cloud.route("GET", turn_host::kClientRuntimeConfigPath, HttpTestServer::text(c.status, c.body, "application/json"));
    net::HttpClient client;
    auto answer = turn_host::request_emergency_system_prompt(client, cloud.url(""), "sk-1");
    if (c.error_part.empty()) {
      ASSERT_TRUE(answer) << answer.error().message();
      EXPECT_EQ(*answer, c.prompt);
    } else {
      ASSERT_FALSE(answer);
      EXPECT_NE(answer.error().message().find(c.error_part), std::string::npos) << answer.error().message();
    }
    auto seen = cloud.requests();
    // Exactly one request is expected even when the answer is an error, so a retry would fail the
    // test. The key has to arrive as a bearer token.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer sk-1");
  }
  // The tags stand on lines of their own around the prompt.
  EXPECT_EQ(turn_host::emergency_prompt_block("X"), "<ops_emergency_system_prompt>\nX\n</ops_emergency_system_prompt>");
}

}  // namespace
}  // namespace tarvo::emergency_prompt_tests

namespace tarvo::emergency_prompt_tests {
namespace {

// Blankness only decides whether a section is used. The text of those that are kept is joined
// untouched, so " P " keeps its spaces and "E\n" its line break, and a skipped section adds no
// separator: S and E end up one blank line apart.
TEST(PromptAssembly, SectionsJoinWithBlankLinesSkippingBlankOnes) {
  using llm::SystemPromptPart;
  auto part = [](std::string name, std::string text) {
    SystemPromptPart p;
    p.name = std::move(name);
    p.text = std::move(text);
    return p;
  };
  struct Case {
    const char* name;
    std::vector<SystemPromptPart> sections;
    std::string prompt;
  };
  const Case cases[] = {
      {"all three", {part("system", "S"), part("persona", " P "), part("ops_emergency_system_prompt", "E\n")},
       "S\n\n P \n\nE\n"},
      {"blank persona skipped", {part("system", "S"), part("persona", " \n "), part("ops", "E")}, "S\n\nE"},
      {"nothing left", {part("system", "  ")}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(server::turn_host::join_system_prompt_sections(c.sections), c.prompt);
  }
  // The length is counted in bytes: the two characters take three bytes each in UTF-8, hence
  // len=6. A missing persona is printed as (none).
  EXPECT_EQ(server::turn_host::system_prompt_debug_line("角色", std::nullopt, server::turn_host::product_name_of(std::string())),
            "[build_system_prompt] mode=daily len=6 persona=(none) product_name=(none)");
  EXPECT_EQ(server::turn_host::product_name_of(std::string("Zuvon")), "Zuvon");
}

}  // namespace
}  // namespace tarvo::emergency_prompt_tests
