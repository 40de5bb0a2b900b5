/*
 * Reads permission file text into a rule set and writes a scope back to disk. Loading passes the
 * bytes through a UTF-8 check and a SAX handler that builds a JSON tree and notes repeated keys,
 * then tries the snapshot record and, failing that, the flat legacy map. The notes decide which of
 * the two forms may be tried at all. In the other direction, snapshot_of makes the snapshot,
 * rendering checks it and lays out its text, and the file writer backs up and replaces the file.
 */
#include "runtime/permissions/permission_file.h"

#include <fstream>
#include <iterator>
#include <system_error>

#include "common/json.h"
#include "common/json_record.h"
#include "common/unicode.h"
#include "platform/files.h"

namespace tarvo::runtime::permissions {

namespace {

// ---- the file's records, as read ----

struct WorkingDirEntry {
  std::string path;
  static auto json_record() {
    using tarvo::field;
    return tarvo::record("AdditionalWorkingDirEntry", field("path", &WorkingDirEntry::path)).accept_array();
  }
};

struct PathAllowRuleEntry {
  std::string pattern;
  std::optional<PathAccessOp> op;
  static auto json_record() {
    using tarvo::field;
    return tarvo::record("PathAllowRuleEntry", field("pattern", &PathAllowRuleEntry::pattern),
                         field("op", &PathAllowRuleEntry::op).or_default())
        .accept_array();
  }
};

// Field order matters for the array form: legacy is element 1 there, which duplicate_place
// recognises by the step "i:1". Moving a field means changing that check too.
struct SnapshotRecord {
  std::vector<PermissionRule> rules;
  std::map<std::string, PermissionDecision> legacy;
  std::vector<WorkingDirEntry> additional_working_dirs;
  std::vector<PathAllowRuleEntry> path_allow_rules;
  static auto json_record() {
    using tarvo::field;
    return tarvo::record(
               "PermissionStoreSnapshot", field("rules", &SnapshotRecord::rules),
               field("legacy", &SnapshotRecord::legacy).or_default(),
               field("additionalWorkingDirs", &SnapshotRecord::additional_working_dirs).or_default(),
               field("pathAllowRules", &SnapshotRecord::path_allow_rules).or_default())
        .accept_array();
  }
};

// ---- a JSON tree that remembers where a key was repeated ----
//
// The strict reader refuses every repeated key, but here one is allowed: inside "legacy" (and at the top of
// the flat legacy form) the later value wins. So the tree is built by our own SAX handler over nlohmann's
// lexer, which notes the place of every repetition.
enum class DuplicateAt { Root, SnapshotLegacy, Elsewhere };

// One frame per open container sits on stack_, the innermost last, and each value is written
// straight into the tree under root through the top frame.
class TrackingSax {
 public:
  using json = nlohmann::json;

  json root;
  std::vector<DuplicateAt> duplicates;
  bool failed = false;

  bool null() { return put(json(nullptr)); }
  bool boolean(bool v) { return put(json(v)); }
  bool number_integer(json::number_integer_t v) { return put(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return put(json(v)); }
  bool number_float(json::number_float_t v, const json::string_t&) { return put(json(v)); }
  bool string(json::string_t& v) { return put(json(std::move(v))); }
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(json::object()); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(json::string_t& k) {
    Frame& top = stack_.back();
    // Earlier members are already stored when a key arrives, so contains finds a repetition. In
    // {"a":1,"a":2} the second "a" adds one note, and its value then replaces 1.
    if (top.node->contains(k)) duplicates.push_back(duplicate_place());
    top.key = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    failed = true;
    return false;
  }

 private:
  struct Frame {
    // Points into the tree under root. It stays valid because a parent gains no element while a
    // child is open, so no push_back can relocate the child.
    json* node;
    std::string key;             // objects: the key of the member being read
    std::size_t next_index = 0;  // arrays: the index of the next element
    std::string step;            // how the parent reaches this container ("k:legacy", "i:1")
  };

  // Stack depth tells the place: 1 is a key of the root object, 2 a key of a container directly
  // under the root. For {"legacy":{"A:x":"Allow","A:x":"Deny"}} the depth is 2 and the step
  // "k:legacy", so the answer is SnapshotLegacy; a key repeated inside a rule object lies deeper
  // and is Elsewhere.
  DuplicateAt duplicate_place() const {
    if (stack_.size() == 1) return DuplicateAt::Root;
    if (stack_.size() == 2) {
      const std::string& step = stack_.back().step;
      const bool root_object = stack_.front().node->is_object();
      if ((root_object && step == "k:legacy") || (!root_object && step == "i:1"))
        return DuplicateAt::SnapshotLegacy;
    }
    return DuplicateAt::Elsewhere;
  }

  // Places a value and answers where it now lives, with the step from its parent.
  std::pair<json*, std::string> place(json&& v) {
    if (stack_.empty()) {
      root = std::move(v);
      return {&root, std::string()};
    }
    Frame& top = stack_.back();
    if (top.node->is_array()) {
      top.node->push_back(std::move(v));
      return {&top.node->back(), "i:" + std::to_string(top.next_index++)};
    }
    json& slot = (*top.node)[top.key];
    slot = std::move(v);  // a repeated key: the later value wins
    return {&slot, "k:" + top.key};
  }
  bool put(json&& v) {
    place(std::move(v));
    return true;
  }
  bool open(json&& container) {
    auto [node, step] = place(std::move(container));
    stack_.push_back(Frame{node, {}, 0, std::move(step)});
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  std::vector<Frame> stack_;
};

bool starts_with_bom(std::string_view text) {
  return text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF";
}

// The scope being loaded overrides the source written in the file: a rule marked "user" in a
// workspace file becomes Workspace. Rules are taken over as a list, without add_permission_rule,
// so their order and any duplicates survive and legacy stays as the file has it.
void add_snapshot_to(PermissionRuleSet& set, SnapshotRecord record, RuleSource source) {
  set.rules = std::move(record.rules);
  for (auto& rule : set.rules) rule.source = source;
  set.legacy = std::move(record.legacy);
  for (auto& dir : record.additional_working_dirs) set.additional_working_dirs.emplace_back(dir.path);
  for (auto& rule : record.path_allow_rules)
    set.path_allow_rules.push_back(PathAllowRule{std::move(rule.pattern), rule.op});
}

// ---- writing ----

bool utf8_ok(const std::string& s) { return unicode::is_valid_utf8(s); }

}  // namespace

std::filesystem::path workspace_permissions_file(const std::filesystem::path& workspace_root) {
  return workspace_root / kWorkspacePermissionsFolder / kPermissionsFileName;
}

std::filesystem::path user_permissions_file(const std::filesystem::path& user_root) {
  return user_root / kPermissionsFileName;
}

PermissionRuleSet load_permission_store_snapshot(const std::filesystem::path& path, RuleSource source) {
  return load_permission_file(path, source).set;
}

LoadedPermissionFile load_permission_file(const std::filesystem::path& path, RuleSource source) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) return {};
  // From here on the path exists, so a failure to read it answers Unreadable, with an empty set
  // and no bytes, rather than Missing.
  LoadedPermissionFile unreadable;
  unreadable.form = PermissionFileForm::Unreadable;
  if (std::filesystem::is_directory(status)) return unreadable;
  std::ifstream in(path, std::ios::binary);
  if (!in) return unreadable;
  // The extra parentheses around the first iterator keep this line from being parsed as a function
  // declaration.
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return unreadable;
  return parse_permission_file_text(std::move(bytes), source);
}

LoadedPermissionFile parse_permission_file_text(std::string bytes, RuleSource source) {
  LoadedPermissionFile out;
  out.form = PermissionFileForm::Unreadable;
  // A byte-order mark is no part of the format (nlohmann's lexer would skip it silently).
  if (starts_with_bom(bytes) || !unicode::is_valid_utf8(bytes)) {
    out.bytes = std::move(bytes);
    return out;
  }
  TrackingSax sax;
  // The last two arguments demand that the whole text be one JSON value and refuse comments. Empty
  // text is a parse error, so it ends as Unreadable.
  const bool parsed =
      nlohmann::json::sax_parse(bytes, &sax, nlohmann::json::input_format_t::json, true, false);
  if (parsed && !sax.failed) {
    // True when there are no repetitions, so a file without any may be tried in both forms. With
    // "rules" given twice at the top, the note is Root: the snapshot is skipped and just the flat
    // form is tried.
    auto allowed_only = [&](DuplicateAt allowed) {
      for (auto d : sax.duplicates)
        if (d != allowed) return false;
      return true;
    };
    if (allowed_only(DuplicateAt::SnapshotLegacy)) {
      if (auto record = tarvo::decode<SnapshotRecord>(sax.root)) {
        add_snapshot_to(out.set, std::move(*record), source);
        out.form = PermissionFileForm::Snapshot;
      }
    }
    if (out.form == PermissionFileForm::Unreadable && allowed_only(DuplicateAt::Root)) {
      if (auto flat = tarvo::decode<std::map<std::string, PermissionDecision>>(sax.root)) {
        // The map iterates in byte order of its keys, so the rules are listed in that order and
        // not in the file's. A key without a colon stays in legacy and makes no rule.
        for (const auto& [key, decision] : *flat) {
          out.set.legacy[key] = decision;
          const auto colon = key.find(':');
          if (colon == std::string::npos) continue;
          // The split is at the first colon: "Bash:a:b" gives the tool "Bash" and the scope value
          // "a:b". add_permission_rule joins them again and sets the same legacy entry.
          add_permission_rule(out.set, PermissionRule{key.substr(0, colon),
                                                      {PermissionScopeKind::Scope, key.substr(colon + 1)},
                                                      decision,
                                                      source});
        }
        out.form = PermissionFileForm::FlatLegacy;
      }
    }
  }
  if (out.form == PermissionFileForm::Unreadable) out.set = {};
  out.bytes = std::move(bytes);
  return out;
}

// ordered_json keeps insertion order, so the order of the assignments below is the key order in
// the file. Strings are checked before they enter the tree, and the first bad one ends the call
// with no text.
Result<std::string> render_permission_store_snapshot(const PermissionStoreSnapshot& snapshot) {
  using nlohmann::ordered_json;
  ordered_json root = ordered_json::object();
  ordered_json rules = ordered_json::array();
  for (const auto& rule : snapshot.rules) {
    if (!utf8_ok(rule.tool_name) || !utf8_ok(rule.scope.value))
      return fail("invalid data: a rule's text is not valid UTF-8");
    rules.push_back(tarvo::encode(rule));
  }
  root["rules"] = std::move(rules);
  ordered_json legacy = ordered_json::object();
  for (const auto& [key, decision] : snapshot.legacy) {
    if (!utf8_ok(key)) return fail("invalid data: a legacy key is not valid UTF-8");
    legacy[key] = std::string(tarvo::enum_name(decision));
  }
  root["legacy"] = std::move(legacy);
  ordered_json dirs = ordered_json::array();
  for (const auto& dir : snapshot.additional_working_dirs) {
    std::string text = dir.string();
    if (!utf8_ok(text))
      return fail("invalid data: working directory path is not valid Unicode: " +
                  unicode::to_valid_utf8_lossy(text));
    ordered_json entry = ordered_json::object();
    entry["path"] = std::move(text);
    dirs.push_back(std::move(entry));
  }
  root["additionalWorkingDirs"] = std::move(dirs);
  ordered_json allow = ordered_json::array();
  for (const auto& rule : snapshot.path_allow_rules) {
    if (!utf8_ok(rule.pattern)) return fail("invalid data: a path allow pattern is not valid UTF-8");
    ordered_json entry = ordered_json::object();
    entry["pattern"] = rule.pattern;
    // Without an op the key is left out, which reads back as no op through or_default.
    if (rule.op) entry["op"] = std::string(tarvo::enum_name(*rule.op));
    allow.push_back(std::move(entry));
  }
  root["pathAllowRules"] = std::move(allow);
  return to_json_pretty(root);
}

Status write_permission_store_snapshot(const std::filesystem::path& path,
                                       const PermissionStoreSnapshot& snapshot) {
  // Rendering comes first, so invalid data fails before the folder, the backup or the file is
  // touched.
  auto text = render_permission_store_snapshot(snapshot);
  if (!text) return fail(text.error());
  return write_permission_file_text(path, *text);
}

Status write_permission_file_text(const std::filesystem::path& path, std::string_view text) {
  std::error_code ec;
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec)
      return fail(
          Error::os("failed to create " + path.parent_path().string() + ": " + ec.message(), ec.value()));
  }
  auto with_suffix = [&](const char* suffix) {
    std::filesystem::path p = path;
    // This appends to the name itself, without a separator: permissions.json becomes
    // permissions.json.tmp in the same folder, so the final replacement stays within one
    // directory.
    p += suffix;
    return p;
  };
  if (std::filesystem::is_regular_file(path, ec)) {
    // Best effort: a failed copy does not stop the write.
    std::error_code copy_ec;
    std::filesystem::copy_file(path, with_suffix(".bak"), std::filesystem::copy_options::overwrite_existing,
                               copy_ec);
  }
  // The temporary is written and flushed, then moved over the file with write-through (rename and a sync
  // of the folder). On a failure the temporary stays behind; the next write empties it again.
  const std::filesystem::path tmp = with_suffix(".tmp");
  auto out = platform::File::create_truncate(tmp);
  if (!out) return fail(out.error());
  if (Status st = out->write_all(text); !st) return st;
  // Sync comes before the replacement so that the file's name is not given to content still
  // waiting to be written; a failed write or sync returns with the old file in place. The handle
  // is closed before the move because Windows can refuse to move an open file.
  if (Status st = out->sync(); !st) return st;
  out->close();
  return platform::replace_file(tmp, path);
}

PermissionStoreSnapshot snapshot_of(const PermissionRuleSet& set, RuleSource source) {
  // Works on copies, so the set keeps its own sources: flushing to User turns a Session rule into
  // a User one in the snapshot alone.
  PermissionStoreSnapshot s{set.rules, set.legacy, set.additional_working_dirs, set.path_allow_rules};
  for (auto& r : s.rules) r.source = source;
  return s;
}

}  // namespace tarvo::runtime::permissions
