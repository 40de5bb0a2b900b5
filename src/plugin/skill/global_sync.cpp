/*
 * Brings the global skills folder, and the copies in the user's own folder, in line with the
 * package list of a server. sync_global_skills fetches the list, loads the recorded state and
 * clears out extras, then runs install_into for each package and target: it asks for a download
 * link, fetches the zip and gives it to place_package. File work goes through run_blocking, and
 * its lambdas refer to locals of the waiting coroutine. A failed install is logged and the run
 * goes on, while a failure of the list, the state or the session key ends it. The state is written
 * last, so an aborted run leaves the old record.
 */
#include "plugin/skill/global_sync.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <fstream>
#include <memory>
#include <set>
#include <system_error>
#include <utility>

#include "common/async/run_blocking.h"
#include "common/async/task.h"
#include "common/json.h"
#include "common/json_record.h"
#include "common/unicode.h"
#include "logging/logging.h"
#include "net/http_client.h"
#include "net/http_client_async.h"
#include "plugin/skill/frontmatter.h"
#include "plugin/skill/global_zip.h"
#include "plugin/skill/skill_folder_locator.h"
#include "plugin/skill/identity.h"
#include "plugin/skill/skill_stage.h"

namespace tarvo::plugin::skill {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kTarget = "app_lib::plugin::skill::global_sync";
// For the list and link calls, which return small JSON; the zip download has the longer limit
// below.
constexpr auto kCallTimeout = std::chrono::seconds(15);
constexpr auto kArtifactTimeout = std::chrono::seconds(120);

// One row of the server's list. `id` identifies the package in the download address, while
// `plugin_id` names the skill's folder and its key in the state, so several rows may share a
// plugin_id until dedupe has run.
struct SkillPackageItem {
  std::uint64_t id = 0;
  std::string plugin_id;
  std::string name;
  std::string version;
  std::string package_url;
  std::int64_t package_size = 0;
  std::string scope;
  std::optional<std::string> category;
  std::optional<json> display_i18n;

  static auto json_record() {
    using tarvo::field;
    using S = SkillPackageItem;
    return tarvo::record("SkillPackageItem", field("id", &S::id), field("plugin_id", &S::plugin_id),
                         field("name", &S::name), field("version", &S::version),
                         field("package_url", &S::package_url), field("package_size", &S::package_size).or_default(),
                         field("scope", &S::scope).or_default(), field("category", &S::category),
                         field("display_i18n", &S::display_i18n))
        .accept_array();
  }
};

struct SkillListResponse {
  std::vector<SkillPackageItem> data;
  std::int64_t total = 0;
  static auto json_record() {
    using tarvo::field;
    return tarvo::record("SkillListResponse", field("data", &SkillListResponse::data),
                         field("total", &SkillListResponse::total).or_default())
        .accept_array();
  }
};

// The answer to a download request: where the zip is, and optional display data that takes
// precedence over the same fields of the list row.
struct DownloadResponseData {
  std::string url;
  std::optional<std::string> category;
  std::optional<json> display_i18n;
  static auto json_record() {
    using tarvo::field;
    using S = DownloadResponseData;
    return tarvo::record("DownloadResponseData", field("url", &S::url), field("category", &S::category),
                         field("display_i18n", &S::display_i18n))
        .accept_array();
  }
};

struct DownloadResponseEnvelope {
  DownloadResponseData data;
  static auto json_record() {
    using tarvo::field;
    return tarvo::record("DownloadResponseEnvelope", field("data", &DownloadResponseEnvelope::data)).accept_array();
  }
};

// Keeps the message text only; callers add the path and the action as context.
Error fs_error(const std::error_code& ec) { return Error(ec.message()); }

// Paths are appended as base + "/v1/...", so a base ending in "//" would otherwise give three
// slashes in a row.
std::string trimmed_base(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// For the log: two ids give ["a", "b"], none gives []. Nothing inside an id is escaped.
std::string quoted_list(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ", ";
    out += "\"" + ids[i] + "\"";
  }
  return out + "]";
}

std::string state_entries(const std::map<std::string, std::string>& installed) {
  std::string out = "{";
  bool first = true;
  for (const auto& [id, version] : installed) {
    if (!first) out += ", ";
    first = false;
    out += "\"" + id + "\": \"" + version + "\"";
  }
  return out + "}";
}

// A category that is blank after trimming counts as none.
std::optional<std::string> usable_category(const std::optional<std::string>& category) {
  if (!category) return std::nullopt;
  std::string trimmed(unicode::trim(*category));
  if (trimmed.empty()) return std::nullopt;
  // The value goes back as received; trimming only decides whether it is blank, so " docs " keeps
  // its spaces.
  return *category;
}

// Looks at the entry itself and not at what a link points to, so a dangling link still counts as
// present and gets removed. A status that cannot be read counts as absent.
bool exists_no_follow(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// The state as recorded; a missing file or a "globalSkills" of the wrong shape reads as empty.
Result<GlobalSkillsState> load_state(const fs::path& path) {
  if (!exists_no_follow(path)) return GlobalSkillsState{};
  auto text = read_file_bytes(path);
  if (!text) return fail(text.error().context("read state json '" + path.string() + "'"));
  auto parsed = parse_json(*text);
  // Text that is not JSON ends the run, so the file stays as it is. Valid JSON of an unexpected
  // shape is treated as a first run instead, and a new state is recorded at the end.
  if (!parsed) return fail(parsed.error().context("parse global state json"));
  if (!parsed->is_object()) return GlobalSkillsState{};
  auto member = parsed->find("globalSkills");
  if (member == parsed->end()) return GlobalSkillsState{};
  auto state = tarvo::decode<GlobalSkillsState>(*member);
  if (!state) return GlobalSkillsState{};
  return std::move(*state);
}

// Recorded extras and earlier marketplace installs leave the global folder.
Result<std::set<std::string>> remove_extras(const fs::path& global_dir, std::map<std::string, std::string>& installed) {
  // Collects the ids from both passes for the run's list of changes. The first pass goes by the
  // state, the second by what lies in the folder.
  std::set<std::string> removed;
  for (auto it = installed.begin(); it != installed.end();) {
    if (is_required_global_skill(it->first)) {
      ++it;
      continue;
    }
    const fs::path folder = global_dir / it->first;
    if (exists_no_follow(folder)) {
      std::error_code ec;
      fs::remove_all(folder, ec);
      // Returning here abandons the whole run before the state is written, so the entry is still
      // on record and the next run tries again.
      if (ec) return fail(fs_error(ec).context("remove non-required global skill '" + folder.string() + "'"));
    }
    // Counted as removed even if the folder was already gone, because the record of it goes away
    // too.
    removed.insert(it->first);
    // erase returns the next element; advancing an erased iterator would be undefined.
    it = installed.erase(it);
  }
  std::error_code ec;
  // No global folder yet is a normal first run, not an error.
  if (!fs::is_directory(global_dir, ec)) return removed;
  fs::directory_iterator it(global_dir, ec);
  if (ec) return fail(fs_error(ec).context("read global skills dir '" + global_dir.string() + "'"));
  // Folders are collected first and deleted afterwards, since removing entries while the directory
  // is being iterated may or may not affect the iteration.
  std::vector<fs::path> legacy;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code kind;
    const auto status = it->symlink_status(kind);
    if (kind) return fail(fs_error(kind));
    // The status does not follow links, so a link to a directory is skipped along with plain
    // files.
    if (!fs::is_directory(status)) continue;
    const std::string name = it->path().filename().string();
    if (!unicode::is_valid_utf8(name) || !is_valid_skill_id(name) || is_required_global_skill(name)) continue;
    // place_package writes .scope into what it installs. A folder without that file is not
    // recognised as a marketplace install and stays.
    if (!fs::is_regular_file(fs::symlink_status(it->path() / ".scope", kind))) continue;
    legacy.push_back(it->path());
  }
  // When increment fails the iterator becomes the end iterator and the loop just stops, so the
  // error can only be noticed here.
  if (ec) return fail(fs_error(ec));
  for (const fs::path& folder : legacy) {
    fs::remove_all(folder, ec);
    if (ec) return fail(fs_error(ec).context("remove legacy marketplace global skill '" + folder.string() + "'"));
    removed.insert(folder.filename().string());
  }
  return removed;
}

// User copies have no entry in the global state, so their version comes from the front matter. No
// value means unreadable, unparsable or without a version; the sync then treats the copy as out of
// date.
std::optional<std::string> user_copy_version(const fs::path& folder) {
  auto text = read_utf8_file(folder / "SKILL.md");
  if (!text) return std::nullopt;
  auto parsed = parse_skill_frontmatter(*text);
  if (!parsed) return std::nullopt;
  return parsed->frontmatter.version;
}

// One place a package may go to. `root` is the parent folder; the skill itself lands in root /
// plugin_id.
struct Target {
  fs::path root;
  // Only installs into the global folder are written to the state.
  bool global = false;
  // Decides whether a success is reported as updated or as newly installed.
  bool had_copy = false;
  // The version believed to be in place; when it equals the listed one, the target is skipped.
  std::optional<std::string> recorded;
};

Status write_small_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return fail(std::error_code(errno, std::generic_category()).message());
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closed explicitly because buffered bytes may reach the disk only now; a full disk would show
  // up in the check after this, not after write.
  out.close();
  if (!out) return fail("write failed");
  return {};
}

// All that place_package needs, gathered in one object so that the blocking step takes a single
// argument.
struct Unpack {
  // Borrowed from install_into's parameter, which lives in the coroutine frame until the blocking
  // step has been awaited.
  const SkillPackageItem* item;
  fs::path artifact;
  fs::path prepared;
  fs::path root;
  std::string body;
  std::optional<std::string> category;
  std::optional<json> display;
};

// The artifact on disk, unpacked, staged into the target, marked.
Status place_package(const Unpack& u) {
  const std::string& P = u.item->plugin_id;
  const std::string& V = u.item->version;
  std::error_code ec;
  const fs::path parent = u.artifact.parent_path();
  fs::create_directories(parent, ec);
  if (ec) return fail(fs_error(ec).context("create artifact parent '" + parent.string() + "'"));
  fs::path temp = u.artifact;
  // "a-1.0.zip" becomes "a-1.0.zip.tmp" in the same folder. The rename then replaces the old
  // artifact in one step, so the final name does not show a half-written zip.
  temp.replace_extension("zip.tmp");
  if (auto st = write_small_file(temp, u.body); !st)
    return fail(st.error().context("write artifact temp '" + temp.string() + "'"));
  fs::rename(temp, u.artifact, ec);
  if (ec) return fail(fs_error(ec).context("replace artifact '" + u.artifact.string() + "'"));
  if (auto st = extract_global_skills_zip(u.artifact, u.prepared); !st) return st;
  fs::path skill_dir = u.prepared;
  // A package may have SKILL.md at its top or further down. The search result has two levels: an
  // error of the search itself, and an empty value when nothing was found.
  if (!fs::exists(u.prepared / "SKILL.md", ec)) {
    auto found = locate_skill_md(u.prepared);
    if (!found) return fail(found.error());
    if (!*found) return fail("skill package '" + P + "' v" + V + " missing SKILL.md after extraction");
    skill_dir = **found;
  }
  // Markers are written into the installed folder, so staging has to come first. Up to here an
  // error fails the install; afterwards the skill is in place and problems are only logged.
  if (auto st = stage_skill_directory(skill_dir, u.root, P); !st) return st;
  const fs::path installed = u.root / P;
  // Any scope other than "public", a missing one included, is marked as "tenant".
  const std::string marker = u.item->scope == "public" ? "public" : "tenant";
  if (auto st = write_small_file(installed / ".scope", marker); !st)
    TLOG_WARN(kTarget, "[skill-sync] write .scope marker for '{}' failed: {}", P, st.error().full_text());
  if (u.category || u.display) {
    // The ordered type keeps category ahead of displayI18n in the file.
    nlohmann::ordered_json meta = nlohmann::ordered_json::object();
    if (u.category) meta["category"] = *u.category;
    if (u.display) meta["displayI18n"] = *u.display;
    std::string text;
    try {
      // dump throws on strings that are not valid UTF-8, which server data could contain.
      text = meta.dump();
    } catch (const std::exception& e) {
      TLOG_WARN(kTarget, "[skill-sync] encode .zuvon-meta.json for '{}' failed: {}", P, e.what());
      // Success without the sidecar: the skill itself is already installed.
      return {};
    }
    if (auto st = write_small_file(installed / ".zuvon-meta.json", text); !st)
      TLOG_WARN(kTarget, "[skill-sync] write .zuvon-meta.json for '{}' failed: {}", P, st.error().full_text());
  }
  return {};
}

// What all installs of one run share. It is held through a shared pointer to const, so each
// install coroutine keeps it alive and none can change it.
struct RunContext {
  fs::path downloads_dir;
  fs::path prepared_dir;
  std::string base;
  net::HttpClient client;
};

// One package into one target, under the key had for it.
async::Task<Status> install_into(std::shared_ptr<const RunContext> run, SkillPackageItem item, fs::path root,
                                 std::string session_key) {
  // The id becomes a folder name under the prepared directory and under the target root, so it is
  // checked before any request is sent or path is built here.
  if (!is_valid_skill_id(item.plugin_id)) co_return fail("invalid skill id from server: " + item.plugin_id);
  const std::string link_url = run->base + "/v1/skill-packages/" + std::to_string(item.id) + "/download";
  auto link_request = net::HttpRequest::post(link_url);
  link_request.bearer(session_key);
  link_request.with_timeout(kCallTimeout);
  auto link = co_await net::async_send(run->client, std::move(link_request));
  if (!link) co_return fail(Error(link.error()).context("fetch download url '" + link_url + "'"));
  if (!link->is_success())
    co_return fail(Error("HTTP " + link->status_text()).context("download url status '" + link_url + "'"));
  auto envelope = tarvo::from_json_text<DownloadResponseEnvelope>(link->body);
  if (!envelope) co_return fail(envelope.error().context("parse download url body '" + link_url + "'"));
  const DownloadResponseData& data = envelope->data;
  // An answer can decode correctly and still carry no link; stopping here gives a clearer error
  // than a failed request would.
  if (data.url.empty()) co_return fail("server returned empty download url for skill " + std::to_string(item.id));

  Unpack unpack{&item, {}, {}, std::move(root), {}, {}, {}};
  // The download answer is asked first and the list row second. A blank category counts as
  // missing, so it does not hide a usable one in the row.
  unpack.category = usable_category(data.category);
  if (!unpack.category) unpack.category = usable_category(item.category);
  unpack.display = data.display_i18n ? data.display_i18n : item.display_i18n;
  // Id and version are cleaned separately and joined: "foo" with "1.2/b" gives "foo-1.2_b.zip".
  unpack.artifact = run->downloads_dir /
                    (sanitize_artifact_name_part(item.plugin_id) + "-" + sanitize_artifact_name_part(item.version) + ".zip");
  unpack.prepared = run->prepared_dir / item.plugin_id;

  net::HttpClientOptions options;
  options.proxy = net::ProxyConfig::none();
  auto artifact_client = net::HttpClient::build(options);
  if (!artifact_client) co_return fail(Error(artifact_client.error()).context("build skill artifact http client"));
  // This request carries no session key; the link alone has to grant access.
  auto get = net::HttpRequest::get(data.url);
  get.with_timeout(kArtifactTimeout);
  auto artifact = co_await net::async_send(*artifact_client, std::move(get));
  if (!artifact) co_return fail(Error(artifact.error()).context("download artifact '" + data.url + "'"));
  if (!artifact->is_success())
    co_return fail(Error("HTTP " + artifact->status_text()).context("download artifact status '" + data.url + "'"));
  unpack.body = std::move(artifact->body);

  // The lambda holds a reference to `unpack` in this frame, so the blocking step must be awaited
  // here and not handed on.
  auto place = [&unpack] { return place_package(unpack); };
  co_return co_await async::run_blocking(std::move(place));
}

// One package per plugin id; tenant first, then the greater version, then the greater id.
std::vector<SkillPackageItem> dedupe(const std::vector<SkillPackageItem>& list) {
  // Keyed by plugin id, so each further row for an id is measured against the best one seen so
  // far.
  std::map<std::string, SkillPackageItem> kept;
  for (const auto& item : list) {
    auto it = kept.find(item.plugin_id);
    if (it == kept.end()) {
      kept.emplace(item.plugin_id, item);
      continue;
    }
    const SkillPackageItem& old = it->second;
    const bool new_tenant = item.scope == "tenant", old_tenant = old.scope == "tenant";
    bool wins = false;
    if (new_tenant != old_tenant) {
      // Scopes differ, so exactly one of them is tenant, and it wins whatever the versions are:
      // tenant 1.0 beats public 2.0.
      wins = new_tenant;
    } else {
      const auto order = compare_skill_versions(item.version, old.version);
      // Equal versions are settled by the package id, which makes the choice independent of the
      // order in the list unless the ids are equal too.
      if (order != std::strong_ordering::equal) wins = order == std::strong_ordering::greater;
      else wins = item.id > old.id;
    }
    if (wins) it->second = item;
  }
  std::vector<SkillPackageItem> out;
  out.reserve(kept.size());
  for (auto& [_, item] : kept) out.push_back(std::move(item));
  // The map yields plugin id order, but installs run in package id order. A stable sort keeps rows
  // with the same package id in plugin id order.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return out;
}

void sort_unique(std::vector<std::string>& ids, bool unique) {
  std::sort(ids.begin(), ids.end());
  // std::unique only drops equal neighbours, which is why the sort comes first.
  if (unique) ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

std::optional<std::int64_t> version_number(std::string_view part) {
  // from_chars does not accept a leading plus, so one is removed: "+5" is 5, while "++5" is not a
  // number.
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  // The whole part must be digits: "3rc" is refused although it starts with a number. So is a
  // value too large for 64 bits; both are then compared as text.
  if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
  return value;
}

std::vector<std::string_view> version_parts(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Runs one step past the end so that the last part is pushed too. "1.2-rc" gives 1, 2, rc;
  // "1..2" has an empty part in the middle, and there is at least one part for any input.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '.' || text[i] == '_' || text[i] == '-') {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

}  // namespace

// Orders versions part by part, numerically where both parts are numbers. "1.10" is above "1.9"
// because 10 > 9, where plain text order would say the opposite.
std::strong_ordering compare_skill_versions(std::string_view a, std::string_view b) {
  a = unicode::trim(a);
  b = unicode::trim(b);
  if (a == b) return std::strong_ordering::equal;
  // A missing version ranks below any other, so a package that states one wins.
  if (a.empty()) return std::strong_ordering::less;
  if (b.empty()) return std::strong_ordering::greater;
  const auto pa = version_parts(a), pb = version_parts(b);
  const std::size_t n = std::max(pa.size(), pb.size());
  for (std::size_t i = 0; i < n; ++i) {
    // The shorter version is padded with "0" parts, which makes "1.2" equal to "1.2.0" and less
    // than "1.2.1".
    const std::string_view x = i < pa.size() ? pa[i] : std::string_view("0");
    const std::string_view y = i < pb.size() ? pb[i] : std::string_view("0");
    const auto nx = version_number(x), ny = version_number(y);
    // Equal numbers are not decided here: "1" and "01" go on to the text comparison, where "01" is
    // the smaller.
    if (nx && ny && *nx != *ny) return *nx <=> *ny;
    if (x == y) continue;
    const int c = x.compare(y);
    return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  return std::strong_ordering::equal;
}

// Makes a string usable as part of a file name: ASCII letters, digits, '-', '.' and '_' stay and
// the rest becomes '_'. Different inputs can give the same result, such as "a/b" and "a:b".
std::string sanitize_artifact_name_part(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_') {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    out.push_back('_');
    // One "_" for a whole UTF-8 character: skip its continuation bytes.
    ++i;
    // Bytes from 0xC0 up start a multi-byte character: "é" is C3 A9 and gives one "_". A stray
    // continuation byte has no lead byte and gets a "_" of its own.
    if (c >= 0xC0)
      while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return out;
}

bool skill_dir_has_skill_md(const fs::path& folder, const std::string& name) {
  std::error_code ec;
  // SKILL.md itself must be a regular file; a link in its place does not count as an installed
  // copy.
  return fs::is_regular_file(fs::symlink_status(folder / name / "SKILL.md", ec));
}

async::Task<Result<SkillSyncResult>> sync_global_skills(SkillSyncConfig config, std::string base_url,
                                                        SessionKeyFetch session_key) {
  // A client of the run's own, without a proxy.
  net::HttpClientOptions options;
  // The same setting is used again for the artifact client in install_into.
  options.proxy = net::ProxyConfig::none();
  auto client = net::HttpClient::build(options);
  if (!client) co_return fail(Error(client.error()).context("build skill sync http client"));
  TLOG_INFO(kTarget, "[skill-sync] start sync from {}", base_url);
  const std::string base = trimmed_base(base_url);

  // The server's list of packages.
  const std::string list_url = base + "/v1/skill-packages?page=1&size=100";
  // Without a session key the run ends before any request is sent and before anything on disk is
  // touched.
  auto list_key = co_await session_key();
  if (!list_key) co_return fail(list_key.error());
  auto list_request = net::HttpRequest::get(list_url);
  list_request.bearer(*list_key);
  list_request.with_timeout(kCallTimeout);
  auto listed = co_await net::async_send(*client, std::move(list_request));
  if (!listed) co_return fail(Error(listed.error()).context("fetch skill list '" + list_url + "'"));
  if (!listed->is_success())
    co_return fail(Error("HTTP " + listed->status_text()).context("skill list status '" + list_url + "'"));
  auto list = tarvo::from_json_text<SkillListResponse>(listed->body);
  if (!list) co_return fail(list.error().context("parse skill list body '" + list_url + "'"));
  const std::vector<SkillPackageItem>& packages = list->data;

  // What the server offers, in the log.
  std::size_t tenant = 0;
  std::string listing;
  for (const auto& p : packages) {
    // For the log only: whatever is not "tenant" is counted as public, a missing scope included.
    if (p.scope == "tenant") ++tenant;
    if (!listing.empty()) listing += ", ";
    listing += p.plugin_id + "@" + p.version + "(" + p.scope + ")";
  }
  TLOG_INFO(kTarget, "[skill-sync] fetched {} skills from server ({} tenant + {} public): [{}]", packages.size(),
            tenant, packages.size() - tenant, listing);

  // The local state, its extras gone from the global folder: file work, off the I/O thread.
  struct Prepared {
    GlobalSkillsState state;
    std::set<std::string> removed;
  };
  // One blocking step does both, because removing extras also edits the loaded state that is
  // logged just before.
  auto prepare = [&config]() -> Result<Prepared> {
    auto state = load_state(config.state_path);
    if (!state) return fail(state.error());
    TLOG_INFO(kTarget, "[skill-sync] local state has {} installed skills: {}", state->installed.size(),
              state_entries(state->installed));
    auto removed = remove_extras(config.global_skills_dir, state->installed);
    if (!removed) return fail(removed.error());
    return Prepared{std::move(*state), std::move(*removed)};
  };
  auto prepared = co_await async::run_blocking(std::move(prepare));
  if (!prepared) co_return fail(prepared.error());
  // A fixed snapshot taken after the extras are gone; targets and uninstalls are decided from it.
  // Changes go into `working`, which becomes the new state, so no step sees the half-updated
  // result of another.
  const std::map<std::string, std::string> installed = prepared->state.installed;
  std::map<std::string, std::string> working = installed;
  SkillSyncResult result;
  // Extras already deleted count as changes even if nothing is installed later.
  result.changed.assign(prepared->removed.begin(), prepared->removed.end());
  std::set<std::string> listed_ids;
  for (const auto& p : packages) listed_ids.insert(p.plugin_id);

  // One package per plugin id.
  const std::vector<SkillPackageItem> kept = dedupe(packages);
  if (kept.size() != packages.size())
    TLOG_INFO(kTarget, "[skill-sync] deduped server skill list from {} to {} plugin ids", packages.size(), kept.size());

  // The download and staging folders.
  auto make_dirs = [&config]() -> Status {
    std::error_code ec;
    fs::create_directories(config.downloads_dir, ec);
    if (ec) return fail(fs_error(ec).context("create downloads dir '" + config.downloads_dir.string() + "'"));
    fs::create_directories(config.prepared_dir, ec);
    if (ec) return fail(fs_error(ec).context("create prepared dir '" + config.prepared_dir.string() + "'"));
    return {};
  };
  auto dirs = co_await async::run_blocking(std::move(make_dirs));
  if (!dirs) co_return fail(dirs.error());

  // Each package into every place that holds it or must: the global folder for a required or recorded
  // skill, the user's folder where a copy lives; a place already at the version is left alone.
  const auto run = std::make_shared<const RunContext>(
      RunContext{config.downloads_dir, config.prepared_dir, base, *client});
  for (const SkillPackageItem& item : kept) {
    const std::string& P = item.plugin_id;
    const std::string& V = item.version;
    // Run afresh for each package on a blocking thread, since it looks at the disk. It refers to P
    // in the loop variable and is awaited within the same iteration.
    auto find_targets = [&config, &installed, &P]() {
      std::vector<Target> targets;
      const auto recorded = installed.find(P);
      // A required skill gets a target even when it is not there yet; this is how it is installed
      // the first time.
      if (is_required_global_skill(P) || recorded != installed.end()) {
        Target t;
        t.root = config.global_skills_dir;
        t.global = true;
        if (recorded != installed.end()) t.recorded = recorded->second;
        // Either sign is enough: a SKILL.md on disk or an entry in the state.
        t.had_copy = skill_dir_has_skill_md(config.global_skills_dir, P) || recorded != installed.end();
        targets.push_back(std::move(t));
      }
      // The user's folder is only ever updated, never filled: without an existing copy there is no
      // target. The folder itself is optional in the configuration.
      if (config.user_skills_dir && skill_dir_has_skill_md(*config.user_skills_dir, P)) {
        Target t;
        t.root = *config.user_skills_dir;
        t.had_copy = true;
        t.recorded = user_copy_version(*config.user_skills_dir / P);
        targets.push_back(std::move(t));
      }
      return targets;
    };
    auto found = co_await async::run_blocking(std::move(find_targets));
    if (!found) co_return fail(found.error());
    const std::vector<Target> targets = std::move(*found);
    // Neither required, recorded nor held by the user, so a package merely offered by the server
    // is not pulled in.
    if (targets.empty()) {
      result.skipped.push_back(P);
      TLOG_INFO(kTarget, "[skill-sync] skip '{}' v{} (marketplace package not installed locally)", P, V);
      continue;
    }
    // Taken over all targets, so a skill present in one place and new in the other is reported as
    // updated.
    const bool any_copy = std::any_of(targets.begin(), targets.end(), [](const Target& t) { return t.had_copy; });
    bool any_installed = false;
    for (const Target& target : targets) {
      // Tests equality, not order, so the server can also take a version back: with 2.0 in place
      // and 1.9 listed, 1.9 is installed. An unknown version never matches.
      if (target.recorded && *target.recorded == V) continue;
      const std::string root = target.root.string();
      TLOG_INFO(kTarget, "[skill-sync] installing '{}' v{} into '{}' ...", P, V, root);
      fs::path root_path = target.root;
      // Asked before every package: once the run's account is gone, nothing more goes out or lands.
      auto key = co_await session_key();
      // This ends the run without saving the state. Packages placed so far stay on disk, but the
      // old versions remain on record, so a later run installs them again.
      if (!key) co_return fail(key.error());
      auto done = co_await install_into(run, item, std::move(root_path), std::move(*key));
      if (!done) {
        TLOG_WARN(kTarget, "[skill-sync] install '{}' v{} into '{}' failed: {}", P, V, root, done.error().full_text());
        // Goes on with the next target. `working` keeps the old version, so the next run finds the
        // difference and tries again.
        continue;
      }
      any_installed = true;
      // A user copy is left out of the state; its version is read from its own SKILL.md.
      if (target.global) working[P] = V;
      TLOG_INFO(kTarget, "[skill-sync] installed/updated '{}' v{} in '{}'", P, V, root);
    }
    if (any_installed) {
      (any_copy ? result.updated : result.installed).push_back(P);
      // Added once per package, even if both places were written.
      result.changed.push_back(P);
    } else {
      result.skipped.push_back(P);
      TLOG_INFO(kTarget, "[skill-sync] skip '{}' v{} (already installed or update failed)", P, V);
    }
  }

  // Recorded global skills the server no longer lists are uninstalled.
  auto uninstall = [&config, &installed, &listed_ids, &working, &result] {
    for (const auto& [id, _] : installed) {
      if (listed_ids.contains(id)) continue;
      const fs::path folder = config.global_skills_dir / id;
      if (exists_no_follow(folder)) {
        std::error_code ec;
        fs::remove_all(folder, ec);
        if (ec) {
          TLOG_WARN(kTarget, "[skill-sync] uninstall '{}' failed: {}", id, ec.message());
          // The entry stays in `working` and so in the saved state, which lets a later run try the
          // removal again.
          continue;
        }
        TLOG_INFO(kTarget, "[skill-sync] uninstalled '{}'", id);
      }
      working.erase(id);
      result.changed.push_back(id);
    }
    return true;
  };
  auto uninstalled = co_await async::run_blocking(std::move(uninstall));
  if (!uninstalled) co_return fail(uninstalled.error());

  // The new state, stamped with the time of the run.
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives a negative count, which the unsigned cast would turn into a huge
  // number; it is stored as 0 instead.
  GlobalSkillsState saved{working, static_cast<std::uint64_t>(seconds < 0 ? 0 : seconds)};
  auto save = [&config, &saved]() -> Status {
    std::error_code ec;
    const fs::path parent = config.state_path.parent_path();
    fs::create_directories(parent, ec);
    if (ec) return fail(fs_error(ec).context("create global skills state dir '" + parent.string() + "'"));
    // The writer is supplied by the caller through the configuration; without one the run fails
    // here, after the installs have been done.
    if (!config.write_state) return fail("write global skills state: no state writer");
    return config.write_state(config.state_path, json(tarvo::encode(saved)));
  };
  auto written = co_await async::run_blocking(std::move(save));
  if (!written) co_return fail(written.error());

  // The lists sorted, and the run's summary in the log.
  sort_unique(result.installed, false);
  // Each kept package goes into exactly one of installed, updated and skipped, so these lists need
  // no duplicate removal.
  sort_unique(result.updated, false);
  sort_unique(result.skipped, false);
  // An id can be in here twice: an extra deleted from the global folder may also have been updated
  // in the user's folder during the same run.
  sort_unique(result.changed, true);
  TLOG_INFO(kTarget, "[skill-sync] done: installed={}, updated={}, skipped={}, changed={}", quoted_list(result.installed),
            quoted_list(result.updated), quoted_list(result.skipped), quoted_list(result.changed));
  co_return result;
}

}  // namespace tarvo::plugin::skill
