// A server's tool list is held once: the schemas its tools/list answered are one tree shared by the
// connection's cache, every later list, the registry's entries and each turn's tool definitions. (What that
// saves on a large list is the mcp_tool_list_memory benchmark's.)
#include <string>

#include <nlohmann/json.hpp>

#include "common/async/task.h"
#include "runtime/mcp/mcp_test_support.h"
#include "runtime/mcp/mcp_tool_registration.h"
#include "runtime/registry/tool_registry.h"
#include "runtime/registry/tool_schemas.h"

namespace tarvo::runtime::mcp::testing {
namespace {

class McpToolListHeldOnce : public McpTest {};

TEST_F(McpToolListHeldOnce, EveryHolderSharesTheListedSchemas) {
  auto conn = fixture_connection("fx");
  ASSERT_TRUE(run(conn->connect()));
  auto first = run(conn->list_tools());
  ASSERT_TRUE(first) << first.error().text();
  auto again = run(conn->list_tools());
  ASSERT_TRUE(again);
  ASSERT_EQ(first->at(0).name, "echo");
  EXPECT_TRUE(first->at(0).input_schema.shares(again->at(0).input_schema))
      << "a second list copied the schema";

  auto registry = std::make_shared<registry::ToolRegistry>();
  auto names = run(register_mcp_server_tools(registry, conn));
  ASSERT_TRUE(names) << names.error();
  const auto& defs = registry->tool_definitions.value;
  auto registered = defs.find("mcp__fx__echo");
  ASSERT_NE(registered, defs.end());
  EXPECT_TRUE(registered->second.input_schema.shares(first->at(0).input_schema))
      << "the registry holds a copy of its own";

  auto offered = run(registry::get_schemas_filtered(registry, registry::ToolNameFilter::all(), {}, {}));
  bool found = false;
  for (const auto& d : offered) {
    if (d.name != "mcp__fx__echo") continue;
    found = true;
    EXPECT_TRUE(d.parameters.shares(first->at(0).input_schema)) << "a turn's definition copied the schema";
    EXPECT_EQ(d.parameters->at("properties").at("message").at("type"), "string");
  }
  EXPECT_TRUE(found) << "the tool was not offered";
  run(unregister_runtime_tools(registry, *names));
  ASSERT_TRUE(run(conn->disconnect()));
}

}  // namespace
}  // namespace tarvo::runtime::mcp::testing
