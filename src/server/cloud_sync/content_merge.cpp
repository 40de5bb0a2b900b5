/*
 * Combines two edited versions of an item with the copy both started from. merge_item_content
 * settles the cases where a side did not change by comparing bytes, then hands the parsed versions
 * to merge3_json, or the texts to merge_text_lines when at least one is not JSON. merge3_json
 * calls itself for each object member and passes a participants array to merge_participants, which
 * calls back into it for each element. A null pointer stands for a missing value, so additions and
 * deletions follow the same rules as edits. One conflict that stays unsettled ends the whole
 * merge.
 */
#include "server/cloud_sync/content_merge.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>

#include "common/json.h"
#include "common/time_text.h"
#include "common/unicode.h"
#include "server/cloud_sync/sync_item_kind.h"
#include "server/projects/cloud_item_paths.h"
#include "storage/text_io.h"

namespace tarvo::server::cloud_sync {

namespace fs = std::filesystem;
using nlohmann::json;

std::uint64_t merge_limit(std::string_view category) {
  const SyncItemKind* kind = find_sync_item_kind(category);
  return kind != nullptr ? kind->merge_limit : SyncItemKind().merge_limit;
}

// A file of exactly the limit is accepted. The size is asked for first, so a longer file is
// refused without being loaded; a missing file and a failed read give the same empty result.
std::optional<std::string> read_file_within_limit(const fs::path& path, std::uint64_t limit) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec || size > limit) return std::nullopt;
  auto bytes = storage::read_file_bytes(path);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// The library's own == takes 1 and 1.0 as equal, which would hide a change of number type. Numbers
// are therefore handled first, and containers are walked with this function instead of ==.
bool json_values_equal(const json& a, const json& b) {
  const bool a_float = a.is_number_float();
  const bool b_float = b.is_number_float();
  if (a.is_number() && b.is_number()) {
    if (a_float != b_float) return false;
    if (a_float) return a.get<double>() == b.get<double>();  // NaN compares unequal
    return a == b;
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!json_values_equal(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // As the sizes are equal, finding each key of a in b is enough; b cannot hold an extra one.
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !json_values_equal(*it, *other)) return false;
    }
    return true;
  }
  return a == b;
}

namespace {

// Two missing values do not count as equal here, so merge3_json tests for them separately.
bool both_equal(const json* a, const json* b) {
  return a != nullptr && b != nullptr && json_values_equal(*a, *b);
}

MergeResult present_or_absent(const json* value) {
  return value == nullptr ? MergeResult::absent() : MergeResult::of(*value);
}

// A record's firing state and its stamp only move on, on every device: a firing on one and an edit (or the
// same firing, learnt from the lease) on another both move them, so the two combine to the furthest rather
// than make a conflict. Top-level members of a record only; none for values of other shapes.
std::optional<json> furthest_firing_state(std::string_view key, const json& local, const json& remote) {
  // Counts 3 and 5 give 5; a negative or fractional count leaves the conflict standing.
  if (key == "occurrenceCount" && local.is_number_unsigned() && remote.is_number_unsigned())
    return std::max(local.get<std::uint64_t>(), remote.get<std::uint64_t>()) == local.get<std::uint64_t>()
               ? local
               : remote;
  if (key == "updatedAt" && local.is_string() && remote.is_string()) {
    // Compared as instants, so the offset does not mislead: 10:00+02:00 is earlier than 09:00Z.
    // Equal instants keep the local text.
    auto l = parse_rfc3339(local.get<std::string>());
    auto r = parse_rfc3339(remote.get<std::string>());
    if (l && r) return *l < *r ? remote : local;
    return std::nullopt;
  }
  if (key == "status" && local.is_string() && remote.is_string()) {
    // A finished item stays finished: the other side's pause or run state would have it fire again.
    const auto still = [](const json& v) { return v == "active" || v == "paused"; };
    // Other differing pairs, such as active against paused, have no furthest state and stay a
    // conflict.
    if (local == "completed" && still(remote)) return local;
    if (remote == "completed" && still(local)) return remote;
  }
  return std::nullopt;
}

const json* member_of(const json* object, const std::string& key) {
  if (object == nullptr || !object->is_object()) return nullptr;
  auto it = object->find(key);
  return it == object->end() ? nullptr : &*it;
}

// Joining the pieces gives the text back. A last line may lack its line feed and then differs from
// the same line with one; an empty text has no lines.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    end = end == std::string_view::npos ? text.size() : end + 1;
    lines.emplace_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

}  // namespace

std::set<std::string> union_object_keys(const json* a, const json* b, const json* c) {
  std::set<std::string> keys;
  for (const json* object : {a, b, c})
    if (object != nullptr && object->is_object())
      for (auto it = object->begin(); it != object->end(); ++it) keys.insert(it.key());
  return keys;
}

// employeeId decides as soon as it is present: if it is not a string the element has no identity,
// even when personaId is there.
std::optional<std::string> participant_identity(const json& element) {
  if (!element.is_object()) return std::nullopt;
  const char* member = element.contains("employeeId") ? "employeeId" : "personaId";
  auto it = element.find(member);
  if (it == element.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The pointers refer into the list, which must outlive the map. One element without an identity,
// or two sharing one, rejects the whole list, since its elements could not be paired across
// versions.
std::optional<std::map<std::string, const json*>> participants_by_identity(const json& list) {
  std::map<std::string, const json*> out;
  for (const auto& element : list) {
    auto identity = participant_identity(element);
    if (!identity || !out.emplace(*identity, &element).second) return std::nullopt;
  }
  return out;
}

// Pairs elements by identity, not position. The result follows the base order, then local
// additions, then remote ones: base A B, local A B C and remote B A D give A B C D.
MergeResult merge_participants(const json& base, const json& local, const json& remote) {
  auto b = participants_by_identity(base);
  auto l = participants_by_identity(local);
  auto r = participants_by_identity(remote);
  if (!b || !l || !r) return MergeResult::conflict();
  std::vector<std::string> order;
  std::set<std::string> seen;
  for (const json* list : {&base, &local, &remote})
    for (const auto& element : *list)
      if (auto identity = participant_identity(element); identity && seen.insert(*identity).second)
        order.push_back(*identity);
  auto find = [](const std::map<std::string, const json*>& map, const std::string& id) -> const json* {
    auto it = map.find(id);
    return it == map.end() ? nullptr : it->second;
  };
  json out = json::array();
  for (const auto& identity : order) {
    // No member name is passed, so each participant is merged as a record of its own, with the
    // furthest-state rule for its direct members. One removed on one side and unchanged on the
    // other comes back absent and is left out.
    MergeResult merged = merge3_json(find(*b, identity), find(*l, identity), find(*r, identity));
    if (merged.kind == MergeResult::Kind::Conflict) return merged;
    if (merged.kind == MergeResult::Kind::Value) out.push_back(std::move(merged.value));
  }
  return MergeResult::of(std::move(out));
}

// Base {a:1, b:2}, local {a:1, b:3} and remote {a:4, b:2} give {a:4, b:3}: each member takes the
// side that changed it.
MergeResult merge3_json(const json* base, const json* local, const json* remote,
                        std::optional<std::string_view> member) {
  if (both_equal(local, remote)) return MergeResult::of(*local);
  if (local == nullptr && remote == nullptr) return MergeResult::absent();
  // An unchanged side yields to the other, even to a deletion. A deletion against an edit passes
  // neither this test nor the next and ends as a conflict.
  if (both_equal(local, base) || (local == nullptr && base == nullptr)) return present_or_absent(remote);
  if (both_equal(base, remote) || (base == nullptr && remote == nullptr)) return present_or_absent(local);
  if (base != nullptr && local != nullptr && remote != nullptr) {
    if (base->is_object() && local->is_object() && remote->is_object()) {
      json out = json::object();
      for (const auto& key : union_object_keys(base, local, remote)) {
        MergeResult merged =
            merge3_json(member_of(base, key), member_of(local, key), member_of(remote, key), key);
        // A missing member name marks the top of a record, so the same names deeper down stay
        // conflicts. Both sides must hold the key; the base may lack it.
        if (merged.kind == MergeResult::Kind::Conflict && !member && member_of(local, key) &&
            member_of(remote, key))
          if (auto furthest = furthest_firing_state(key, *member_of(local, key), *member_of(remote, key)))
            merged = MergeResult::of(std::move(*furthest));
        if (merged.kind == MergeResult::Kind::Conflict) return merged;
        if (merged.kind == MergeResult::Kind::Value) out[key] = std::move(merged.value);
      }
      return MergeResult::of(std::move(out));
    }
    if (base->is_array() && local->is_array() && remote->is_array() && member && *member == "participants")
      return merge_participants(*base, *local, *remote);
  }
  return MergeResult::conflict();
}

std::optional<std::string> merge_text_lines(std::string_view base, std::string_view local,
                                            std::string_view remote) {
  if (!unicode::is_valid_utf8(base) || !unicode::is_valid_utf8(local) || !unicode::is_valid_utf8(remote))
    return std::nullopt;
  const auto b = split_lines(base);
  const auto l = split_lines(local);
  const auto r = split_lines(remote);
  std::string out;
  // With equal line counts each line is decided alone, so neighbouring edits combine: base a b c,
  // local x b z and remote a y c give x y z.
  if (l.size() == r.size() && l.size() == b.size()) {
    for (std::size_t i = 0; i < b.size(); ++i) {
      if (l[i] == r[i] || l[i] == b[i])
        out += r[i];
      else if (r[i] == b[i])
        out += l[i];
      else
        return std::nullopt;
    }
    return out;
  }
  // Otherwise each side is reduced to one span of base lines, from prefix up to but not including
  // base_end, and the lines that replace it.
  const auto lh = projects::changed_line_hunk(b, l);
  const auto rh = projects::changed_line_hunk(b, r);
  // Spans 1 to 3 and 2 to 4 overlap; 1 to 2 and 2 to 3 only touch and can be combined.
  if (lh.base_end > rh.prefix && rh.base_end > lh.prefix) return std::nullopt;
  // An insertion has an empty span, which the overlap test lets through. Local lines inserted
  // exactly where the remote change starts are refused here.
  if (lh.prefix == lh.base_end && lh.prefix == rh.prefix) return std::nullopt;
  // Remote first on equal starts.
  const bool local_first = lh.prefix < rh.prefix;
  const auto& first = local_first ? lh : rh;
  const auto& second = local_first ? rh : lh;
  std::size_t at = 0;
  auto copy_base = [&](std::size_t until) {
    for (; at < until; ++at) out += b[at];
  };
  // With base a b c d, x inserted after a on one side and d replaced by e on the other, the steps
  // write a, x, b c, e.
  copy_base(first.prefix);
  for (const auto& line : first.replacement) out += line;
  at = first.base_end;
  copy_base(second.prefix);
  for (const auto& line : second.replacement) out += line;
  at = std::max(at, second.base_end);
  copy_base(b.size());
  return out;
}

std::optional<std::string> merge_item_content(std::string_view base, std::string_view local,
                                              std::string_view remote) {
  // Comparing bytes before parsing returns the changed side's text exactly, formatting included,
  // even if it is neither JSON nor valid UTF-8.
  if (local == base) return std::string(remote);
  if (remote == base || remote == local) return std::string(local);
  auto b = parse_json(base);
  auto l = parse_json(local);
  auto r = parse_json(remote);
  if (b && l && r) {
    MergeResult merged = merge3_json(&*b, &*l, &*r);
    // A JSON conflict is final: a line merge could splice a text that no longer parses.
    if (merged.kind != MergeResult::Kind::Value) return std::nullopt;
    return to_json_text(merged.value);
  }
  return merge_text_lines(base, local, remote);
}

}  // namespace tarvo::server::cloud_sync
