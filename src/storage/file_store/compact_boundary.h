/*
 * Defines the record that is appended to the log and parsed back from it. Each struct describes
 * its own JSON form in json_record, so the writer and the reader share one description, and a
 * member added to a struct but not listed there never reaches the file.
 */
#pragma once
// One compaction boundary, one line of a conversation's compact_boundaries.jsonl, and the reader of that log.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_record_decl.h"
#include "storage/file_store/store_error.h"

namespace tarvo::storage::file_store {

enum class CompactTrigger { Auto, Manual };
// These strings are the stored form of the trigger, so changing one makes lines already in a log
// unreadable.
inline auto json_enum(CompactTrigger) {
  return tarvo::enum_names<CompactTrigger>(
      {{CompactTrigger::Auto, "Auto"}, {CompactTrigger::Manual, "Manual"}});
}

struct PreservedSegment {
  std::string first_preserved_message_id;
  std::string anchor_message_id;
  std::string tail_message_id;
  std::uint64_t preserved_token_count = 0;

  static auto json_record() {
    using tarvo::field;
    using S = PreservedSegment;
    // The default applies to the whole record: a stored segment that lacks a member keeps that
    // member's initial value, such as a count of 0.
    return tarvo::record("PreservedSegment",
                         field("first_preserved_message_id", &S::first_preserved_message_id),
                         field("anchor_message_id", &S::anchor_message_id),
                         field("tail_message_id", &S::tail_message_id),
                         field("preserved_token_count", &S::preserved_token_count))
        .all_fields_default();
  }
  bool operator==(const PreservedSegment&) const = default;
};

struct CompactBoundaryRecord {
  std::string id;
  // append_compact_boundary picks the log by this member; the reader does not compare it with the
  // id it was asked for.
  std::string conversation_id;
  CompactTrigger trigger = CompactTrigger::Auto;
  std::uint64_t pre_tokens = 0;
  std::uint64_t post_tokens = 0;
  std::uint64_t messages_summarized = 0;
  std::string created_at;
  std::string summary_text;
  std::optional<std::string> tail_message_id;
  std::optional<PreservedSegment> preserved_segment;
  bool replay_after_tail = false;

  static auto json_record() {
    using tarvo::field;
    using R = CompactBoundaryRecord;
    // Members without a modifier are required on reading. With an empty summary and neither
    // optional set, 8 of the 11 keys are written: replay_after_tail has no skip rule, so false is
    // written too.
    return tarvo::record("CompactBoundaryRecord", field("id", &R::id),
                         field("conversation_id", &R::conversation_id), field("trigger", &R::trigger),
                         field("pre_tokens", &R::pre_tokens), field("post_tokens", &R::post_tokens),
                         field("messages_summarized", &R::messages_summarized),
                         field("created_at", &R::created_at),
                         field("summary_text", &R::summary_text).or_default().skip_if_empty(),
                         field("tail_message_id", &R::tail_message_id).skip_if_none(),
                         field("preserved_segment", &R::preserved_segment).skip_if_none(),
                         field("replay_after_tail", &R::replay_after_tail).or_default());
  }
  bool operator==(const CompactBoundaryRecord&) const = default;
};

// The conversation's boundaries in append order (the last one is the latest compaction). The id is checked
// before any file is touched; every failure is kind Io.
StoreResult<std::vector<CompactBoundaryRecord>> read_compact_boundaries(const std::filesystem::path& root,
                                                                        std::string_view conversation_id);

}  // namespace tarvo::storage::file_store
