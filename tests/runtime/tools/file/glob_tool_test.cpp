// Glob against real trees: the name rule, the depth-first walk, symlinks, limits and display paths.
#include "runtime/tools/file/glob_tool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "file_tool_fixture.h"

namespace tarvo::runtime::tools::file {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::error_text;
using testing::FileToolFixture;

class GlobTool : public FileToolFixture {
 protected:
  json glob(json input) {
    auto r = call(tool_, std::move(input));
    if (!r) {
      ADD_FAILURE() << tool_error_text(r.error());
      return json::object();
    }
    EXPECT_EQ(r->content, r->data.dump(2));
    return r->data;
  }
  std::set<std::string> paths(const json& out) {
    std::set<std::string> s;
    for (const auto& m : out["matches"]) s.insert(m["path"].get<std::string>());
    return s;
  }
  file::GlobTool tool_;
};

TEST_F(GlobTool, NameRule) {
  struct Case {
    const char* pattern;
    const char* name;
    bool matches;
  } cases[] = {
      {"report", "report", true},   {"report", "report.txt", false}, {"a*a", "a", false},
      {"a*a", "aa", true},          {"*", "anything", true},         {"*.CSV", "x.csv", false},
      {"*.csv", "x.csv", true},     {"?.txt", "a.txt", false},       {"[a].txt", "[a].txt", true},
      {"a*b*c", "aXbYc", true},     {"a*b*c", "acb", false},         {"**x", "x", true},
      {"ab*ba", "aba", false},      {"*mid*", "premidpost", true},   {"{a,b}", "a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(glob_name_matches(c.pattern, c.name), c.matches) << c.pattern << " " << c.name;
  EXPECT_EQ(glob_name_pattern("src/**/*.rs"), "*.rs");
  EXPECT_EQ(glob_name_pattern("a/.."), "a/..");
}

TEST_F(GlobTool, WalksTheWholeTreeButNotSymlinks) {
  put("a.csv", "12");
  put("data/b.csv", "");
  put(".hidden/c.csv", "");
  put("node_modules/deep/d.csv", "");
  put("notes.txt", "");
  tarvo::testing::TempDir elsewhere;
  std::ofstream(elsewhere.path() / "linked.csv") << "x";
  fs::create_directory_symlink(elsewhere.path(), workspace_ / "link");
  fs::create_symlink(workspace_ / "a.csv", workspace_ / "alias.csv");

  const std::set<std::string> all = {"a.csv", "data/b.csv", ".hidden/c.csv", "node_modules/deep/d.csv"};
  json out = glob({{"pattern", "*.csv"}});
  EXPECT_EQ(out["path"], ".");
  EXPECT_EQ(out["pattern"], "*.csv");
  EXPECT_EQ(out["count"], 4);
  EXPECT_EQ(paths(out), all);
  EXPECT_EQ(paths(glob({{"pattern", "data/*.csv"}})), all);  // the folder part is ignored
  for (const auto& m : out["matches"]) {
    if (m["name"] == "a.csv") { EXPECT_EQ(m["size"], 2); }
  }

  // Depth first: a folder's files come before its later siblings.
  json ordered = glob({{"pattern", "*.csv"}, {"path", "node_modules"}});
  EXPECT_EQ(ordered["matches"], (json::array({{{"name", "d.csv"}, {"path", "node_modules/deep/d.csv"}, {"size", 0}}})));
  EXPECT_EQ(ordered["path"], "node_modules");
}

TEST_F(GlobTool, LimitsAndQuietMisses) {
  for (int i = 0; i < 5; ++i) put("f" + std::to_string(i) + ".txt", "");
  struct Case {
    json input;
    std::size_t count;
  } cases[] = {
      {{{"pattern", "*.txt"}, {"max_results", 0}}, 0},
      {{{"pattern", "*.txt"}, {"max_results", 3}}, 3},
      {{{"pattern", "*.txt"}, {"max_results", -1}}, 5},     // not a count: the default
      {{{"pattern", "*.txt"}, {"max_results", "2"}}, 5},
      {{{"pattern", "*.txt"}, {"path", "f1.txt"}}, 0},      // a file is no folder to walk
      {{{"pattern", "*.txt"}, {"path", "missing/dir"}}, 0},
      {{{"pattern", "*.txt"}, {"path", 5}}, 5},             // a non-string path is absent
  };
  for (const auto& c : cases) {
    const json out = glob(c.input);
    EXPECT_EQ(out["count"], c.count) << c.input.dump();
    EXPECT_EQ(out["matches"].size(), c.count) << c.input.dump();
  }
  EXPECT_EQ(error_text(call(tool_, {{"path", "."}})), "tool execution failed: Missing required: pattern");
  EXPECT_EQ(error_text(call(tool_, {{"pattern", "*"}, {"path", "../x"}})),
            "permission denied: Relative path must stay inside workspace: ../x");
}

TEST_F(GlobTool, PathIsRelativeOnlyUnderTheRootAsHeld) {
  put("sub/x.txt", "");
  // A workspace root held through a symlink: the walked (canonical) paths do not begin with it.
  tarvo::testing::TempDir holder;
  const fs::path alias = holder.path() / "ws-link";
  fs::create_directory_symlink(workspace_, alias);
  with_capability([&](CapabilityContext& cap) { cap.primary_root = alias; });
  const json out = glob({{"pattern", "x.txt"}});
  ASSERT_EQ(out["count"], 1);
  EXPECT_EQ(out["matches"][0]["path"], (workspace_ / "sub/x.txt").string());
}

// The answer's text is its data as two-space JSON for every name a folder can hold: quotes, backslashes,
// control bytes, invalid UTF-8 (shown with replacement characters) and wide characters.
TEST_F(GlobTool, TextIsTheDataForAnyName) {
  const std::vector<std::string> names = {"plain.x",  "quo\"te.x", "back\\slash.x", "new\nline.x", "tab\t.x",
                                          "\x01" "ctl.x", "del\x7f.x", "bad\xff\xfe.x",  "caf\xc3\xa9.x", "\xe6\xbc\xa2.x"};
  for (const auto& n : names) put("we\"ird dir/" + n, "abc");
  put("we\"ird dir/deeper/\\.x", "");
  for (const json& input : {json{{"pattern", "*.x"}}, json{{"pattern", "*.x"}, {"path", "we\"ird dir"}},
                            json{{"pattern", "*\"*"}}, json{{"pattern", "nothing"}},
                            json{{"pattern", "*.x"}, {"max_results", 4}}}) {
    const json out = glob(input);  // compares the text with the data
    if (input["pattern"] == "*.x" && !input.contains("max_results")) {
      EXPECT_EQ(out["count"], names.size() + 1) << input.dump();
    }
  }
  EXPECT_EQ(paths(glob({{"pattern", "bad*"}})), std::set<std::string>{"we\"ird dir/bad\xef\xbf\xbd\xef\xbf\xbd.x"});
}

// Folders of many entries (read in several batches), a deep chain and a limit reached inside a nested
// folder: the matches come in the order of a plain depth-first walk of the listings, and the limit cuts
// that same sequence.
TEST_F(GlobTool, OrderIsTheDepthFirstListingOrder) {
  const std::string long_part(120, 'n');
  for (int i = 0; i < 700; ++i) put("wide/" + long_part + std::to_string(i) + (i % 3 ? ".h" : ".c"), "");
  std::string chain = "deep";
  for (int i = 0; i < 60; ++i) {
    chain += "/d" + std::to_string(i);
    put(chain + "/f" + std::to_string(i) + ".h", std::string(static_cast<std::size_t>(i), 'x'));
  }
  for (int i = 0; i < 40; ++i) put("mixed/s" + std::to_string(i % 7) + "/m" + std::to_string(i) + ".h", "");
  fs::create_directories(workspace_ / "empty/inner");

  std::vector<std::string> expected;
  std::function<void(const fs::path&, const std::string&)> walk = [&](const fs::path& dir, const std::string& rel) {
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      const std::string shown = rel.empty() ? name : rel + "/" + name;
      if (e.is_symlink()) continue;
      if (e.is_directory()) {
        walk(e.path(), shown);
      } else if (glob_name_matches("*.h", name)) {
        expected.push_back(shown);
      }
    }
  };
  walk(workspace_, "");
  ASSERT_EQ(expected.size(), 466u + 60 + 40);  // the wide folder's .h names, the chain, the mixed folders

  for (const std::size_t limit : {std::size_t{1000000}, std::size_t{5}, std::size_t{480}, expected.size() - 1}) {
    const json out = glob({{"pattern", "*.h"}, {"max_results", limit}});
    std::vector<std::string> got;
    for (const auto& m : out["matches"]) got.push_back(m["path"].get<std::string>());
    const std::vector<std::string> want(expected.begin(),
                                        expected.begin() + static_cast<std::ptrdiff_t>(std::min(limit, expected.size())));
    EXPECT_EQ(got, want) << limit;
    EXPECT_EQ(out["count"], want.size());
  }
  const json chain_out = glob({{"pattern", "f*.h"}, {"path", "deep"}});
  EXPECT_EQ(chain_out["count"], 60);
  for (const auto& m : chain_out["matches"]) {
    const std::string name = m["name"];
    EXPECT_EQ(m["size"], std::stoi(name.substr(1)));
  }
}

}  // namespace
}  // namespace tarvo::runtime::tools::file
