// The WebSearch tool: its interface slots and catalog entry, and whole calls against the cloud fixture and a
// loopback results page.
#include "runtime/tools/builtin/network.h"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "common/async/block_on.h"
#include "llm/tool_executor/web_search_test_support.h"
#include "runtime/cancellation/cancellation.h"
#include "runtime/tools/tool_catalog.h"
#include "support/test_home.h"
#include "llm/gateway_auth.h"

namespace tarvo::runtime::tools {
namespace {

using nlohmann::json;

class WebSearchTool : public tarvo::testing::FreshHomeTest {
 protected:
  std::shared_ptr<tools::builtin::WebSearchTool> tool(std::shared_ptr<auth::AuthManager> auth) {
    return std::make_shared<tools::builtin::WebSearchTool>(auth ? llm::auth_session_keys(std::move(auth)) : nullptr,
                                                           h_.options());
  }
  ToolCallResult call(const tools::builtin::WebSearchTool& tool, json input) {
    ToolExecutionContext context;
    context.cancellation = cancellation::new_cancellation_handle();
    return h_.run(tool.call(std::move(input), std::move(context)));
  }

  llm::testing::WebSearchHarness h_{tarvo_home()};
};

TEST_F(WebSearchTool, SlotsAndCatalogEntry) {
  const auto t = tool(nullptr);
  EXPECT_EQ(t->name(), "WebSearch");
  EXPECT_FALSE(t->flag_a());
  EXPECT_FALSE(t->flag_b());
  EXPECT_FALSE(t->is_concurrency_safe(json{{"query", "q"}}));
  EXPECT_FALSE(t->flag_c());  // read-only
  EXPECT_FALSE(t->flag_d());
  EXPECT_TRUE(t->cancellation_flag());
  EXPECT_FALSE(t->context_modifier().has_value());
  EXPECT_TRUE(t->validate_input(json::array()).has_value());
  EXPECT_EQ(h_.run(t->check_permissions(json{{"query", "q"}}, ToolExecutionContext{})), std::nullopt);

  const auto entry = h_.run(t->catalog_entry());
  EXPECT_EQ(entry, *lookup_catalog_tool_meta("WebSearch"));
  EXPECT_EQ(entry.description, "搜索互联网获取最新信息");
  EXPECT_EQ(entry.capabilities, std::vector<std::string>{"network"});

  // Without a catalog entry of its name the tool answers a fresh one with the same text. Registering over
  // the builtin entry and withdrawing that registration takes the name out; the entry is put back after.
  auto saved = lookup_catalog_tool_entry("WebSearch");
  ASSERT_TRUE(saved);
  register_catalog_tool(*saved);
  ASSERT_TRUE(unregister_catalog_tool("WebSearch"));
  ASSERT_FALSE(lookup_catalog_tool_meta("WebSearch"));
  EXPECT_EQ(h_.run(t->catalog_entry()), new_catalog_tool_entry("WebSearch", "搜索互联网获取最新信息"));
  register_catalog_tool(*saved);
}

TEST_F(WebSearchTool, SuccessCarriesTheTextAsContentAndAsJsonString) {
  h_.route().answer_json(
      200, {{"results",
             json::array({{{"title", "Tarvo"}, {"url", "https://tarvo.example/"}, {"content", "c"}}})}});
  auto result = call(*tool(h_.signed_in()), {{"query", "tarvo 2026"}});
  ASSERT_TRUE(result) << tool_error_text(result.error());
  const std::string text = "1. **Tarvo**\n   URL: https://tarvo.example/\n   c\n\n";
  EXPECT_EQ(*result, tool_result_ok("WebSearch", text, json(text)));
  EXPECT_FALSE(result->is_error);
  EXPECT_TRUE(h_.page().requests().empty());
}

TEST_F(WebSearchTool, SignedOutUsesTheResultsPage) {
  h_.page().serve(test::results_page_html(test::numbered_blocks(1)));
  auto result = call(*tool(nullptr), {{"query", "weather report"}, {"max_results", -1}});
  ASSERT_TRUE(result) << tool_error_text(result.error());
  EXPECT_EQ(
      result->content,
      "1. **Result 1**\n   URL: https://example.com/1\n   The text of result number 1, long enough.\n\n");
  EXPECT_EQ(result->data, json(result->content));
  EXPECT_TRUE(h_.route().requests().empty());
  ASSERT_EQ(h_.page().requests().size(), 1u);
  EXPECT_EQ(h_.page().requests()[0].query, "q=weather+report+2025-2026&count=5&setlang=zh-Hans");
}

TEST_F(WebSearchTool, FailuresAreExecutionFailures) {
  struct Case {
    const char* name;
    json input;
    std::string message;
  } cases[] = {
      {"NothingFound",
       {{"query", "q 2026"}},
       "[搜索不可用] 搜索引擎暂时无法访问。请基于已有知识回答，不要编造搜索结果。"},
      {"MissingQuery", {{"max_results", 2}}, "Missing required: query"},
      {"QueryNotAString", {{"query", json::array({"q"})}}, "Missing required: query"},
  };
  h_.route().answer(502, "<html>bad gateway</html>", "text/html");
  h_.page().serve("<html>no results</html>");
  const auto t = tool(h_.signed_in());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = call(*t, c.input);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), execution_failed(c.message));
    EXPECT_EQ(tool_error_text(result.error()), "tool execution failed: " + c.message);
  }
  // Only the search that had a query reached either peer.
  EXPECT_EQ(h_.route().requests().size(), 1u);
  EXPECT_EQ(h_.page().requests().size(), 1u);
}

}  // namespace
}  // namespace tarvo::runtime::tools
