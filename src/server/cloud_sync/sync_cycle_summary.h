#pragma once
// The record one cloud sync cycle returns, and its JSON form as the front end sees it (the cycle's answer,
// the status record's "result" and the "cloud-sync:applied" event).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace tarvo::server::cloud_sync {

struct SyncPendingReasons {
  std::uint64_t remote_changes_awaiting_confirmation = 0;
  std::uint64_t local_changes_not_stable = 0;
  std::uint64_t downloads_skipped_send_only = 0;
  std::uint64_t held_by_conflict = 0;
};

// An item the cycle could not apply or send and went past; the next cycle tries it again.
struct SkippedSyncItem {
  std::string category;
  std::string logical_key;
  std::string item_id;  // empty when the cloud has no item for it
  std::string reason;   // in the user's words
  std::string details;  // the raw text behind the reason
  bool operator==(const SkippedSyncItem&) const = default;
};

// A local change the cycle keeps on this device on purpose until the user acts (it is no failure and no
// wait that ends by itself): which item, and why, as a code and in the user's words.
struct HeldSyncItem {
  std::string category;
  std::string logical_key;
  std::string display_name;
  std::string reason;  // "conflict-copy", "memory-bucket-limit", "ambiguous-memory-migration"
  std::string text;
  bool operator==(const HeldSyncItem&) const = default;
};

// A local change that waits until it has held still for its kind's settle time, and when it will go, in
// the user's words ("技能刚改过，约 5 分钟后上传").
struct WaitingSyncItem {
  std::string category;
  std::string logical_key;
  std::string display_name;
  std::uint64_t ready_in_seconds = 0;
  std::string text;
  bool operator==(const WaitingSyncItem&) const = default;
};

struct SyncCycleSummary {
  std::string mode;
  std::vector<std::string> conflict_parts;  // not in the JSON
  std::optional<std::string> conflict_fingerprint;
  std::optional<nlohmann::json> pending_changes;
  std::uint64_t scanned_item_count = 0;
  std::uint64_t busy_item_count = 0;
  std::uint64_t uploaded_item_count = 0;
  std::uint64_t downloaded_item_count = 0;
  std::uint64_t deleted_item_count = 0;
  std::uint64_t unchanged_item_count = 0;
  std::uint64_t conflict_item_count = 0;
  std::uint64_t pending_item_count = 0;
  std::uint64_t missing_space_bytes = 0;
  SyncPendingReasons pending_reasons;  // not in the JSON
  bool deferred = false;
  std::vector<SkippedSyncItem> skipped_items;  // "skippedItems" in the JSON, only when there are any
  std::vector<HeldSyncItem> held_items;        // "heldItems" in the JSON, only when there are any
  std::vector<WaitingSyncItem> waiting_items;  // "waitingItems" in the JSON, only when there are any
};

// The summary's JSON, keys in byte order: mode, the eight item counts, conflictFingerprint and
// pendingChanges only when present, deferred and missingSpaceBytes. Fails when a text in it is not UTF-8,
// which no JSON text may carry.
Result<nlohmann::json> sync_summary_value(const SyncCycleSummary& summary);

// What the diagnostic record of a finished cycle says of every cycle: its mode, the scanned, uploaded,
// downloaded, deleted, conflict and pending item counts, and why items wait ("pendingReasons"). Each
// caller adds its own members.
nlohmann::json sync_cycle_diagnostic_counts(const SyncCycleSummary& summary);

}  // namespace tarvo::server::cloud_sync
