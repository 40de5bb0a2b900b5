#include "llm/prompts.h"
#include "support/test_home.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "llm/llm_test_support.h"
#include "storage/file_store/personas.h"

namespace tarvo::llm_test {
namespace {

using namespace tarvo::llm;

namespace fs = std::filesystem;
using tarvo::llm::testing::AppLog;

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}


class ScopedCwd {
 public:
  explicit ScopedCwd(const fs::path& to) : old_(fs::current_path()) { fs::current_path(to); }
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

class PromptStore : public tarvo::testing::FreshHomeTest {};
using Store = llm::PromptStore;

TEST_F(PromptStore, BuiltInTextKeepsItsSectionsPlaceholderAndArtifactLine) {
  const std::string& text = builtin_system_prompt();
  const char* sections[] = {"identity_and_relationship",
                            "authority_and_context",
                            "truthfulness_contract",
                            "clarification_protocol",
                            "task_progress_protocol",
                            "when_to_use_task_tools",
                            "when_not_to_use_task_tools",
                            "ordering",
                            "quality_rules",
                            "deliverable_protocol",
                            "analysis_and_calculation_protocol",
                            "local_acceptance_protocol",
                            "discover_acceptance_signals",
                            "run_and_repair",
                            "when_validation_is_unavailable",
                            "do_not_pollute_outputs",
                            "tool_use_protocol",
                            "skill_protocol",
                            "agent_delegation",
                            "safety_and_security",
                            "memory_protocol",
                            "final_response_and_sharing"};
  std::size_t last = 0;
  for (const char* s : sections) {
    const std::string open = std::string("<") + s + ">\r\n", close = std::string("</") + s + ">\r\n";
    const auto at = text.find(open);
    ASSERT_NE(at, std::string::npos) << s;
    EXPECT_GE(at, last) << s << " out of order";
    EXPECT_NE(text.find(close, at), std::string::npos) << s;
    last = at;
  }
  EXPECT_EQ(count_of(text, kProductNamePlaceholder), 7u);
  EXPECT_NE(text.find("\r\n![artifact](<文件绝对路径>)\r\n"), std::string::npos);
  EXPECT_EQ(count_of(text, "\n"), count_of(text, "\r\n")) << "every line ends with CRLF";
}

TEST_F(PromptStore, SourcesAreTriedInOrderAndBlankFilesCountAsMissing) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> files;  // (folder/file, text)
    const char* expected_text;
    PromptSource expected_source;
  };
  const Case cases[] = {
      {"override system wins",
       {{"over/system.md", "OS"}, {"base/system.md", "BS"}, {"over/base.md", "OB"}},
       "OS",
       PromptSource::Override},
      {"base system before override base",
       {{"base/system.md", "BS"}, {"over/base.md", "OB"}},
       "BS",
       PromptSource::Bundled},
      {"blank override system skipped",
       {{"over/system.md", "\n \r\n\t\n"}, {"over/base.md", "OB"}},
       "OB",
       PromptSource::Override},
      {"base base last", {{"base/base.md", "  BB\n"}}, "  BB\n", PromptSource::Bundled},
      {"not UTF-8 skipped",
       {{"over/system.md", "\xff\xfe bad"}, {"base/base.md", "BB"}},
       "BB",
       PromptSource::Bundled},
      {"nothing usable", {{"over/system.md", "   "}}, nullptr, PromptSource::Fallback},
  };
  for (const auto& c : cases) {
    tarvo::testing::TempDir dir;
    for (const auto& [where, text] : c.files) {
      const std::string w = where;
      const fs::path root = dir.path() / (w.rfind("over/", 0) == 0 ? "over" : "base");
      write_file(root / "prompts" / w.substr(w.find('/') + 1), text);
    }
    AppLog log;
    Store store = Store::create(dir.path() / "base", dir.path() / "over");
    const std::string expected = c.expected_text ? c.expected_text : builtin_system_prompt();
    EXPECT_EQ(store.text("system"), expected) << c.name;
    EXPECT_EQ(store.source("system"), c.expected_source) << c.name;
    const std::string line = "Loaded prompt 'system': " + std::to_string(expected.size()) +
                             " chars (source: " + prompt_source_name(c.expected_source) + ")";
    EXPECT_EQ(log.lines_with(line).size(), 1u) << c.name << ": " << line;
  }
}

TEST_F(PromptStore, DefaultStoreReadsNoWorkingFolderPromptsUnlessTheDevelopmentFolderIsNamed) {
  tarvo::testing::TempDir cwd;
  write_file(cwd.path() / "prompts" / "system.md", "from the working folder");
  ScopedCwd in(cwd.path());
  {
    Store store = default_prompt_store(nullptr);
    EXPECT_EQ(store.text("system"), builtin_system_prompt());
    EXPECT_EQ(store.source("system"), PromptSource::Fallback);
  }
  tarvo::testing::TempDir source;
  write_file(source.path() / "prompts" / "system.md", "from the source folder");
  EXPECT_EQ(default_prompt_store(source.path().c_str()).text("system"), "from the source folder");
  EXPECT_EQ(default_prompt_store("").source("system"), PromptSource::Fallback);
}

TEST_F(PromptStore, DisplayNameReplacesThePlaceholderOrTheDefaultName) {
  struct Case {
    const char* base;
    std::optional<std::string> name;
    const char* expected;
  };
  const Case cases[] = {
      {"I am {{PRODUCT_NAME}}, {{PRODUCT_NAME}}.", std::nullopt, "I am Tarvel, Tarvel."},
      {"I am {{PRODUCT_NAME}}.", std::string("  Acme  "), "I am Acme."},
      {"I am {{PRODUCT_NAME}}.", std::string(" \t "), "I am Tarvel."},
      // The placeholder decides: an existing default name then stays.
      {"{{PRODUCT_NAME}} is not Tarvel", std::string("Acme"), "Acme is not Tarvel"},
      {"Tarvel helps; ask Tarvel.", std::string("Acme"), "Acme helps; ask Acme."},
      {"Tarvel helps.", std::string("Tarvel"), "Tarvel helps."},
      {"Tarvel helps.", std::string("   "), "Tarvel helps."},
      {"Tarvel helps.", std::nullopt, "Tarvel helps."},
  };
  for (const auto& c : cases) {
    PromptRenderInput input;
    input.display_name = c.name;
    auto parts = render_system_prompt_from(c.base, input);
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0], (SystemPromptPart{"system", c.expected, std::nullopt, CacheClass::Base})) << c.base;
  }
}

TEST_F(PromptStore, PersonaAndEmergencyParts) {
  storage::file_store::Persona role_only;
  role_only.identity = "薪酬顾问";
  storage::file_store::Persona full = role_only;
  full.expertise = {"薪酬", "绩效"};
  full.memory_hints = {"记住偏好", "记住项目"};
  storage::file_store::Persona empty;

  struct Case {
    const storage::file_store::Persona* persona;
    std::optional<std::string> emergency;
    std::vector<SystemPromptPart> extra;
  };
  const Case cases[] = {
      {&role_only, std::nullopt, {{"persona", "【角色设定】薪酬顾问", std::nullopt, CacheClass::Context}}},
      {&full,
       std::nullopt,
       {{"persona",
         "【角色设定】薪酬顾问\n\n【专业领域】薪酬、绩效\n\n【记忆管理（白名单制）】\n- 记住偏好\n- 记住项目",
         std::nullopt, CacheClass::Context}}},
      {&empty, std::nullopt, {}},
      {nullptr,
       std::string("\n\n  stop all payouts \n\n"),
       {{"ops_emergency_system_prompt",
         "<ops_emergency_system_prompt>\nstop all payouts\n</ops_emergency_system_prompt>", std::nullopt,
         CacheClass::Context}}},
      {nullptr, std::string(" \n "), {}},
      {&role_only,
       std::string("halt"),
       {{"persona", "【角色设定】薪酬顾问", std::nullopt, CacheClass::Context},
        {"ops_emergency_system_prompt", "<ops_emergency_system_prompt>\nhalt\n</ops_emergency_system_prompt>",
         std::nullopt, CacheClass::Context}}},
  };
  for (const auto& c : cases) {
    PromptRenderInput input;
    input.persona = c.persona;
    input.emergency_prompt = c.emergency;
    auto parts = render_system_prompt_from("base", input);
    std::vector<SystemPromptPart> expected = {{"system", "base", std::nullopt, CacheClass::Base}};
    expected.insert(expected.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(parts, expected);
  }
}

TEST_F(PromptStore, WrittenStoreServesRenderingUntilReplaced) {
  write_file(tarvo_home() / "prompts" / "system.md", "X {{PRODUCT_NAME}}");
  AppLog log;
  ASSERT_TRUE(prompt_store_write(tarvo_home(), tarvo_home()));
  EXPECT_EQ(log.lines_with("Loaded prompt 'system': 18 chars (source: override)").size(), 1u);
  PromptRenderInput input;
  input.display_name = "Acme";
  auto parts = render_process_system_prompt(input);
  ASSERT_TRUE(parts) << parts.error().message();
  EXPECT_EQ(parts->at(0).text, "X Acme");

  // Edited files count only once the store is built again.
  write_file(tarvo_home() / "prompts" / "system.md", "Y {{PRODUCT_NAME}}");
  EXPECT_EQ(render_process_system_prompt({})->at(0).text, "X Tarvel");
  ASSERT_TRUE(prompt_store_write(tarvo_home(), tarvo_home()));
  EXPECT_EQ(render_process_system_prompt({})->at(0).text, "Y Tarvel");
}

}  // namespace
}  // namespace tarvo::llm_test
