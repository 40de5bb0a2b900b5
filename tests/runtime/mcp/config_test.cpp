/*
 * Covers the JSON file that holds the list of MCP servers: what the reader accepts, the exact text
 * the writer produces, and how environment values are kept when a key is passed. Most tests go
 * through real files in a temporary folder, writing raw text for the reader or reading back the
 * raw result of the writer. Errors are plain strings, and their opening words tell which stage
 * failed: creating the folder, reading the file or parsing it.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "runtime/mcp/config.h"
#include "storage/crypto.h"
#include "support/test_home.h"

namespace tarvo::runtime::mcp {
namespace {

// Replaces the whole content on each call, so a loop can reuse one path. It does not create
// folders, so the parent must exist.
void write_file(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(McpConfig, EmptyFilesReadAsEmptyList) {
  tarvo::testing::TempDir dir;
  auto path = dir.path() / "mcp_servers.json";
  EXPECT_EQ(read_mcp_server_configs(path).value().size(), 0u) << "missing file";
  // The third text is a UTF-8 byte order mark with nothing after it. Like blank space, it counts
  // as no content and not as broken JSON.
  for (std::string text : {std::string(""), std::string("  \n\t "), std::string("\xEF\xBB\xBF"), std::string("[]")}) {
    write_file(path, text);
    auto got = read_mcp_server_configs(path);
    ASSERT_TRUE(got) << got.error();
    EXPECT_TRUE(got->empty());
  }
}

TEST(McpConfig, WritesFixedKeyOrderAndReadsBack) {
  tarvo::testing::TempDir dir;
  auto path = dir.path() / "user" / "mcp_servers.json";  // parent created on write
  // The entries cover the three states of env_vars: absent, which is written as null, present but
  // empty, written as {}, and filled. The names and values outside ASCII check that such text
  // survives the round trip.
  std::vector<McpServerConfig> list = {{"fx", "stdio", "python3 x.py", std::nullopt},
                                       {"名前", "sse", "http://h", std::map<std::string, std::string>{}},
                                       {"t", "stdio", "x", std::map<std::string, std::string>{{"K", "ü"}}}};
  ASSERT_TRUE(write_mcp_server_configs(path, list));
  std::string text = read_file(path);
  EXPECT_EQ(mcp_server_configs_text({list[0]}),
            "[\n  {\n    \"name\": \"fx\",\n    \"transport_type\": \"stdio\",\n    \"endpoint\": \"python3 x.py\",\n"
            "    \"env_vars\": null\n  }\n]");
  EXPECT_EQ(mcp_server_configs_text({}), "[]");
  EXPECT_NE(text.find("\"env_vars\": {}"), std::string::npos);
  EXPECT_EQ(text.back(), ']') << "no line break after the final bracket";
  auto back = read_mcp_server_configs(path);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, list);
}

TEST(McpConfig, ReaderRulesTable) {
  struct Case {
    std::string text;
    bool ok;
    std::string error_part;
  };
  // An entry may be an object or an array of values in field order. The object may leave out
  // env_vars and carry unknown keys, but the array needs all four elements, so three are refused
  // even though the fourth would be null. A repeated key within one object is an error.
  const std::vector<Case> cases = {
      {R"([{"name":"a","transport_type":"stdio","endpoint":"x","disabled":true}])", true, ""},
      {R"([{"name":"a","transport_type":"stdio","endpoint":"x","env_vars":null}])", true, ""},
      {R"([["a","stdio","x",null]])", true, ""},
      {R"([["a","stdio","x"]])", false, "struct McpServerConfig with 4 elements"},
      {R"([42])", false, "struct McpServerConfig"},
      {R"([{"name":"a","transport_type":"stdio"}])", false, "endpoint"},
      {R"([{"name":"a","transport_type":"stdio","endpoint":"x","env_vars":3}])", false, "env_vars"},
      {R"([{"name":"a","name":"b","transport_type":"stdio","endpoint":"x"}])", false, "name"},
      {R"([] x)", false, ""},
  };
  tarvo::testing::TempDir dir;
  auto path = dir.path() / "mcp_servers.json";
  for (const auto& c : cases) {
    write_file(path, c.text);
    auto got = read_mcp_server_configs(path);
    EXPECT_EQ(got.has_value(), c.ok) << c.text;
    // The second condition keeps the error from being read if a row that should fail was accepted.
    // The check above has already recorded that.
    if (!c.ok && !got) {
      EXPECT_TRUE(got.error().starts_with("Failed to parse MCP config file: ")) << got.error();
      EXPECT_NE(got.error().find(c.error_part), std::string::npos) << got.error();
    }
  }
  write_file(path, R"([{"name":"a","transport_type":"t","endpoint":"x"},{"name":"a","transport_type":"t","endpoint":"y"}])");
  EXPECT_EQ(read_mcp_server_configs(path).value().size(), 2u) << "duplicate names are the callers' concern";
  // The byte 0xFF never occurs in UTF-8, so the file is turned down as unreadable before parsing,
  // which the different opening words show.
  write_file(path, "[\xff]");
  auto bad = read_mcp_server_configs(path);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Failed to read MCP config file: ")) << bad.error();
}

TEST(McpConfig, FolderInTheWayFailsWithoutTouchingAnything) {
  tarvo::testing::TempDir dir;
  // A regular file takes the place of the parent folder, so creating the folder must fail. The
  // last check shows that the file kept its content.
  write_file(dir.path() / "blocker", "x");
  auto r = write_mcp_server_configs(dir.path() / "blocker" / "mcp_servers.json", {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to create MCP config directory: ")) << r.error();
  EXPECT_EQ(read_file(dir.path() / "blocker"), "x");
}

TEST(McpConfig, EnvironmentValuesAreStoredEncrypted) {
  tarvo::testing::TempDir dir;
  // The temporary folder is new, so loading the key succeeds although no key file was there
  // before.
  auto key = storage::load_master_key(dir.path() / "key");
  ASSERT_TRUE(key) << key.error().message();
  auto path = dir.path() / "mcp_servers.json";
  // Starts from a file with a plain value and reads it with the key, which must still work.
  // Writing the same list back with the key is what removes the plain text from the file, and the
  // final read must return the original value.
  write_file(path, R"([{"name":"a","transport_type":"stdio","endpoint":"x","env_vars":{"TOKEN":"plain-secret"}}])");
  auto plain = read_mcp_server_configs(path, key->get());
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->at(0).env_vars->at("TOKEN"), "plain-secret") << "plain values still read";
  ASSERT_TRUE(write_mcp_server_configs(path, *plain, key->get()));
  EXPECT_EQ(read_file(path).find("plain-secret"), std::string::npos);
  auto back = read_mcp_server_configs(path, key->get());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *plain);
}

}  // namespace
}  // namespace tarvo::runtime::mcp
