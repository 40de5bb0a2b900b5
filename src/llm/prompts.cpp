/*
 * Picks the base system prompt from files or the built-in text and turns it, with a persona and an
 * emergency text, into an ordered list of prompt parts. Loading happens once per store in
 * PromptStore::create; rendering works on a copy of the text and touches neither files nor locks.
 * The process-wide functions share one lazily created slot: readers copy the text under a shared
 * lock and render after releasing it, while a writer builds its store before taking the exclusive
 * lock and then only swaps the pointer.
 */
#include "llm/prompts.h"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <shared_mutex>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "common/unicode.h"
#include "logging/logging.h"
#include "storage/file_store/personas.h"

namespace tarvo::llm {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLogTarget = "app_lib::llm::prompts";
constexpr const char* kSystemPrompt = "system";

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // An empty pattern matches at every position, so the loop below would insert forever.
  if (from.empty()) return;
  // The search resumes behind the inserted text, so a replacement that contains the pattern is not
  // expanded again: "a" to "aa" turns "aba" into "aabaa" and stops.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  return fmt::format("{}", fmt::join(items, separator));
}

std::optional<std::string> read_named(const std::optional<fs::path>& folder, std::string_view file_name) {
  if (!folder) return std::nullopt;
  return read_prompt_file(*folder / std::string(file_name));
}

// The process-wide store. Poisoned when a holder of the lock failed half-way.
struct ProcessStore {
  // Guards `store`. `poisoned` is atomic because a reader sets it while holding only the shared
  // lock.
  std::shared_mutex mutex;
  std::unique_ptr<PromptStore> store;
  std::atomic<bool> poisoned{false};
};

ProcessStore& process_store() {
  static ProcessStore instance;
  return instance;
}

}  // namespace

const char* prompt_source_name(PromptSource source) {
  switch (source) {
    case PromptSource::Override:
      return "override";
    case PromptSource::Bundled:
      return "bundled";
    case PromptSource::Fallback:
      return "fallback";
  }
  return "fallback";
}

std::optional<std::string> read_prompt_file(const fs::path& path) {
  // Binary mode keeps "\r\n" line ends as they are in the file on every platform.
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  // Only the input's state is tested: an empty file sets the fail bit of `buffer`, not of `in`,
  // and is turned down by the blank check below.
  if (in.bad()) return std::nullopt;
  std::string text = std::move(buffer).str();
  // Trimming serves the test alone; the text is returned with its outer whitespace.
  if (!unicode::is_valid_utf8(text) || unicode::trim(text).empty()) return std::nullopt;
  return text;
}

// The file name ranks above the folder: override system.md, base system.md, override base.md, base
// base.md, then the built-in text. A base folder's system.md therefore wins over an override
// folder's base.md. When both roots are the same folder, the override lookup finds the file first
// and the source reads "override".
PromptStore PromptStore::create(const std::optional<fs::path>& base_root,
                                const std::optional<fs::path>& override_root) {
  std::optional<fs::path> base_folder, override_folder;
  if (base_root) base_folder = *base_root / "prompts";
  if (override_root) override_folder = *override_root / "prompts";

  PromptStore store;
  for (const std::string name : {kSystemPrompt}) {
    const std::string file = name + ".md";
    std::optional<Entry> entry;
    if (auto t = read_named(override_folder, file))
      entry = Entry{std::move(*t), PromptSource::Override};
    else if (auto b = read_named(base_folder, file))
      entry = Entry{std::move(*b), PromptSource::Bundled};
    else if (name == kSystemPrompt) {
      if (auto o = read_named(override_folder, "base.md"))
        entry = Entry{std::move(*o), PromptSource::Override};
      else if (auto ob = read_named(base_folder, "base.md"))
        entry = Entry{std::move(*ob), PromptSource::Bundled};
    }
    if (!entry)
      entry = Entry{name == kSystemPrompt ? builtin_system_prompt() : std::string(), PromptSource::Fallback};
    TLOG_INFO(kLogTarget, "Loaded prompt '{}': {} chars (source: {})", name, entry->text.size(),
              prompt_source_name(entry->source));
    // Comes after the log line because it moves the text out of `entry`.
    store.prompts_.insert_or_assign(name, std::move(*entry));
  }
  return store;
}

std::optional<std::string> PromptStore::text(std::string_view name) const {
  // The map's transparent comparator lets a string_view be looked up without building a
  // std::string.
  auto it = prompts_.find(name);
  if (it == prompts_.end()) return std::nullopt;
  return it->second.text;
}

std::optional<PromptSource> PromptStore::source(std::string_view name) const {
  auto it = prompts_.find(name);
  if (it == prompts_.end()) return std::nullopt;
  return it->second.source;
}

std::vector<SystemPromptPart> PromptStore::render_system_prompt(const PromptRenderInput& input) const {
  return render_system_prompt_from(text(kSystemPrompt).value_or(std::string()), input);
}

std::vector<SystemPromptPart> render_system_prompt_from(const std::string& base_text,
                                                        const PromptRenderInput& input) {
  // A blank display name counts as absent.
  std::optional<std::string> name;
  if (input.display_name) {
    std::string trimmed(unicode::trim(*input.display_name));
    if (!trimmed.empty()) name = std::move(trimmed);
  }

  std::string text = base_text;
  // One of two substitutions runs, never both. A text with the placeholder always has it filled,
  // by the default name if need be; a text without it has the literal default name exchanged, and
  // only for a different name. With "Acme", "{{PRODUCT_NAME}} AI" and "Tarvel AI" both become
  // "Acme AI".
  if (text.find(kProductNamePlaceholder) != std::string::npos)
    replace_all(text, kProductNamePlaceholder, name ? *name : std::string(kDefaultDisplayName));
  else if (name && *name != kDefaultDisplayName)
    replace_all(text, kDefaultDisplayName, *name);

  std::vector<SystemPromptPart> parts;
  // Added even when the text is empty, so the base prompt is always the first part.
  parts.push_back({"system", std::move(text), std::nullopt, CacheClass::Base});

  if (const auto* persona = input.persona) {
    // Each filled persona field gives one section; empty ones leave no heading behind, and a
    // persona with no text gives no part.
    std::vector<std::string> lines;
    if (!persona->identity.empty()) lines.push_back("【角色设定】" + persona->identity);
    if (!persona->expertise.empty()) lines.push_back("【专业领域】" + join(persona->expertise, "、"));
    if (!persona->memory_hints.empty()) {
      std::vector<std::string> rules;
      for (const auto& rule : persona->memory_hints) rules.push_back("- " + rule);
      lines.push_back("【记忆管理（白名单制）】\n" + join(rules, "\n"));
    }
    std::string persona_text = join(lines, "\n\n");
    if (!unicode::trim(persona_text).empty())
      parts.push_back({"persona", std::move(persona_text), std::nullopt, CacheClass::Context});
  }

  if (input.emergency_prompt) {
    std::string_view emergency = unicode::trim(*input.emergency_prompt);
    if (!emergency.empty())
      parts.push_back(
          {"ops_emergency_system_prompt",
           "<ops_emergency_system_prompt>\n" + std::string(emergency) + "\n</ops_emergency_system_prompt>",
           std::nullopt, CacheClass::Context});
  }
  return parts;
}

PromptStore default_prompt_store() { return default_prompt_store(std::getenv(kDevSourceDirVariable)); }

PromptStore default_prompt_store(const char* dev) {
  // A working folder's "prompts" is never read by chance: only a deliberately named source folder is.
  if (dev != nullptr && *dev != '\0') {
    std::error_code ec;
    const fs::path root(dev);
    // The error_code overload makes an unreadable path count as "no folder" instead of throwing.
    if (fs::is_directory(root / "prompts", ec)) return PromptStore::create(root, root);
  }
  return PromptStore::create(std::nullopt, std::nullopt);
}

Status prompt_store_write(const fs::path& base_root, const fs::path& override_root) {
  ProcessStore& slot = process_store();
  {
    std::shared_lock read(slot.mutex);
    if (slot.poisoned) return fail("PromptStore write lock poisoned");
  }
  {
    // The first use builds the default store first, so its line is written as well.
    bool missing;
    {
      std::shared_lock read(slot.mutex);
      missing = slot.store == nullptr;
    }
    if (missing) {
      // Built outside the exclusive lock, since it may read files. Two threads can both get here;
      // the second check below keeps the first store and drops the other.
      auto initial = std::make_unique<PromptStore>(default_prompt_store());
      std::unique_lock write(slot.mutex);
      if (!slot.store) slot.store = std::move(initial);
    }
  }
  auto fresh = std::make_unique<PromptStore>(PromptStore::create(base_root, override_root));
  std::unique_lock write(slot.mutex);
  // Checked again because a reader may have set the flag while the new store was being built.
  if (slot.poisoned) return fail("PromptStore write lock poisoned");
  slot.store = std::move(fresh);
  return {};
}

Result<std::vector<SystemPromptPart>> render_process_system_prompt(const PromptRenderInput& input) {
  ProcessStore& slot = process_store();
  std::string base_text;
  bool missing = false;
  {
    std::shared_lock read(slot.mutex);
    if (slot.poisoned) return fail("PromptStore read lock poisoned");
    try {
      if (slot.store)
        base_text = slot.store->text(kSystemPrompt).value_or(std::string());
      else
        missing = true;
    } catch (...) {
      slot.poisoned = true;  // a copy that failed under the lock leaves no trustworthy reader state
      throw;
    }
  }
  if (missing) {
    auto initial = std::make_unique<PromptStore>(default_prompt_store());
    std::unique_lock write(slot.mutex);
    if (!slot.store) slot.store = std::move(initial);
    // Reads whichever store is in place, so one written in the meantime wins over the default
    // built here.
    base_text = slot.store->text(kSystemPrompt).value_or(std::string());
  }
  return render_system_prompt_from(base_text, input);
}

}  // namespace tarvo::llm
