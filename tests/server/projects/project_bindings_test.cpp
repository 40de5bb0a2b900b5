// project-bindings.json: the strict reader, the exact written form, and the identity and folder rules.
#include "server/projects/project_bindings.h"

#include <gtest/gtest.h>

#include <fstream>

#include "storage/text_io.h"
#include "support/test_home.h"

namespace tarvo::server::projects {
namespace {

namespace fs = std::filesystem;

class ProjectBindingFile : public ::testing::Test {
 protected:
  void write_file(const std::string& text) {
    fs::create_directories(project_bindings_path(dir_.path()).parent_path());
    std::ofstream(project_bindings_path(dir_.path()), std::ios::binary) << text;
  }
  std::string file_text() const {
    return storage::read_file_bytes(project_bindings_path(dir_.path())).value();
  }
  tarvo::testing::TempDir dir_;
};

TEST_F(ProjectBindingFile, MissingFileIsEmptyAndSavesExactEmptyForm) {
  auto bindings = load_project_bindings(dir_.path());
  ASSERT_TRUE(bindings) << bindings.error().full_text();
  EXPECT_TRUE(bindings->projects.empty());
  ASSERT_TRUE(save_project_bindings(dir_.path(), *bindings));
  EXPECT_EQ(file_text(), "{\n  \"projects\": {}\n}");
}

TEST_F(ProjectBindingFile, RoundTripWritesKeysInOrder) {
  CloudProjectBindings bindings;
  bindings.projects["p1"] = {"Demo", fs::path("/work/demo"), "2026-01-02T03:04:05+00:00"};
  ASSERT_TRUE(save_project_bindings(dir_.path(), bindings));
  EXPECT_EQ(file_text(),
            "{\n  \"projects\": {\n    \"p1\": {\n      \"projectName\": \"Demo\",\n      \"rootPath\": "
            "\"/work/demo\",\n      \"linkedAt\": \"2026-01-02T03:04:05+00:00\"\n    }\n  }\n}");
  auto read = load_project_bindings(dir_.path());
  ASSERT_TRUE(read);
  ASSERT_EQ(read->projects.count("p1"), 1u);
  EXPECT_EQ(read->projects.at("p1").root_path, fs::path("/work/demo"));
}

TEST_F(ProjectBindingFile, ReaderRows) {
  const std::string binding = R"({"projectName":"A","rootPath":"/a","linkedAt":"t"})";
  struct Row {
    std::string text;
    bool ok;
    std::size_t count;
  };
  const Row rows[] = {
      {"{}", true, 0},
      {R"({"other":1})", true, 0},
      {R"({"other":1,"projects":{"p":)" + binding + "}}", true, 1},
      {R"({"projects":{"p":)" + binding + "}} \n\t ", true, 1},
      {R"({"projects":{"p":)" + binding + R"(,"p":)" + binding + "}}", true, 1},
      {R"({"projects":{"p":{"projectName":"A","rootPath":"/a","linkedAt":"t","extra":[1]}}})", true, 1},
      {R"({"projects":{},"projects":{}})", false, 0},
      {R"({"projects":{"p":{"projectName":"A","rootPath":"/a"}}})", false, 0},
      {R"({"projects":{"p":{"projectName":"A","projectName":"B","rootPath":"/a","linkedAt":"t"}}})", false,
       0},
      {R"({"projects":{"p":{"projectName":1,"rootPath":"/a","linkedAt":"t"}}})", false, 0},
      {"{} {}", false, 0},
      {"[", false, 0},
  };
  for (const Row& row : rows) {
    write_file(row.text);
    auto read = load_project_bindings(dir_.path());
    ASSERT_EQ(read.has_value(), row.ok) << row.text;
    if (row.ok) {
      EXPECT_EQ(read->projects.size(), row.count) << row.text;
    } else {
      EXPECT_EQ(read.error().message(),
                "读取云端项目本机关联失败: " + project_bindings_path(dir_.path()).string())
          << row.text;
      EXPECT_FALSE(read.error().causes().empty()) << row.text;
    }
  }
}

TEST_F(ProjectBindingFile, NonUtf8RootLeavesFileUntouched) {
  write_file("{\n  \"projects\": {}\n}");
  CloudProjectBindings bindings;
  bindings.projects["p1"] = {"Demo", fs::path(std::string("/a/\xff")), "t"};
  auto saved = save_project_bindings(dir_.path(), bindings);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(file_text(), "{\n  \"projects\": {}\n}");
}

TEST(ProjectIdentity, ValidityRows) {
  struct Row {
    std::string id, name;
    bool valid;
  };
  const Row rows[] = {
      {"a_B-9", "x", true},
      {"  p1  ", "  Demo  ", true},
      {std::string(128, 'a'), "x", true},
      {std::string(129, 'a'), "x", false},
      {"a.b", "x", false},
      {"a b", "x", false},
      {"", "x", false},
      {"p", "", false},
      {"p", " \t\u3000", false},
      {"p", "a\nb", false},
      {"p", "a\u0085b", false},
      {"p", std::string(100, 'x'), true},
      {"p", std::string(101, 'x'), false},
  };
  for (const Row& row : rows)
    EXPECT_EQ(is_valid_project_identity(row.id, row.name), row.valid) << row.id << "/" << row.name;
  std::string hundred_han;
  for (int i = 0; i < 100; ++i) hundred_han += "项";
  EXPECT_TRUE(is_valid_project_identity("p", hundred_han));
  EXPECT_FALSE(is_valid_project_identity("p", hundred_han + "目"));
}

TEST(ProjectIdentity, SanitizeNameRows) {
  const std::pair<std::string, std::string> rows[] = {
      {"   ", "项目"},
      {"\x01\x02", "项目"},
      {"  My Proj  ", "My Proj"},
      {"a\tb", "ab"},
      {std::string(150, 'q'), std::string(100, 'q')},
      {"a\x7f\u0090b", "ab"},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(sanitize_project_name(in), out) << in;
}

TEST(ProjectIdentity, SameDirectoryRows) {
  tarvo::testing::TempDir dir;
  fs::create_directories(dir.path() / "Real");
  fs::create_symlink(dir.path() / "Real", dir.path() / "link");
  const fs::path real = dir.path() / "Real";
  EXPECT_TRUE(is_same_directory("/a/b", "\\a\\b\\"));
  EXPECT_TRUE(is_same_directory("/a/./b//", "/a/b"));
  EXPECT_FALSE(is_same_directory("/a/B", "/a/b"));
  EXPECT_FALSE(is_same_directory(dir.path() / "missing", dir.path() / "other"));
  EXPECT_TRUE(is_same_directory(real, dir.path() / "link"));
  EXPECT_FALSE(is_same_directory(real, dir.path() / "real"));  // case counts on this file system
  EXPECT_FALSE(is_same_directory("a", "/a"));
}

TEST(ProjectIdentity, FindBindingPicksEarliestThenSmallerId) {
  CloudProjectBindings bindings;
  bindings.projects["zeta"] = {"Z", "/w/demo", "2026-01-01"};
  bindings.projects["beta"] = {"B", "/w/demo/", "2026-01-02"};
  bindings.projects["alpha"] = {"A", "/w/demo", "2026-01-02"};
  bindings.projects["bad/id"] = {"X", "/w/demo", "2000-01-01"};
  bindings.projects["other"] = {"O", "/w/other", "1999-01-01"};
  auto found = find_binding_for_directory(bindings, "/w/demo");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->first, "zeta");
  bindings.projects.erase("zeta");
  found = find_binding_for_directory(bindings, "\\w\\demo");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->first, "alpha");
  EXPECT_FALSE(find_binding_for_directory(bindings, "/w/none"));
}

TEST(ProjectIdentity, BindingDiffersRows) {
  const CloudProjectBinding base{"A", "/w/a", "t"};
  EXPECT_TRUE(binding_differs(nullptr, base));
  EXPECT_FALSE(binding_differs(&base, CloudProjectBinding{"A", "/w//a/", "t"}));
  EXPECT_TRUE(binding_differs(&base, CloudProjectBinding{"B", "/w/a", "t"}));
  EXPECT_TRUE(binding_differs(&base, CloudProjectBinding{"A", "/w/b", "t"}));
  EXPECT_TRUE(binding_differs(&base, CloudProjectBinding{"A", "/w/a", "u"}));
}

}  // namespace
}  // namespace tarvo::server::projects
