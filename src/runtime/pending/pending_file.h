#pragma once
// pending.json: one session's queue on disk, {"schemaVersion":1,"items":[...]}, with pending.json.tmp while
// a write is in progress and pending.json.bak holding the content before the latest write (never read).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_record_decl.h"
#include "common/result.h"
#include "runtime/events/pending_item.h"

namespace tarvo::runtime::pending {

inline constexpr std::uint32_t kPendingSchemaVersion = 1;
inline constexpr const char* kPendingFileName = "pending.json";

// The platform id of a message of the session whose item left the file lately, and when: kept beside the
// queue so that the platform handing the message out again after a restart (its acknowledgement or cursor
// lost with the stop) is recognised, and the message neither run nor answered twice.
struct SettledClientMessage {
  std::string id;
  std::chrono::system_clock::time_point at;

  static auto json_record() {
    using tarvo::field;
    return tarvo::record("SettledClientMessage", field("id", &SettledClientMessage::id),
                         field("at", &SettledClientMessage::at));
  }
  bool operator==(const SettledClientMessage&) const = default;
};

// The document of pending.json. Both keys may be absent (version 0, no items); the array form
// [schemaVersion, items] reads alike.
struct PendingFileFormat {
  std::uint32_t schema_version = 0;
  std::vector<events::PendingItem> items;

  static auto json_record() {
    using tarvo::field;
    return tarvo::record("PendingFileFormat",
                         field("schemaVersion", &PendingFileFormat::schema_version).or_default(),
                         field("items", &PendingFileFormat::items).or_default())
        .accept_array();
  }
  bool operator==(const PendingFileFormat&) const = default;
};

// The platform ids settled lately that a document keeps beside its items ("settledClientMessages", written
// only when there are some); none from a document without them or one that is no object.
std::vector<SettledClientMessage> settled_clients_of(std::string_view text);

// The text write_pending stores: two-space pretty print, no final line break.
std::string pending_file_text(const std::vector<events::PendingItem>& items,
                              const std::vector<SettledClientMessage>& settled = {});

// Reads a document strictly: invalid JSON, trailing characters or one invalid item anywhere fail the whole
// text, with the reader's message and position.
Result<PendingFileFormat> parse_pending_file(std::string_view text);

// The queue a parsed file restores: its items when the version is exactly the current one, else nothing.
std::vector<events::PendingItem> restorable_items(PendingFileFormat file);

// The whole text of pending.json at `path`: none when there is no such file, the OS error when it cannot be
// read. Reading never changes the file (a damaged one stays as it is for people to look at).
Result<std::optional<std::string>> read_pending_text(const std::filesystem::path& path);

// Writes `items` as the queue at `path` (blocking: run it on the blocking pool, one write per file at a
// time). Creates the missing folders, copies an existing file to pending.json.bak (a failed copy is
// ignored), writes pending.json.tmp and moves it over the file. A failed move leaves the temporary file.
Status write_pending(const std::filesystem::path& path, const std::vector<events::PendingItem>& items,
                     const std::vector<SettledClientMessage>& settled = {});
inline Status write_pending_file(const std::filesystem::path& path, const std::vector<events::PendingItem>& items) {
  return write_pending(path, items);
}

}  // namespace tarvo::runtime::pending
