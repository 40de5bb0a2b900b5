/*
 * Loads the AGENTS.md of a workspace as zero or one entries, reading the file again only when its
 * stamp differs from the cached one. load_agents_md stamps the file, looks up the caller's cache,
 * and on a miss reads, validates and shortens the text before storing it. The cache is changed
 * without locking here, so callers must serialize access.
 */
#include "runtime/session/agents_md.h"

#include <iterator>
#include <system_error>
#include <utility>

#include "common/unicode.h"
#include "logging/logging.h"
#include "storage/text_io.h"

namespace tarvo::runtime::session {

namespace {

constexpr const char* kLogTarget = "app_lib::runtime::session::agents_md";

bool is_continuation_byte(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

// With the bytes 61 C3 A9 and a limit of 2, text[2] is a continuation byte, so end steps back to 1
// and only "a" remains. The early return keeps text[end] in range.
std::string cut_at_char_boundary(std::string text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  // A byte that continues a sequence means the character started before `end` and would be split.
  while (end > 0 && is_continuation_byte(static_cast<unsigned char>(text[end]))) --end;
  text.resize(end);
  return text;
}

std::vector<AgentsMdEntry> load_agents_md(const std::optional<std::filesystem::path>& workspace_path,
                                          AgentsMdCache& cache) {
  if (!workspace_path) {
    TLOG_INFO(kLogTarget, "agents_md skipped reason=no-authorized-workspace");
    return {};
  }
  const std::filesystem::path path = *workspace_path / kAgentsMdFileName;
  const std::string shown = path.string();
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  AgentsMdStamp stamp;
  // The stamp is taken before the read, so a write that lands in between leaves an older stamp in
  // the cache and the next call reads again.
  if (!ec) stamp.modified = std::filesystem::last_write_time(path, ec);
  if (!ec) stamp.size = std::filesystem::is_regular_file(status) ? std::filesystem::file_size(path, ec) : 0;
  if (ec || !std::filesystem::exists(status)) {
    TLOG_INFO(kLogTarget, "agents_md absent path={}", shown);
    return {};
  }

  std::error_code canon_ec;
  std::filesystem::path canonical = std::filesystem::canonical(path, canon_ec);
  const std::string key = canon_ec ? shown : canonical.string();

  std::string text;
  if (auto hit = cache.entries.find(key); hit != cache.entries.end() && hit->second.stamp == stamp) {
    text = hit->second.text;
  } else {
    std::optional<std::string> read = storage::read_file_if_readable(path);
    if (!read || !unicode::is_valid_utf8(*read)) {
      TLOG_INFO(kLogTarget, "agents_md absent path={}", shown);
      return {};
    }
    text = std::move(*read);
    if (text.size() > kAgentsMdMaxBytes) {
      TLOG_WARN(kLogTarget, "agents_md_truncated path={} original_bytes={} truncated_to={}", shown,
                text.size(), kAgentsMdMaxBytes);
      text = cut_at_char_boundary(std::move(text), kAgentsMdMaxBytes);
    }
    // The stamp keeps the size on disk, not that of the shortened text; otherwise an oversized
    // file would miss on each call. Refused reads return earlier and are not cached.
    cache.entries[key] = AgentsMdCache::Entry{stamp, text};
  }
  TLOG_INFO(kLogTarget, "agents_md loaded path={} bytes={}", shown, text.size());
  return {AgentsMdEntry{path, std::move(text)}};
}

}  // namespace tarvo::runtime::session
