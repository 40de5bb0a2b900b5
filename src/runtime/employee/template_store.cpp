/*
 * Converts snapshots and manifests to and from JSON, keeps snapshot versions as files in a cache
 * and stamps the greatest one into an employee's folder. Stamping scans the template's cache
 * folder, ranks the files by the version inside them, serializes the winner again and hashes that
 * text for the manifest. Files are written through a temporary sibling and a rename, and their
 * folders must be created beforehand. The only state shared between calls is on disk, and the
 * digests depend on the exact pretty text, so a change to that form changes them.
 */
#include "runtime/employee/template_store.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include "common/json_record.h"
#include "common/path_text.h"
#include "common/sha256.h"
#include "common/time_text.h"
#include "common/unicode.h"
#include "logging/logging.h"
#include "platform/files.h"
#include "runtime/employee/store_files.h"

namespace tarvo::runtime::employee {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLogTarget = "app_lib::runtime::employee";

bool is_device_stem(std::string_view encoded) {
  // Only the part before the first dot counts, so "con.txt" gives "CON" and matches. "COM1"
  // matches too, but "COM0" fails the digit range and "COM10" the length of four.
  const std::string stem = unicode::to_upper(encoded.substr(0, encoded.find('.')));
  static constexpr std::array<std::string_view, 4> kPlain{"CON", "PRN", "AUX", "NUL"};
  if (std::find(kPlain.begin(), kPlain.end(), stem) != kPlain.end()) return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' &&
         stem[3] <= '9';
}

bool all_digits(std::string_view s) {
  // An empty segment is not a number, so the middle of "1..2" is compared as bytes.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::strong_ordering compare_numbers(std::string_view a, std::string_view b) {
  // The last character always stays, so "000" becomes "0" and not an empty text.
  auto strip = [](std::string_view s) {
    while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
    return s;
  };
  a = strip(a);
  b = strip(b);
  // Without leading zeros the longer number is the greater one, and equal lengths sort correctly
  // as text: "10" beats "9" by length, and "007" equals "7". Nothing is converted to an integer,
  // so long digit runs cannot overflow.
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a.compare(b) <=> 0;
}

// Gives at least one segment: "" yields one empty segment and "1." yields "1" and "". The views
// point into `v`, whose text must outlive them.
std::vector<std::string_view> segments(std::string_view v) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t dot = v.find('.', pos);
    out.push_back(v.substr(pos, dot == std::string_view::npos ? v.npos : dot - pos));
    if (dot == std::string_view::npos) return out;
    pos = dot + 1;
  }
}

// Why stamping failed, as its warning names it.
Status write_stamped_files(const fs::path& template_dir, const std::string& bytes,
                           const TemplateManifest& manifest) {
  const fs::path snapshot_file = template_dir / "template.json";
  auto present = read_utf8_file(snapshot_file);
  // A missing, unreadable or non-UTF-8 file counts as different and is replaced. If that write
  // fails, the manifest is left as it was.
  if (!present || *present != bytes) {
    if (auto st = write_template_snapshot_file(snapshot_file, bytes); !st) return st;
  }
  const fs::path manifest_file = template_dir / "manifest.json";
  // The time of download is left out of this comparison, since it is new on every stamping and
  // would force a rewrite each time. A kept manifest therefore still holds the time at which it
  // was written. One that does not parse is replaced.
  if (auto text = read_utf8_file(manifest_file)) {
    if (auto old = deserialize_TemplateManifest(*text);
        old && old->sha256 == manifest.sha256 && old->source == "cache")
      return {};
  }
  return write_template_snapshot_file(manifest_file, template_manifest_text(manifest));
}

}  // namespace

Result<TemplateSnapshot> deserialize_TemplateSnapshot(std::string_view text) {
  return from_json_text<TemplateSnapshot>(text);
}

Result<TemplateManifest> deserialize_TemplateManifest(std::string_view text) {
  return from_json_text<TemplateManifest>(text);
}

std::string template_snapshot_text(const TemplateSnapshot& snapshot) {
  return to_json_pretty(encode(snapshot));
}
std::string template_manifest_text(const TemplateManifest& manifest) {
  return to_json_pretty(encode(manifest));
}

Status write_template_snapshot_file(const fs::path& target, std::string_view bytes) {
  // The temporary file sits in the target's own folder, so the rename stays within one directory.
  fs::path tmp = target;
  const std::string ext = target.extension().string();
  // A target without an extension, such as "data", becomes "data.tmp.tmp", while "template.json"
  // becomes "template.json.tmp".
  if (ext.empty() || !unicode::is_valid_utf8(ext)) {
    tmp += ".tmp.tmp";
  } else {
    tmp += ".tmp";
  }
  auto file = platform::File::create_truncate(tmp);
  if (!file) return fail(Error("writing " + tmp.string(), file.error()));
  if (auto st = file->write_all(bytes); !st) return fail(Error("writing " + tmp.string(), st.error()));
  // Closed before the rename because Windows can refuse to rename a file that is still open.
  file->close();
  std::error_code ec;
  fs::rename(tmp, target, ec);
  if (ec) return fail(Error("renaming " + tmp.string(), platform::os_error(ec.value())));
  return {};
}

std::string safe_path_segment(std::string_view text) {
  std::string encoded = percent_encode_segment(text);
  // The tests run on the encoded text, since that is what becomes the file name; "con" ends up as
  // "_con". Windows drops a trailing dot or space from names, hence the last two tests. The
  // empty() test must stay ahead of back(), which is undefined on an empty string.
  const bool needs_prefix = is_device_stem(encoded) || encoded.empty() || encoded == "." || encoded == ".." ||
                            encoded.back() == '.' || encoded.back() == ' ';
  return needs_prefix ? "_" + encoded : encoded;
}

// Decides at the first differing segment: for "1.2.0" and "1.10.0" that is 2 against 10, so the
// first is less. Equal order does not mean equal text, as "1.02" and "1.2" show.
std::strong_ordering compare_template_versions(std::string_view a, std::string_view b) {
  const auto sa = segments(a), sb = segments(b);
  const std::size_t n = std::min(sa.size(), sb.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto order =
        all_digits(sa[i]) && all_digits(sb[i]) ? compare_numbers(sa[i], sb[i]) : sa[i].compare(sb[i]) <=> 0;
    if (order != 0) return order;
  }
  return sa.size() <=> sb.size();
}

fs::path employee_template_cache_root(const fs::path& data_home) {
  return data_home / "employee-templates-cache";
}

fs::path template_cache_path(const fs::path& cache_root, std::string_view template_id,
                             std::string_view version) {
  // The suffix is added after the version is made safe, so the checks for empty text and trailing
  // dots see the bare version.
  return cache_root / safe_path_segment(template_id) / (safe_path_segment(version) + ".json");
}

Result<fs::path> write_template_snapshot(const fs::path& cache_root, const TemplateSnapshot& snapshot) {
  const fs::path path = template_cache_path(cache_root, snapshot.template_id, snapshot.version);
  const fs::path folder = path.parent_path();
  if (folder.empty()) return fail(invalid_cache_path_error(path));
  std::error_code ec;
  // A folder that already exists is no error here, so further versions of a template can be
  // written beside the first.
  fs::create_directories(folder, ec);
  if (ec) return fail(Error("creating " + folder.string(), platform::os_error(ec.value())));
  if (auto st = write_template_snapshot_file(path, template_snapshot_text(snapshot)); !st)
    return fail(st.error());
  return path;
}

fs::path employee_template_snapshot_path(const fs::path& employee_folder) {
  return employee_folder / "template" / "template.json";
}

std::optional<TemplateRef> stamp_template_snapshot(const fs::path& cache_root, const fs::path& employees_dir,
                                                   const EmployeeRecord& record) {
  if (!record.template_id) return std::nullopt;
  // The record's id names the folder written into: one that is no plain name has none.
  if (!is_plain_employee_id(record.id)) return std::nullopt;
  std::error_code ec;
  // A template that was never cached has no folder; that gives nothing and logs no warning.
  fs::directory_iterator it(cache_root / safe_path_segment(*record.template_id), ec);
  if (ec) return std::nullopt;
  std::optional<TemplateSnapshot> chosen;
  // increment(ec) reports a failure through `ec`, where ++ would throw.
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path entry = it->path();
    // Passes over temporary files too: "1.2.0.json.tmp" has the extension ".tmp".
    if (entry.extension() != ".json") continue;
    auto text = read_utf8_file(entry);
    if (!text) continue;
    auto snapshot = deserialize_TemplateSnapshot(*text);
    if (!snapshot) continue;
    // The version comes from the parsed content, not the file name. Between equal versions the
    // first one found stays, and directory order is unspecified.
    if (!chosen || compare_template_versions(snapshot->version, chosen->version) > 0)
      chosen = std::move(*snapshot);
  }
  if (!chosen) return std::nullopt;

  const fs::path template_dir = employees_dir / record.id / "template";
  // The same string is hashed and written, so the manifest's digest describes the stamped
  // template.json. It can differ from the digest of the cached file if that file was formatted
  // differently.
  const std::string bytes = template_snapshot_text(*chosen);
  TemplateManifest manifest{chosen->template_id, chosen->version, sha256_hex(bytes), "cache",
                            Instant{std::chrono::system_clock::now()}};
  // Gathers the folder and file steps into one status, so that every failure reaches the single
  // warning below.
  Status stamped = [&]() -> Status {
    std::error_code made;
    fs::create_directories(template_dir, made);
    if (made) return fail(Error("creating " + template_dir.string(), platform::os_error(made.value())));
    return write_stamped_files(template_dir, bytes, manifest);
  }();
  if (!stamped) {
    TLOG_WARN(kLogTarget, "[EmployeeStore] failed to stamp template snapshot for {}: {}", record.id,
              stamped.error().message());
    return std::nullopt;
  }
  // Holds even when the old manifest was kept: its digest and source were equal, and the id and
  // version are part of the hashed text.
  return TemplateRef{manifest.template_id, manifest.version, manifest.sha256, manifest.source};
}

std::optional<TemplateSnapshot> read_employee_template_snapshot(const fs::path& employee_folder) {
  const fs::path path = employee_template_snapshot_path(employee_folder);
  std::error_code ec;
  // An employee without a stamped file is an ordinary case and stays silent; only a file that
  // exists but cannot be read or parsed leads to the warning below.
  if (!fs::exists(fs::status(path, ec)) || ec) return std::nullopt;
  Result<TemplateSnapshot> snapshot = [&]() -> Result<TemplateSnapshot> {
    auto text = read_utf8_file(path);
    if (!text) return fail(Error("reading " + path.string(), text.error()));
    auto parsed = deserialize_TemplateSnapshot(*text);
    if (!parsed) return fail(Error("parsing " + path.string(), parsed.error()));
    return parsed;
  }();
  if (!snapshot) {
    TLOG_WARN(kLogTarget, "[template_store] snapshot read failed at {}: {}", employee_folder.string(),
              snapshot.error().message());
    return std::nullopt;
  }
  return std::move(*snapshot);
}

Error invalid_cache_path_error(const fs::path& path) { return Error("invalid cache path " + path.string()); }

}  // namespace tarvo::runtime::employee
