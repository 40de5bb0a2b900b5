/*
 * Converts agenda items between their C++ records, JSON text and generic JSON values, and writes
 * them to disk. The codecs for AgendaTime and EndCondition are written by hand here; the other
 * records are described by their `json_record` and pass through the shared encode and decode. The
 * name and value readers lead to the same codecs, so a name or nested record follows the file's
 * rules wherever it comes from. Writing goes through a temporary file that replaces the target
 * last.
 */
#include "runtime/agenda/agenda_item.h"

#include <system_error>

#include "common/json_record.h"
#include "common/time_text.h"
#include "platform/files.h"

namespace tarvo {

bool JsonCodec<runtime::agenda::AgendaTime>::decode(const nlohmann::json& j, runtime::agenda::AgendaTime& out,
                                                    DecodeContext& cx) {
  return JsonCodec<std::chrono::system_clock::time_point>::decode(j, out.value, cx);
}

nlohmann::ordered_json JsonCodec<runtime::agenda::AgendaTime>::encode(const runtime::agenda::AgendaTime& v) {
  return format_rfc3339_z(v.value);
}

namespace {

using runtime::agenda::EndCondition;
using runtime::agenda::EndConditionKind;

// The member that the kind carries ("n" for count, "at" for until), read from an object or array slot.
// The kind is a plain name here (no single-member object form, unlike the other name sets).
bool decode_kind(const nlohmann::json& v, EndConditionKind& out, DecodeContext& cx) {
  // Both forms of EndCondition and `read_end_condition_kind` come through this check, so none of
  // them takes a kind that is not a string.
  if (!v.is_string()) return cx.invalid_type(v, "variant identifier");
  return JsonCodec<EndConditionKind>::decode(v, out, cx);
}

bool decode_kind_member(EndConditionKind kind, const nlohmann::json& v, EndCondition& out,
                        DecodeContext& cx) {
  // Every kind but Count is read as a time, so callers must deal with Never before they get here.
  if (kind == EndConditionKind::Count) return JsonCodec<std::uint32_t>::decode(v, out.n, cx);
  return JsonCodec<runtime::agenda::AgendaTime>::decode(v, out.at, cx);
}

}  // namespace

// Takes an object or an array: {"kind":"count","n":3} and ["count",3] both give Count with n 3.
// `out.kind` is set before the member is read, so a failed decode can leave `out` half filled.
bool JsonCodec<EndCondition>::decode(const nlohmann::json& j, EndCondition& out, DecodeContext& cx) {
  if (j.is_object()) {
    // The tag may stand anywhere among the members; the strict reader has already refused a repeated key.
    auto tag = j.find("kind");
    if (tag == j.end()) return cx.missing_field("kind");
    if (!decode_kind(*tag, out.kind, cx)) {
      cx.in_key("kind");
      return false;
    }
    // Other members are not looked at: {"kind":"never","n":5} is accepted and its n is not read.
    if (out.kind == EndConditionKind::Never) return true;
    const char* key = out.kind == EndConditionKind::Count ? "n" : "at";
    auto member = j.find(key);
    if (member == j.end()) return cx.missing_field(key);
    if (!decode_kind_member(out.kind, *member, out, cx)) {
      cx.in_key(key);
      return false;
    }
    return true;
  }
  if (j.is_array()) {
    // Must come before j[0], which is undefined on an empty constant array.
    if (j.empty()) return cx.invalid_length(0, "tuple variant EndCondition");
    if (!decode_kind(j[0], out.kind, cx)) {
      cx.in_index(0);
      return false;
    }
    // The length can be judged only once the kind is known: ["never"] has one element, while
    // ["count"] is refused for having one instead of two.
    const std::size_t want = out.kind == EndConditionKind::Never ? 1 : 2;
    if (j.size() != want) return cx.invalid_length(j.size(), want == 1 ? "1 element" : "2 elements");
    if (want == 2 && !decode_kind_member(out.kind, j[1], out, cx)) {
      cx.in_index(1);
      return false;
    }
    return true;
  }
  return cx.invalid_type(j, "internally tagged enum EndCondition");
}

// Writes just the member that belongs to the kind, so a leftover `n` in an Until condition is
// dropped. The ordered object keeps "kind" first.
nlohmann::ordered_json JsonCodec<EndCondition>::encode(const EndCondition& v) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o.emplace("kind", std::string(enum_name(v.kind)));
  if (v.kind == EndConditionKind::Count) o.emplace("n", static_cast<std::uint64_t>(v.n));
  if (v.kind == EndConditionKind::Until) o.emplace("at", format_rfc3339_z(v.at.value));
  return o;
}

}  // namespace tarvo

namespace tarvo::runtime::agenda {

namespace fs = std::filesystem;

std::string agenda_item_file_text(const AgendaItem& item) { return to_json_pretty(item); }

// Any failure before the final replace leaves the file at `path` as it was, though a ".tmp" may
// remain; the next write truncates it.
Status serialize_AgendaItem(const fs::path& path, const AgendaItem& item) {
  const std::string text = agenda_item_file_text(item);
  std::error_code ec;
  // A bare file name has an empty parent, for which there is no folder to create.
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail(platform::os_error("creating " + path.parent_path().string(), ec.value()));
  }
  fs::path backup = path;
  // Appended to the whole name, not put in place of the extension: "a.json" gives "a.json.bak".
  backup += ".bak";
  // Copied rather than moved, so the file stays at `path` until the new one takes over. If the
  // existence test itself fails, the backup is skipped.
  if (fs::exists(path, ec)) {
    std::error_code copy_ec;
    // A failed backup copy does not hold up the write: the new content matters more than the old one.
    fs::copy_file(path, backup, fs::copy_options::overwrite_existing, copy_ec);
  }
  // Beside the target, so the replace stays within one folder.
  fs::path temporary = path;
  temporary += ".tmp";
  auto out = platform::File::create_truncate(temporary);
  if (!out) return fail(out.error());
  if (auto st = out->write_all(text); !st) return st;
  // The content must be synced before the name points to it; otherwise a crash could leave the new
  // name with incomplete content.
  if (auto st = out->sync(); !st) return st;
  out->close();
  return platform::replace_file(temporary, path);
}

Result<AgendaItem> deserialize_AgendaItem(std::string_view text) { return from_json_text<AgendaItem>(text); }

namespace {

template <class E>
Result<E> parse_name(std::string_view name) {
  // Wrapping the name as a JSON string sends it through the codec used for files, so the accepted
  // names and the error text agree.
  return decode<E>(nlohmann::json(std::string(name)));
}

}  // namespace

Result<AgendaStatus> parse_agenda_status(std::string_view name) { return parse_name<AgendaStatus>(name); }
Result<RecurrenceFreq> parse_recurrence_freq(std::string_view name) {
  return parse_name<RecurrenceFreq>(name);
}
Result<RecurrenceWeekday> parse_recurrence_weekday(std::string_view name) {
  return parse_name<RecurrenceWeekday>(name);
}
Result<EndConditionKind> parse_end_condition_kind(std::string_view name) {
  return parse_name<EndConditionKind>(name);
}

// The match is exact, including case. The loop bound and the fallback are both the number of
// names, so a change to the list must change both.
int match_recurrence_rule_member(std::string_view name) {
  static constexpr std::string_view kNames[] = {"freq", "interval", "endCondition", "byDay", "byMonthDay"};
  for (int i = 0; i < 5; ++i)
    if (kNames[i] == name) return i;
  return 5;
}

Result<RecurrenceRule> read_recurrence_rule(const nlohmann::json& value) {
  return decode<RecurrenceRule>(value);
}
Result<EndCondition> read_end_condition(const nlohmann::json& value) { return decode<EndCondition>(value); }
Result<std::vector<Participant>> read_participants(const nlohmann::json& value) {
  return decode<std::vector<Participant>>(value);
}
Result<EndConditionKind> read_end_condition_kind(const nlohmann::json& value) {
  DecodeContext cx;
  EndConditionKind kind{};
  // Calls `decode_kind` rather than the generic decode, which would skip its string check.
  if (!decode_kind(value, kind, cx)) return fail(cx.error());
  return kind;
}
Result<RecurrenceFreq> read_recurrence_freq(const nlohmann::json& value) {
  return decode<RecurrenceFreq>(value);
}

std::string_view agenda_status_name(AgendaStatus status) { return enum_name(status); }

// Sets or replaces the one key and leaves the object's other members alone, as do the two
// functions after it.
void participants_to_value(nlohmann::json& object, const std::vector<Participant>& participants) {
  object["participants"] = nlohmann::json(encode(participants));
}

void rule_to_value(nlohmann::json& object, const std::optional<RecurrenceRule>& rule) {
  object["rule"] = nlohmann::json(encode(rule));
}

void skip_dates_to_value(nlohmann::json& object, const std::vector<AgendaTime>& skip_dates) {
  object["skipDates"] = nlohmann::json(encode(skip_dates));
}

// Starts from the file form, so a field left out of `json_record`, such as `pending_due`, does not
// appear, and "permissionMode" is there only when set. Each member is converted from ordered to
// plain JSON, which sorts its keys.
nlohmann::json agenda_item_to_value(const AgendaItem& item) {
  nlohmann::json out = nlohmann::json::object();
  const nlohmann::ordered_json file_form = encode(item);
  for (auto it = file_form.begin(); it != file_form.end(); ++it) out[it.key()] = nlohmann::json(it.value());
  // These three write again keys that the loop has already filled, from the same item.
  participants_to_value(out, item.participants);
  rule_to_value(out, item.rule);
  skip_dates_to_value(out, item.skip_dates);
  return out;
}

}  // namespace tarvo::runtime::agenda
