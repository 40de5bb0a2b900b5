#pragma once
// The prompt store: the base system prompt of every agent turn, loaded once from the prompt files of the
// data home ("prompts/system.md", else "prompts/base.md"; an override folder before a base folder) or the
// built-in text, and rendered with the product's display name, the active persona and an operator's
// emergency instruction.
//
// One store per process behind a reader-writer lock; prompt_store_write replaces it whole.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace tarvo::storage::file_store {
struct Persona;
}

namespace tarvo::llm {

inline constexpr const char* kDefaultDisplayName = "Tarvel";
inline constexpr const char* kProductNamePlaceholder = "{{PRODUCT_NAME}}";
// Names the program's source folder during development; only then is its "prompts" folder read by the
// default store.
inline constexpr const char* kDevSourceDirVariable = "TARVO_DEV_SOURCE_DIR";

enum class PromptSource { Override, Bundled, Fallback };
// "override", "bundled", "fallback".
const char* prompt_source_name(PromptSource source);

enum class CacheClass { None, Base, Context };

struct SystemPromptPart {
  std::string name;  // "system", "persona" or "ops_emergency_system_prompt"
  std::string text;
  std::optional<std::string> extra;  // never set by the prompt store
  CacheClass cache = CacheClass::None;

  bool operator==(const SystemPromptPart&) const = default;
};

struct PromptRenderInput {
  std::optional<std::string> display_name;
  std::optional<std::string> emergency_prompt;
  const storage::file_store::Persona* persona = nullptr;
};

// The built-in base system prompt (lines end with "\r\n").
const std::string& builtin_system_prompt();

// The file's text, or none when it cannot be read as UTF-8 or is blank.
std::optional<std::string> read_prompt_file(const std::filesystem::path& path);

class PromptStore {
 public:
  // Loads every known prompt ("system") from `<override_root>/prompts`, then `<base_root>/prompts`, then the
  // built-in text, logging where each came from. A root that is none is not read at all.
  static PromptStore create(const std::optional<std::filesystem::path>& base_root,
                            const std::optional<std::filesystem::path>& override_root);

  // The stored text of `name`; none for a name the store does not hold.
  std::optional<std::string> text(std::string_view name) const;
  std::optional<PromptSource> source(std::string_view name) const;

  // One to three parts: "system", then "persona" and "ops_emergency_system_prompt" when they have text.
  std::vector<SystemPromptPart> render_system_prompt(const PromptRenderInput& input) const;

 private:
  struct Entry {
    std::string text;
    PromptSource source;
  };
  std::map<std::string, Entry, std::less<>> prompts_;
};

// The parts rendered from a base text (the steps after the store lookup).
std::vector<SystemPromptPart> render_system_prompt_from(const std::string& base_text,
                                                        const PromptRenderInput& input);

// The store used when nothing was written before the first use: the built-in text only, unless
// TARVO_DEV_SOURCE_DIR names a folder with a "prompts" folder inside, which is then read.
PromptStore default_prompt_store();
// The same for a given value of TARVO_DEV_SOURCE_DIR (nullptr: unset).
PromptStore default_prompt_store(const char* dev_source_dir);

// Builds a store over the two roots and swaps it in as the process-wide one (the bootstrap passes the data
// home as both). Fails with "PromptStore write lock poisoned".
Status prompt_store_write(const std::filesystem::path& base_root, const std::filesystem::path& override_root);

// Renders with the process-wide store (the default one when none was written). Fails with "PromptStore read
// lock poisoned".
Result<std::vector<SystemPromptPart>> render_process_system_prompt(const PromptRenderInput& input);

}  // namespace tarvo::llm
