/*
 * Collects telemetry lines from a logs folder and picks out those an export needs.
 * read_diagnostic_records does the file access and parses each line once; the two selections then
 * filter the records in memory and return the original lines, not re-serialised JSON. Results
 * therefore keep the order of the files and of the lines in them.
 */
#include "exporting/export_telemetry.h"

#include <algorithm>
#include <fstream>
#include <system_error>

#include "common/json.h"
#include "common/time_text.h"
#include "common/unicode.h"

namespace tarvo::exporting {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// "metrics.jsonl" and its rotated "metrics.<n>.jsonl" (in "metrics.jsonl" the two dots are one).
bool is_telemetry_file_name(const std::string& name) {
  return unicode::is_valid_utf8(name) && name.starts_with("metrics.") && name.ends_with(".jsonl");
}

// A missing member or one of another type counts as no match; the type test also keeps get_ref
// from throwing.
bool string_member_is(const json& value, const char* key, std::string_view wanted) {
  auto it = value.find(key);
  return it != value.end() && it->is_string() && it->get_ref<const std::string&>() == wanted;
}

bool is_diagnostics(const json& value) {
  return value.is_object() && string_member_is(value, "category", "diagnostics");
}

void read_file_records(const fs::path& path, std::vector<DiagnosticRecord>& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  std::string line;
  // A read that fails for another reason than the end ends this file: it would fail again.
  while (std::getline(in, line)) {
    // The file is opened in binary mode, so the "\r" of a Windows line end is still there after
    // getline.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!unicode::is_valid_utf8(line)) continue;
    const std::size_t tab = line.find('\t');
    // Only the part before the tab is parsed, while the record keeps the whole line.
    auto value =
        parse_json(tab == std::string::npos ? std::string_view(line) : std::string_view(line).substr(0, tab));
    if (!value) continue;
    // The line is copied because the loop reuses its buffer. Without a usable "ts" the record
    // stays, open to the conversation selection but not to the one by time.
    DiagnosticRecord record{line, std::move(*value), std::nullopt};
    if (record.value.is_object())
      if (auto ts = record.value.find("ts"); ts != record.value.end() && ts->is_string())
        if (auto at = parse_rfc3339(ts->get_ref<const std::string&>())) record.timestamp = *at;
    out.push_back(std::move(record));
  }
}

}  // namespace

std::vector<DiagnosticRecord> read_diagnostic_records(const fs::path& logs_dir) {
  std::error_code ec;
  std::vector<fs::path> files;
  // A missing folder sets ec and yields no files; an error midway ends the walk and keeps the
  // files found so far.
  for (fs::directory_iterator it(logs_dir, ec), end; !ec && it != end; it.increment(ec))
    if (is_telemetry_file_name(it->path().filename().string())) files.push_back(it->path());
  // Directory order is unspecified, so sorting fixes the output. It is text order:
  // "metrics.10.jsonl" comes before "metrics.2.jsonl", and "metrics.jsonl" after both.
  std::sort(files.begin(), files.end());
  std::vector<DiagnosticRecord> records;
  for (const fs::path& file : files) {
    std::error_code kind;
    // Passes over a folder that merely has a matching name.
    if (!fs::is_regular_file(file, kind)) continue;
    read_file_records(file, records);
  }
  return records;
}

std::vector<std::string> select_conversation_diagnostics(const std::vector<DiagnosticRecord>& records,
                                                         const std::string& conversation_id) {
  std::vector<std::string> lines;
  for (const auto& r : records)
    if (is_diagnostics(r.value) && string_member_is(r.value, "conversationId", conversation_id))
      lines.push_back(r.line);
  return lines;
}

std::vector<std::string> select_recent_warn_error(const std::vector<DiagnosticRecord>& records,
                                                  std::chrono::system_clock::time_point from,
                                                  std::chrono::system_clock::time_point to) {
  std::vector<std::string> lines;
  for (const auto& r : records) {
    if (!is_diagnostics(r.value) || !r.timestamp || *r.timestamp < from || *r.timestamp > to) continue;
    auto ok = r.value.find("ok");
    // Requires a real boolean: a missing "ok" or the string "false" does not count as a failure.
    const bool not_ok = ok != r.value.end() && ok->is_boolean() && !ok->get<bool>();
    if (string_member_is(r.value, "level", "error") || string_member_is(r.value, "level", "warn") || not_ok)
      lines.push_back(r.line);
  }
  return lines;
}

}  // namespace tarvo::exporting
