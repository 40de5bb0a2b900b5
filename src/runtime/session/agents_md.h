#pragma once
// The standing instructions of a workspace: the file AGENTS.md in the root of the authorized workspace,
// read with a limit of 65,536 bytes (cut at a character boundary) and cached by the file's canonical path
// until its modification time or size changes. The chat runtime host keeps the cache beside its
// workspace, under the same lock, and calls load_agents_md with both while holding it.
//
//   AgentsMdCache cache;                                     // lives as long as the host
//   std::vector<AgentsMdEntry> list = load_agents_md(workspace_path, cache);   // zero or one entries
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarvo::runtime::session {

inline constexpr std::size_t kAgentsMdMaxBytes = 65536;
inline constexpr const char* kAgentsMdFileName = "AGENTS.md";

struct AgentsMdEntry {
  std::filesystem::path path;  // the workspace path joined with AGENTS.md, not canonicalized
  std::string text;
  bool operator==(const AgentsMdEntry&) const = default;
};

// What says the file was rewritten.
struct AgentsMdStamp {
  std::filesystem::file_time_type modified{};
  std::uintmax_t size = 0;
  bool operator==(const AgentsMdStamp&) const = default;
};

struct AgentsMdCache {
  struct Entry {
    AgentsMdStamp stamp;
    std::string text;
  };
  std::map<std::string, Entry> entries;  // canonical path (else the joined path) -> what was read
};

// The longest prefix of `text` that ends on a character boundary and is at most `max_bytes` long.
std::string cut_at_char_boundary(std::string text, std::size_t max_bytes);

// Never fails: no workspace, no file, an unreadable or non-UTF-8 file give an empty list (logged).
// Blocking file access: call it on the blocking pool or where a short read is acceptable.
std::vector<AgentsMdEntry> load_agents_md(const std::optional<std::filesystem::path>& workspace_path,
                                          AgentsMdCache& cache);

}  // namespace tarvo::runtime::session
