/*
 * Checks the system prompt from three sides: the wording and tag structure of the built-in text,
 * the choice of the file a prompt store loads, and the rendering of loaded text into parts. Store
 * tests write prompt files under temporary folders, build a store and compare its text, source and
 * load line in the log. Rendering tests feed short templates to the renderer and compare whole
 * parts. The last test joins both halves through the process-wide store, which keeps its loaded
 * text until it is written again.
 */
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

// Replaces an existing file. Binary mode keeps "\r\n" and invalid UTF-8 bytes as given, and the
// temporary stream closes at the end of its statement, so a store built next reads the complete
// file.
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Counts matches that do not overlap: the search resumes after the whole match, so "aa" is found
// once in "aaa". The part must not be empty, since the search would then stay at the same
// position.
std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}


// Holds the process in another working folder for one scope. The working folder belongs to the
// whole process, so tests that run later depend on the destructor putting the old one back.
class ScopedCwd {
 public:
  explicit ScopedCwd(const fs::path& to) : old_(fs::current_path()) { fs::current_path(to); }
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// Bears the same name as the class under test and hides it inside this namespace, which is why the
// alias below spells out llm::PromptStore.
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
  // Each opening tag is searched from the start of the text and compared with the position before
  // it, which proves order as well as presence. The line break in the searched string rules out a
  // tag followed by more words.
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
  // Each "\r\n" holds one "\n", so the two counts differ as soon as one line ends with a bare
  // "\n".
  EXPECT_EQ(count_of(text, "\n"), count_of(text, "\r\n")) << "every line ends with CRLF";
}

class BuiltinPrompt : public tarvo::testing::FreshHomeTest {};

// The built-in text's lines, without their "\r\n".
std::vector<std::string> lines_of(const std::string& text) {
  // A final line break adds no empty line: "a\r\nb\r\n" gives "a" and "b", because start then
  // equals the size and the loop ends. An empty line in the middle is kept as an empty string.
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find("\r\n", start);
    // Without a further line break end is npos, and substr cuts the huge count to what is left, so
    // an unfinished last line is still returned.
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 2;
  }
  return lines;
}

TEST_F(BuiltinPrompt, TagsNestAndFollowInTheirOrderAndEverySectionIsWrittenOutWithAnExample) {
  const std::string& text = builtin_system_prompt();
  // Every line that is a tag, in order: the whole skeleton of the prompt.
  const std::vector<std::string> skeleton = {
      "<identity_and_relationship>", "</identity_and_relationship>",
      "<authority_and_context>", "</authority_and_context>",
      "<truthfulness_contract>", "</truthfulness_contract>",
      "<clarification_protocol>", "</clarification_protocol>",
      "<task_progress_protocol>",
      "<when_to_use_task_tools>", "</when_to_use_task_tools>",
      "<when_not_to_use_task_tools>", "</when_not_to_use_task_tools>",
      "<ordering>", "</ordering>",
      "<quality_rules>", "</quality_rules>",
      "</task_progress_protocol>",
      "<deliverable_protocol>", "</deliverable_protocol>",
      "<analysis_and_calculation_protocol>", "</analysis_and_calculation_protocol>",
      "<local_acceptance_protocol>",
      "<discover_acceptance_signals>", "</discover_acceptance_signals>",
      "<run_and_repair>", "</run_and_repair>",
      "<when_validation_is_unavailable>", "</when_validation_is_unavailable>",
      "<do_not_pollute_outputs>", "</do_not_pollute_outputs>",
      "</local_acceptance_protocol>",
      "<tool_use_protocol>", "</tool_use_protocol>",
      "<skill_protocol>", "</skill_protocol>",
      "<agent_delegation>", "</agent_delegation>",
      "<safety_and_security>", "</safety_and_security>",
      "<memory_protocol>", "</memory_protocol>",
      "<final_response_and_sharing>", "</final_response_and_sharing>",
  };
  const auto lines = lines_of(text);
  std::vector<std::string> tags;
  // The first character after '<' that is not a lowercase letter, '_' or '/' must be the closing
  // '>' itself. "<a b>" stops at index 2 instead of 4 and is no tag.
  for (const auto& line : lines)
    if (line.size() > 2 && line.front() == '<' && line.back() == '>' &&
        line.find_first_not_of("abcdefghijklmnopqrstuvwxyz_/", 1) == line.size() - 1)
      tags.push_back(line);
  EXPECT_EQ(tags, skeleton);
  EXPECT_EQ(lines.front(), "<identity_and_relationship>");
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
  EXPECT_EQ(count_of(text, "\n"), count_of(text, "\r\n")) << "every line ends with CRLF";

  // Each top-level section states its rules at length and shows them applied.
  for (std::size_t i = 0; i < skeleton.size(); ++i) {
    const std::string& open = skeleton[i];
    if (open[1] == '/') continue;
    const std::string close = "</" + open.substr(1);
    // If the opening tag is missing, from is npos and the second search gives npos too, so the one
    // assertion below covers both tags.
    const auto from = text.find(open + "\r\n");
    const auto to = text.find("\r\n" + close + "\r\n", from);
    ASSERT_NE(to, std::string::npos) << open;
    const std::string body = text.substr(from, to - from);
    // Nested sections are exempt because their text counts as part of their parent's body. A new
    // one must be added here as well as to the skeleton, or it is held to the rules for top-level
    // sections.
    const bool nested = open == "<when_to_use_task_tools>" || open == "<when_not_to_use_task_tools>" ||
                        open == "<ordering>" || open == "<quality_rules>" ||
                        open == "<discover_acceptance_signals>" || open == "<run_and_repair>" ||
                        open == "<when_validation_is_unavailable>" || open == "<do_not_pollute_outputs>";
    if (nested) continue;
    EXPECT_NE(body.find("\r\n示例：\r\n"), std::string::npos) << open << " ends with no worked example";
    EXPECT_GE(body.size(), 1200u) << open << " is only an outline";
  }
}

TEST_F(BuiltinPrompt, PlaceholdersFixedSentencesAndSizeHold) {
  const std::string& text = builtin_system_prompt();
  // The limits are rounded inwards: 37,993 * 0.9 = 34,193.7 gives 34194, and 37,993 * 1.1 =
  // 41,792.3 gives 41792.
  EXPECT_GE(text.size(), 34194u) << "within 10 % of 37,993 bytes";
  EXPECT_LE(text.size(), 41792u) << "within 10 % of 37,993 bytes";
  EXPECT_EQ(count_of(text, kProductNamePlaceholder), 7u);
  EXPECT_EQ(count_of(text, kDefaultDisplayName), 0u) << "the name comes from the placeholder only";
  EXPECT_TRUE(text.starts_with("<identity_and_relationship>\r\n你是 {{PRODUCT_NAME}} 的 AI 工作助手"));

  // The untagged block on customer data sits between the safety and the memory sections.
  const auto block_from = text.find("</safety_and_security>\r\n") + std::string("</safety_and_security>\r\n").size();
  const auto block_to = text.find("<memory_protocol>\r\n");
  // Stops the test when the two sections are out of order, since the unsigned length computed next
  // would wrap.
  ASSERT_LT(block_from, block_to);
  const std::string block = text.substr(block_from, block_to - block_from);
  EXPECT_EQ(count_of(block, kProductNamePlaceholder), 3u);
  EXPECT_NE(block.find("The formal contract, privacy policy and applicable data processing terms of the current "
                       "product are the basis for this commitment.\r\n"),
            std::string::npos);
  EXPECT_NE(block.find("模型训练或微调"), std::string::npos);

  for (const char* fixed : {"\r\n![artifact](<文件绝对路径>)\r\n", "“# agentsMd”", "AskUserQuestion",
                            "TaskCreate、TaskUpdate、TaskList", "WriteMemory、SearchMemory", "`validate.py`",
                            "`check*.py`", "`.agents/skills/*/SKILL.md`", "`skills/*/SKILL.md`", "REDACTED",
                            "`attendees`", "`ATTENDEE`", "【自用】", "【老板】", "`name` 和 `description`"})
    EXPECT_NE(text.find(fixed), std::string::npos) << fixed;

  // Rendered, nothing of the placeholder is left and the name stands in all seven places.
  PromptRenderInput input;
  input.display_name = "Acme";
  const auto parts = render_system_prompt_from(text, input);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].text.find("{{"), std::string::npos);
  EXPECT_EQ(count_of(parts[0].text, "Acme"), 7u);
}

TEST_F(PromptStore, SourcesAreTriedInOrderAndBlankFilesCountAsMissing) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> files;  // (folder/file, text)
    const char* expected_text;
    PromptSource expected_source;
  };
  // Together the cases give the order: override system.md, base system.md, override base.md, base
  // base.md, then the built-in text. A file that is blank or not valid UTF-8 passes the turn on.
  // Accepted text is kept untrimmed, as "  BB\n" shows.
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
      // "over/system.md" becomes over/prompts/system.md inside the temporary folder; a name with
      // another prefix goes under base.
      const fs::path root = dir.path() / (w.rfind("over/", 0) == 0 ? "over" : "base");
      write_file(root / "prompts" / w.substr(w.find('/') + 1), text);
    }
    AppLog log;
    Store store = Store::create(dir.path() / "base", dir.path() / "over");
    const std::string expected = c.expected_text ? c.expected_text : builtin_system_prompt();
    EXPECT_EQ(store.text("system"), expected) << c.name;
    EXPECT_EQ(store.source("system"), c.expected_source) << c.name;
    // The number logged as chars is the size in bytes, which exceeds the character count for
    // Chinese text. One line is expected although text and source have both been asked for by
    // then, so lookups must not log again.
    const std::string line = "Loaded prompt 'system': " + std::to_string(expected.size()) +
                             " chars (source: " + prompt_source_name(c.expected_source) + ")";
    EXPECT_EQ(log.lines_with(line).size(), 1u) << c.name << ": " << line;
  }
}

TEST_F(PromptStore, DefaultStoreReadsNoWorkingFolderPromptsUnlessTheDevelopmentFolderIsNamed) {
  tarvo::testing::TempDir cwd;
  write_file(cwd.path() / "prompts" / "system.md", "from the working folder");
  // Declared after the temporary folder and so destroyed first, which moves the process out of
  // that folder before its owner goes.
  ScopedCwd in(cwd.path());
  {
    Store store = default_prompt_store(nullptr);
    EXPECT_EQ(store.text("system"), builtin_system_prompt());
    EXPECT_EQ(store.source("system"), PromptSource::Fallback);
  }
  tarvo::testing::TempDir source;
  write_file(source.path() / "prompts" / "system.md", "from the source folder");
  EXPECT_EQ(default_prompt_store(source.path().c_str()).text("system"), "from the source folder");
  // An empty name counts as no name. Taken as a path it would lead to prompts/system.md in the
  // working folder, which still exists here, and the source would not be Fallback.
  EXPECT_EQ(default_prompt_store("").source("system"), PromptSource::Fallback);
}

TEST_F(PromptStore, DisplayNameReplacesThePlaceholderOrTheDefaultName) {
  struct Case {
    const char* base;
    std::optional<std::string> name;
    const char* expected;
  };
  // Names are trimmed before use, and one that is blank after trimming acts like a missing one:
  // the default name fills the placeholder, or the text stays as it is.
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
  // Persona sections are joined by blank lines, and a section without content is left out, so an
  // empty persona adds no part. The emergency text is trimmed, wrapped in its tag and placed after
  // the persona; a blank one adds nothing.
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
  // One letter, one space and the 16 characters of the placeholder make the 18 in the log line
  // below: the size is taken before a name is filled in.
  write_file(tarvo_home() / "prompts" / "system.md", "X {{PRODUCT_NAME}}");
  AppLog log;
  // The same folder serves as base and override. The override is tried first, so it is the source
  // reported.
  ASSERT_TRUE(prompt_store_write(tarvo_home(), tarvo_home()));
  EXPECT_EQ(log.lines_with("Loaded prompt 'system': 18 chars (source: override)").size(), 1u);
  PromptRenderInput input;
  input.display_name = "Acme";
  auto parts = render_process_system_prompt(input);
  ASSERT_TRUE(parts) << parts.error().message();
  EXPECT_EQ(parts->at(0).text, "X Acme");

  // Edited files count only once the store is built again.
  write_file(tarvo_home() / "prompts" / "system.md", "Y {{PRODUCT_NAME}}");
  // The empty input brings the default name back, which shows that the earlier name was applied
  // while rendering and did not stay in the loaded text.
  EXPECT_EQ(render_process_system_prompt({})->at(0).text, "X Tarvel");
  ASSERT_TRUE(prompt_store_write(tarvo_home(), tarvo_home()));
  EXPECT_EQ(render_process_system_prompt({})->at(0).text, "Y Tarvel");
}

}  // namespace
}  // namespace tarvo::llm_test
