/*
 * Builds the zip package of a shared conversation and manages the temporary folders used on the
 * way. The build validates the selection and the declared sizes first, then copies or converts
 * each file into a private staging folder, links the staged assets to the public messages, writes
 * two JSON documents and the assets into the archive, and finally hashes the result. Files are
 * streamed in chunks through a common reader, which tests the cancel token between pieces. Sizes
 * and hashes come from the bytes actually written to staging, not from what the candidates
 * declared. Folder guards delete their directories when they go out of scope, so early returns
 * need no cleanup code for them.
 */
#include "sharing/share_package.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "common/sha256.h"
#include "common/unicode.h"
#include "platform/files.h"
#include "platform/private_folder.h"
#include "sharing/image_normalization.h"
#include "sharing/share_file_checks.h"
#include "sharing/share_selection.h"
#include "sharing/share_turns.h"
#include "storage/file_store/conversation_meta.h"
#include "storage/file_store/messages.h"
#include "storage/file_store/stored_message.h"

namespace tarvo::sharing {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr const char* kFileTooLarge = "文件超过单文件上限";
constexpr const char* kTotalTooLarge = "所选文件总大小超过分享上限";
constexpr const char* kNoPath = "候选文件路径不可用";

// A read-only descriptor, closed when it goes.
class ReadFd {
 public:
  // The descriptor is close-on-exec, so a child process that execs does not inherit it.
  static Result<ReadFd> open(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(platform::os_error(path.string(), errno));
    return ReadFd(fd);
  }
  // The source is set to -1 so that only one object closes the descriptor.
  ReadFd(ReadFd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  ReadFd& operator=(ReadFd&&) = delete;
  ~ReadFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Up to `size` bytes; 0 at the end.
  Result<std::size_t> read(char* buffer, std::size_t size) {
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, size);
      if (n >= 0) return static_cast<std::size_t>(n);
      // A read interrupted by a signal is repeated; other errors end the read.
      if (errno != EINTR) return fail(platform::os_error(errno));
    }
  }

 private:
  explicit ReadFd(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Reads `source` in 64 KiB pieces, the token tested before each read and once at the end, handing each
// piece to `take` (which may fail); the total read.
template <class F>
Result<std::uint64_t> read_pieces(const fs::path& source, const CancelToken& cancel, F&& take) {
  auto in = ReadFd::open(source);
  if (!in) return fail(in.error());
  std::vector<char> buffer(kShareCopyChunk);
  std::uint64_t total = 0;
  for (;;) {
    if (auto s = check_share_cancelled(cancel); !s) return fail(s.error());
    auto n = in->read(buffer.data(), buffer.size());
    if (!n) return fail(n.error());
    if (*n == 0) break;
    // `total` is still the count before this piece, which lets `take` test a limit before it
    // accepts the new bytes.
    if (auto s = take(std::string_view(buffer.data(), *n), total); !s) return fail(s.error());
    total += *n;
  }
  // Catches a cancel that arrived during the last read, so a cancelled run does not report a
  // total.
  if (auto s = check_share_cancelled(cancel); !s) return fail(s.error());
  return total;
}

// Returns empty both for a name without an extension and for one that ends in a dot; raw_extension
// keeps these two apart.
std::string lower_extension(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return unicode::ascii_lower(file_name.substr(dot + 1));
}

std::optional<std::string> raw_extension(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return std::string(file_name.substr(dot + 1));
}

// Frees the writer on every return path of the build. Freeing may still finish and flush an open
// archive, so the descriptor it writes to has to outlive this handle.
struct ArchiveHandle {
  archive* a = archive_write_new();
  ~ArchiveHandle() {
    if (a) archive_write_free(a);
  }
};

Error archive_failure(archive* a) {
  // libarchive returns null when it has recorded no message, and a string cannot be built from
  // null.
  const char* s = archive_error_string(a);
  return Error(s ? s : "archive error");
}

// The time whose local broken-down form is `utc`'s UTC form: the zip writer stores local DOS fields, and
// the package's fields carry UTC. Before 1980 (or unrepresentable) the writer's own floor applies.
time_t dos_time_for_utc(std::chrono::system_clock::time_point utc) {
  // On a machine at UTC+8, a package made at 12:00 UTC gets the instant 04:00 UTC, whose local
  // form is 12:00, and 12:00 is what the zip then stores.
  const time_t t = std::chrono::system_clock::to_time_t(utc);
  std::tm tm{};
  if (!::gmtime_r(&t, &tm)) return 0;
  // A negative value lets mktime work out whether daylight saving applies at that local time.
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

Status write_entry_header(archive* a, archive_entry* entry, const std::string& name, std::uint64_t size,
                          time_t mtime) {
  // One entry object serves the whole archive, so it is cleared first to keep fields of the
  // previous entry out of this one.
  archive_entry_clear(entry);
  archive_entry_set_pathname_utf8(entry, name.c_str());
  archive_entry_set_filetype(entry, AE_IFREG);
  // The size is declared before any data, so the caller must already know the exact byte count
  // that will follow.
  archive_entry_set_size(entry, static_cast<la_int64_t>(size));
  archive_entry_set_mtime(entry, mtime, 0);
  // A libarchive warning also differs from ARCHIVE_OK and is treated as a failure.
  if (archive_write_header(a, entry) != ARCHIVE_OK) return fail(Error("write " + name, archive_failure(a)));
  return {};
}

Status write_entry_bytes(archive* a, const std::string& name, std::string_view bytes) {
  // archive_write_data may accept less than it was offered, so the rest is offered again. A count
  // of 0 is a failure too, as the loop would otherwise never advance.
  while (!bytes.empty()) {
    const la_ssize_t n = archive_write_data(a, bytes.data(), bytes.size());
    if (n <= 0) return fail(Error("write " + name, archive_failure(a)));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status write_json_entry(archive* a, archive_entry* entry, const std::string& name, const std::string& text,
                        time_t mtime) {
  if (auto s = write_entry_header(a, entry, name, text.size(), mtime); !s) return s;
  if (auto s = write_entry_bytes(a, name, text); !s) return s;
  if (archive_write_finish_entry(a) != ARCHIVE_OK) return fail(Error("write " + name, archive_failure(a)));
  return {};
}

// Pieces of a staged file into the open entry, the token tested before each read and at the end.
Result<std::uint64_t> copy_into_package(const fs::path& staged, archive* a, const std::string& name,
                                        const CancelToken& cancel) {
  return read_pieces(staged, cancel, [&](std::string_view piece, std::uint64_t) {
    return write_entry_bytes(a, name, piece);
  });
}

// The fallback covers a candidate that is not selectable but carries no reason code.
std::string candidate_reason_text(const ShareFileCandidate& c) {
  return share_unavailable_reason_message(c.unavailable_reason).value_or("不可用");
}

// Stops at the maximum instead of wrapping, so a sum of huge declared sizes still compares as over
// the limit.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

// Everything of the build that the staging folder's lifetime does not cover.
struct StagedAsset {
  // Valid only while the staging folder of build_share_package exists.
  fs::path staged;
  ShareAsset asset;
};

}  // namespace

Result<fs::path> require_candidate_path(const std::optional<fs::path>& path) {
  if (!path) return fail(kNoPath);
  return *path;
}

// Writes a buffer already in memory, as a converted image is, and hashes the same pieces it
// writes, so the digest describes the destination file. A partly written destination stays behind
// on failure; in the package build it goes with the staging folder.
Result<ShareAssetDigest> write_share_asset_bytes(std::span<const std::uint8_t> bytes,
                                                 const fs::path& destination, std::uint64_t limit,
                                                 const CancelToken& cancel) {
  if (bytes.empty() || bytes.size() > limit) return fail(kFileTooLarge);
  auto out = platform::File::create_truncate(destination);
  if (!out) return fail(out.error());
  Sha256 hash;
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (auto s = check_share_cancelled(cancel); !s) return fail(s.error());
    // The last piece is cut to what remains: with 64 KiB chunks, 150,000 bytes go out as 65,536,
    // 65,536 and 18,928.
    const auto piece = bytes.subspan(at, std::min(kShareCopyChunk, bytes.size() - at));
    if (auto s = out->write_all(std::string_view(reinterpret_cast<const char*>(piece.data()), piece.size()));
        !s)
      return fail(s.error());
    hash.update(piece);
    at += piece.size();
  }
  if (auto s = check_share_cancelled(cancel); !s) return fail(s.error());
  return ShareAssetDigest{hash.finish_hex(), bytes.size()};
}

Result<ShareAssetDigest> copy_share_asset_file(const fs::path& source, const fs::path& destination,
                                               std::uint64_t limit, const CancelToken& cancel) {
  // The source is opened once before the destination is created, so an unreadable source neither
  // truncates an existing file nor leaves an empty one. The probe closes at once and read_pieces
  // opens the source again.
  if (auto probe = ReadFd::open(source); !probe) return fail(probe.error());
  auto out = platform::File::create_truncate(destination);
  if (!out) return fail(out.error());
  Sha256 hash;
  auto total = read_pieces(source, cancel, [&](std::string_view piece, std::uint64_t before) -> Status {
    // A file that grows while it is copied stops at the last chunk that fitted.
    if (before > std::numeric_limits<std::uint64_t>::max() - piece.size() || before + piece.size() > limit)
      return fail(kFileTooLarge);
    if (auto s = out->write_all(piece); !s) return s;
    hash.update(piece);
    return {};
  });
  if (!total) return fail(total.error());
  return ShareAssetDigest{hash.finish_hex(), *total};
}

std::string share_asset_extension(const std::optional<std::string>& extension) {
  if (!extension) return {};
  return "." + unicode::ascii_lower(*extension);
}

std::string share_file_extension_suffix(std::string_view file_name) {
  auto ext = raw_extension(file_name);
  // The suffix becomes part of the staging name and the archive path, so an extension that is not
  // valid UTF-8 or has 13 bytes or more is dropped entirely rather than cut. "Report.PDF" gives
  // ".pdf", and "a." gives just ".".
  if (!ext || !unicode::is_valid_utf8(*ext) || ext->size() >= 13) return {};
  return share_asset_extension(ext);
}

// Types that may be shared but are in neither set, such as html, svg and docx, are offered as
// "download".
std::string share_preview_kind(std::string_view file_name) {
  const std::string ext = lower_extension(file_name);
  static const std::set<std::string> kImage{"png", "jpg", "gif", "bmp", "jpeg", "webp"};
  static const std::set<std::string> kText{"md",  "txt", "csv",  "tsv",  "css",     "sql",
                                           "yml", "xml", "json", "yaml", "markdown"};
  if (!unicode::is_valid_utf8(ext)) return "download";
  if (kImage.contains(ext)) return "image";
  if (ext == "pdf") return "pdf";
  if (kText.contains(ext)) return "text";
  return "download";
}

// Three digits are a minimum width: 7 gives asset-007 and 1000 gives asset-1000.
std::string share_asset_id(std::size_t number) { return fmt::format("asset-{:03}", number); }

std::string share_published_at(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto since = when.time_since_epoch();
  // floor rounds towards the past, so the remainder is never negative even before 1970: -0.25 s
  // becomes second -1 plus 750,000,000 ns.
  auto secs = floor<seconds>(since);
  auto nanos = duration_cast<nanoseconds>(since - secs).count();
  const time_t t = static_cast<time_t>(secs.count());
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // Uses the shortest of 3, 6 or 9 digits that loses nothing: 250 ms prints ".250", 1.5 ms prints
  // ".001500", and a whole second prints no fraction.
  if (nanos != 0) {
    if (nanos % 1000000 == 0) {
      out += fmt::format(".{:03}", nanos / 1000000);
    } else if (nanos % 1000 == 0) {
      out += fmt::format(".{:06}", nanos / 1000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
  }
  return out + "+00:00";
}

Result<std::string> share_json_document(const ordered_json& document, std::uint64_t limit) {
  // The replace handler substitutes U+FFFD for invalid UTF-8; the default handler would throw out
  // of the build instead.
  std::string text = document.dump(2, ' ', false, ordered_json::error_handler_t::replace);
  if (text.size() > limit) return fail("分享快照元数据超过 20 MiB 上限");
  return text;
}

Result<ShareAssetDigest> hash_share_file(const fs::path& path, const CancelToken& cancel) {
  Sha256 hash;
  auto total = read_pieces(path, cancel, [&](std::string_view piece, std::uint64_t) -> Status {
    hash.update(piece);
    return {};
  });
  if (!total) return fail(total.error());
  return ShareAssetDigest{hash.finish_hex(), *total};
}

// ordered_json keeps the members in the order written here. The same array goes into both
// snapshot.json and manifest.json, so a change here alters both documents.
ordered_json write_share_assets(const std::vector<ShareAsset>& assets) {
  ordered_json out = ordered_json::array();
  for (const auto& a : assets) {
    out.push_back(ordered_json{{"id", a.id},
                               {"source", a.source},
                               {"fileName", a.file_name},
                               {"fileType", a.file_type},
                               {"sizeBytes", a.size_bytes},
                               {"sha256", a.sha256},
                               {"archivePath", a.archive_path},
                               {"previewKind", a.preview_kind}});
  }
  return out;
}

// Finds the assets of one public message by two routes: the stored message ids recorded with each
// candidate, and the entry ids listed inside the stored content. Ids keep the order in which they
// are first met. `linked` is added to and not reset, so after the last message it holds every
// asset that some message refers to.
ordered_json link_message_assets(const PublicShareMessage& message, const ShareTurn& turn,
                                 const std::map<std::string, std::string>& entry_assets,
                                 const std::map<std::string, std::vector<std::string>>& message_assets,
                                 std::set<std::string>& linked) {
  std::vector<std::string> ids;
  auto add = [&ids](const std::string& id) {
    // The same asset can turn up through both routes or in several stored messages of the turn; a
    // plain search removes repeats without losing the order.
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  };
  for (const auto* stored : turn.messages) {
    if (auto it = message_assets.find(stored->id); it != message_assets.end())
      for (const auto& id : it->second) add(id);
    if (!stored->content.is_object()) continue;
    for (const char* member : {"files", "generatedFiles"}) {
      auto list = stored->content.find(member);
      // Stored content is read leniently: absent lists and malformed elements are skipped, not
      // reported.
      if (list == stored->content.end() || !list->is_array()) continue;
      for (const auto& element : *list) {
        if (!element.is_object()) continue;
        auto id = element.find("id");
        if (id == element.end() || !id->is_string()) continue;
        // An entry that matches no packed asset, for instance a file the user did not choose, is
        // left out without an error.
        if (auto a = entry_assets.find(id->get<std::string>()); a != entry_assets.end()) add(a->second);
      }
    }
  }
  linked.insert(ids.begin(), ids.end());
  // Without an error the member is still written, as null, so every message has the same set of
  // fields.
  ordered_json error = nullptr;
  if (message.error) error = ordered_json{{"kind", message.error->kind}, {"message", message.error->message}};
  return ordered_json{{"id", message.id},
                      {"role", message.role},
                      {"createdAt", message.created_at},
                      {"content", ordered_json(message.content)},
                      {"error", std::move(error)},
                      {"assetIds", ids}};
}

// The order of the steps matters: checks that need no file contents come first, the staging folder
// is made only once the selection is accepted, and the package file is created only when every
// asset is staged. A cancel is noticed between the steps and inside the copy loops.
Result<SharePackageResult> build_share_package(SharePackageInput input) {
  const CancelToken& cancel = input.cancel;
  auto check = [&cancel] { return check_share_cancelled(cancel); };
  // 1-4: the conversation and its stored messages.
  if (auto s = check(); !s) return fail(s.error());
  const fs::path& root = input.storage_root;
  auto meta = storage::file_store::read_conversation_meta(root, input.conversation_id);
  if (!meta) return fail(meta.error());
  if (meta->source.kind == storage::file_store::ConversationKind::Im) return fail("频道对话暂不支持公开分享");
  auto messages = storage::file_store::load_conversation_messages(root, input.conversation_id);
  if (!messages) return fail(messages.error());
  if (auto s = check(); !s) return fail(s.error());
  // 5-6: the chosen file ids.
  const std::set<std::string> chosen(input.candidate_ids.begin(), input.candidate_ids.end());
  // The set drops repeats, so a smaller set than list means that an id was given twice: a, b, a
  // leaves 2 of 3.
  if (chosen.size() < input.candidate_ids.size()) return fail("选择的分享文件包含重复项");
  const std::string too_many = "选择的文件数量超过上限 " + std::to_string(input.max_files);
  if (input.candidate_ids.size() > input.max_files) return fail(too_many);
  // 7-10: the candidates they name, in packing order.
  auto collected = collect_share_content(root, input.conversation_id, input.workspace);
  if (!collected) return fail(collected.error());
  if (auto s = check(); !s) return fail(s.error());
  std::set<std::string> known;
  // The known ids are collected before the candidates are moved out below, since a moved-from
  // candidate may no longer hold its id.
  for (const auto& c : *collected) known.insert(c.candidate_id);
  for (const auto& id : input.candidate_ids)
    if (!known.contains(id)) return fail("分享文件候选已失效：" + id);
  std::vector<ShareFileCandidate> picked;
  for (auto& c : *collected)
    if (chosen.contains(c.candidate_id)) picked.push_back(std::move(c));
  // If two collected candidates carried the same id, both would be picked, so the count is tested
  // again on the result.
  if (picked.size() > input.max_files) return fail(too_many);
  // This order fixes the numbering: the first candidate becomes asset-001, and the archive follows
  // the same sequence.
  order_selected_candidates(picked);
  // 11-12: declared sizes, before any file is read.
  std::uint64_t declared = 0;
  for (const auto& c : picked) {
    if (auto s = check(); !s) return fail(s.error());
    if (!c.selectable) return fail("文件不可分享：" + c.file_name + "（" + candidate_reason_text(c) + "）");
    if (!c.local_path) return fail(kNoPath);
    if (c.size_bytes > input.single_file_limit_bytes)
      return fail(std::string(kFileTooLarge) + "：" + c.file_name);
    // Declared sizes only allow an early refusal. The bytes really staged are counted again in
    // `written`, because a file may have changed since it was listed.
    declared = saturating_add(declared, c.size_bytes);
  }
  if (declared > input.total_limit_bytes) return fail(kTotalTooLarge);
  // 13-14: the chosen turns and their public form.
  auto turns = validate_message_selection(*messages, input.message_ids);
  if (!turns) return fail(turns.error());
  if (auto s = check_share_turn_count(turns->size()); !s) return fail(s.error());
  // The linking loop below pairs projected[i] with turns[i], so the projection has to return one
  // message per turn in the same order.
  auto projected = project_public_turns(*turns, cancel);
  if (!projected) return fail(projected.error());
  // 15: the staging folder beside the package, removed whatever happens.
  std::error_code ec;
  fs::path parent = input.package_path.parent_path();
  // A bare file name has an empty parent path, which stands for the current directory.
  if (parent.empty()) parent = ".";
  fs::create_directories(parent, ec);
  if (ec) return fail(platform::os_error(parent.string(), ec.value()));
  auto staging_path = make_random_dir(parent, "conversation-share-assets-");
  if (!staging_path) return fail(staging_path.error());
  // From here on, each return deletes the folder and everything staged in it.
  const ShareTempDir staging(*staging_path);
  // 16: stage every file.
  std::vector<StagedAsset> staged;
  staged.reserve(picked.size());
  std::map<std::string, std::string> entry_assets;
  std::map<std::string, std::vector<std::string>> message_assets;
  std::uint64_t written = 0;
  for (std::size_t i = 0; i < picked.size(); ++i) {
    const auto& c = picked[i];
    if (auto s = check(); !s) return fail(s.error());
    auto local = require_candidate_path(c.local_path);
    if (!local) return fail(local.error());
    const std::string id = share_asset_id(i + 1);
    std::optional<NormalizedShareImage> converted;
    if (c.plan) {
      // The conversion is run afresh from the file, and its name and format must equal those
      // planned when the candidate was collected. A difference means the file has changed since,
      // and the build stops rather than publish something other than what was chosen.
      auto image = normalize_share_image(*local, c.file_name, input.single_file_limit_bytes, cancel);
      if (!image) return fail(image.error());
      if (image->normalized_file_name != c.plan->normalized_file_name || image->format != c.plan->format)
        return fail("分享文件在安全转换期间发生变化：" + c.file_name);
      converted = std::move(*image);
    }
    const std::string file_name = converted ? converted->normalized_file_name : c.file_name;
    const std::string file_type = converted ? converted->format : c.file_type;
    const std::string ext = share_file_extension_suffix(file_name);
    const fs::path target = staging.path() / (id + ext);
    auto digest =
        converted ? write_share_asset_bytes(converted->bytes, target, input.single_file_limit_bytes, cancel)
                  : copy_share_asset_file(*local, target, input.single_file_limit_bytes, cancel);
    // Frees the converted image before the next file is handled, so at most one is held in memory.
    // file_name and file_type are copies and stay valid.
    converted.reset();
    if (!digest) return fail(digest.error());
    // Tests the staged copy and not the source, because the staged bytes are the ones that get
    // packed and the source may change after copying.
    auto matches = file_content_matches_extension(target, file_name);
    if (!matches) return fail(matches.error());
    if (!*matches) return fail("文件内容与扩展名不一致：" + file_name);
    // Same pattern as in the copy: the first test excludes overflow, the second applies the limit
    // to the running total of real sizes.
    if (written > std::numeric_limits<std::uint64_t>::max() - digest->size ||
        written + digest->size > input.total_limit_bytes)
      return fail(kTotalTooLarge);
    written += digest->size;
    // The archive path is built from the generated id and the suffix, for example
    // "assets/asset-001/content.pdf"; the user's file name appears only in the JSON.
    ShareAsset asset{id,
                     c.source,
                     file_name,
                     file_type,
                     digest->size,
                     digest->sha256,
                     "assets/" + id + "/content" + ext,
                     share_preview_kind(file_name)};
    // link_message_assets looks these keys up by the ids found in stored content, so the entry id
    // is preferred and the candidate id is used only where there is none.
    entry_assets.insert_or_assign(c.entry_id.empty() ? c.candidate_id : c.entry_id, id);
    for (const auto& m : c.message_ids) {
      auto& list = message_assets[m];
      if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
    }
    staged.push_back({target, std::move(asset)});
  }
  // 17-18: the two documents.
  std::set<std::string> linked;
  ordered_json snapshot_messages = ordered_json::array();
  for (std::size_t i = 0; i < projected->size(); ++i) {
    if (auto s = check(); !s) return fail(s.error());
    snapshot_messages.push_back(
        link_message_assets((*projected)[i], (*turns)[i], entry_assets, message_assets, linked));
  }
  std::vector<ShareAsset> assets;
  assets.reserve(staged.size());
  ordered_json unlinked = ordered_json::array();
  for (const auto& s : staged) {
    assets.push_back(s.asset);
    // Files that were chosen but belong to none of the chosen messages are still packed and are
    // listed separately.
    if (!linked.contains(s.asset.id)) unlinked.push_back(s.asset.id);
  }
  // Read once, so publishedAt and the entry times in the zip describe the same moment.
  const auto now = input.now ? input.now() : std::chrono::system_clock::now();
  const ordered_json asset_list = write_share_assets(assets);
  ordered_json snapshot{{"schemaVersion", 1},
                        {"title", trim_share_title(input.title)},
                        {"publishedAt", share_published_at(now)},
                        {"immutable", true},
                        {"messages", std::move(snapshot_messages)},
                        {"assets", asset_list},
                        {"unlinkedAssetIds", std::move(unlinked)}};
  ordered_json manifest{{"schemaVersion", 1}, {"snapshotPath", "snapshot.json"}, {"assets", asset_list}};
  // 19-20: the archive.
  if (auto s = check(); !s) return fail(s.error());
  {
    auto file = platform::File::create_truncate(input.package_path);
    if (!file) return fail(file.error());
    // Declared after `file` and so destroyed before it: on an early return the writer may still
    // flush through a descriptor that is open.
    ArchiveHandle w;
    if (!w.a) return fail("create " + input.package_path.string());
    // With zip64 turned off, sizes and offsets have to fit the 32-bit fields of the classic zip
    // format.
    if (archive_write_set_format_zip(w.a) != ARCHIVE_OK ||
        archive_write_set_options(w.a, "zip:compression=deflate,zip:!zip64") != ARCHIVE_OK)
      return fail(Error("create " + input.package_path.string(), archive_failure(w.a)));
    // The whole archive in one piece per write: the block size only pads tape formats.
    archive_write_set_bytes_in_last_block(w.a, 1);
    if (archive_write_open_fd(w.a, file->native_handle()) != ARCHIVE_OK)
      return fail(Error("create " + input.package_path.string(), archive_failure(w.a)));
    const time_t mtime = dos_time_for_utc(now);
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                        archive_entry_free);
    // The size limit applies to each document separately, to its indented text and not to the
    // compressed entry.
    auto snapshot_text = share_json_document(snapshot);
    if (!snapshot_text) return fail(snapshot_text.error());
    if (auto s = write_json_entry(w.a, entry.get(), "snapshot.json", *snapshot_text, mtime); !s)
      return fail(s.error());
    snapshot_text->clear();
    auto manifest_text = share_json_document(manifest);
    if (!manifest_text) return fail(manifest_text.error());
    if (auto s = write_json_entry(w.a, entry.get(), "manifest.json", *manifest_text, mtime); !s)
      return fail(s.error());
    for (const auto& s : staged) {
      if (auto c = check(); !c) return fail(c.error());
      // The declared size is the digest's count from staging, so it equals the staged file's
      // length as long as nothing alters that file in between.
      if (auto h = write_entry_header(w.a, entry.get(), s.asset.archive_path, s.asset.size_bytes, mtime); !h)
        return fail(h.error());
      auto copied = copy_into_package(s.staged, w.a, s.asset.archive_path, cancel);
      if (!copied) return fail(copied.error());
      if (archive_write_finish_entry(w.a) != ARCHIVE_OK)
        return fail(Error("write " + s.asset.archive_path, archive_failure(w.a)));
    }
    if (auto s = check(); !s) return fail(s.error());
    // Closing writes the zip's central directory, without which the file is not a complete
    // archive, so its result is checked and the descriptor is closed only afterwards.
    if (archive_write_close(w.a) != ARCHIVE_OK)
      return fail(Error("finish " + input.package_path.string(), archive_failure(w.a)));
    file->close();
  }
  // 21-23: the finished file.
  auto digest = hash_share_file(input.package_path, cancel);
  if (!digest) return fail(digest.error());
  // The total limit is applied a second time, now to the archive itself: many small files can fit
  // the limit while zip headers and JSON push the package over it. The oversized package is
  // deleted.
  if (digest->size > input.total_limit_bytes) {
    fs::remove(input.package_path, ec);
    return fail("分享包总大小超过分享上限");
  }
  return SharePackageResult{input.package_path, digest->sha256, digest->size, assets.size(),
                            projected->size()};
}

// Deletes the folder this object owned before taking over the other one. Without the self-test,
// assigning an object to itself would delete its own folder.
ShareTempDir& ShareTempDir::operator=(ShareTempDir&& other) noexcept {
  if (this != &other) {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
    path_ = std::move(other.path_);
    // A moved-from path has an unspecified value, so it is cleared explicitly; otherwise the other
    // destructor might remove the folder that was just handed over.
    other.path_.clear();
  }
  return *this;
}

ShareTempDir::~ShareTempDir() {
  std::error_code ec;
  // An empty path means that nothing is owned. The error code overload is used and its result
  // ignored, because a destructor must not throw.
  if (!path_.empty()) fs::remove_all(path_, ec);
}

Result<fs::path> make_random_dir(const fs::path& parent, std::string_view prefix) {
  return platform::make_private_folder(parent, prefix);
}

// Removes what interrupted runs left behind, as far as it can: an entry that cannot be examined or
// deleted is passed over, and only a failure of the directory walk itself ends the sweep.
void sweep_stale_share_dirs(const fs::path& tmp, fs::file_time_type now) {
  std::error_code ec;
  fs::directory_iterator it(tmp, ec), end;
  if (ec) return;
  for (; it != end; it.increment(ec)) {
    if (ec) return;
    const std::string name = unicode::to_valid_utf8_lossy(it->path().filename().string());
    // The prefix also matches "conversation-share-assets-" folders, so a staging folder left
    // directly in this directory is swept as well.
    if (!name.starts_with("conversation-share-")) continue;
    std::error_code e;
    // symlink_status does not follow links, so a link that points to a directory fails the
    // directory test and is left alone.
    const auto status = it->symlink_status(e);
    if (e || !fs::is_directory(status)) continue;
    const auto written = fs::last_write_time(it->path(), e);
    // A folder is kept until it is a full 24 hours old, which leaves those of a share still in
    // progress alone; one dated in the future is kept too.
    if (e || written > now || now - written < std::chrono::hours(24)) continue;
    fs::remove_all(it->path(), e);
  }
}

// Sweeps old folders, then creates a new one. The returned guard owns it, so the caller has to
// keep the guard for as long as it needs the files inside.
Result<ShareTempDir> prepare_share_temp_dir(const fs::path& data_home) {
  const fs::path tmp = data_home / "tmp";
  std::error_code ec;
  fs::create_directories(tmp, ec);
  if (ec) return fail(platform::os_error(tmp.string(), ec.value()));
  sweep_stale_share_dirs(tmp, fs::file_time_type::clock::now());
  auto made = make_random_dir(tmp, "conversation-share-");
  if (!made) return fail(made.error());
  return ShareTempDir(*made);
}

}  // namespace tarvo::sharing
