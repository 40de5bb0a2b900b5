/*
 * Builds a conversation archive in three stages: read, stage, zip. The conversation's meta and
 * messages are loaded first, then each part is written under a staging folder named by a fresh
 * UUID, with the manifest last because it describes the others. The staged tree is then walked
 * into a temporary zip, which a rename publishes. Staging or zip errors end the export at once,
 * while a log excerpt that fails is only recorded in its manifest entry. A scope guard clears the
 * staging folder, and the temporary zip, which lies outside it, is dropped separately when zipping
 * or renaming fails.
 */
#include "exporting/conversation_export.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <memory>
#include <system_error>

#include "common/local_zone.h"
#include "common/uuid.h"
#include "logging/logging.h"
#include "exporting/export_files.h"
#include "exporting/export_log_excerpt.h"
#include "logging/log_account.h"
#include "exporting/export_manifest.h"
#include "exporting/export_pages.h"
#include "exporting/export_telemetry.h"
#include "storage/file_store/conversation_meta.h"
#include "storage/file_store/file_store.h"
#include "storage/file_store/messages.h"
#include "storage/file_store/stored_message.h"

namespace tarvo::exporting {

namespace fs = std::filesystem;
namespace fss = storage::file_store;

namespace {

// Shown on the conversation page when no workspace is bound; the manifest leaves its workspace
// fields unset in that case instead of carrying this text.
constexpr std::string_view kNoWorkspaceText = "未绑定工作区";

// libarchive gives a null text when no error is recorded, and a std::string must not be built from
// null, hence the fixed fallback.
std::string archive_error(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "zip writer error";
}

// "%Y%m%d-%H%M%S" of the local wall clock.
std::string local_file_stamp() {
  const auto now = std::chrono::system_clock::now();
  // The zone's offset is added before the conversion, so reading the result as UTC with gmtime_r
  // gives local fields: at offset +08:00, 00:05:00 UTC is written as 080500.
  const std::time_t wall = std::chrono::system_clock::to_time_t(now + local_utc_offset(now));
  std::tm parts{};
  gmtime_r(&wall, &parts);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &parts);
  return std::string(buf, n);
}

// Every line gets its own newline, the last one too. An empty list gives an empty string, so the
// file is still staged, with no content.
std::string join_jsonl_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out.append(line).push_back('\n');
  return out;
}

// The text promises that the running logs cover the last 24 hours, which is kLogExcerptWindow
// (86400 seconds); change the two together.
std::string readme_text(const std::string& title) {
  return "Tarvel对话导出\n\n会话：" + title +
         "\n\n打开 conversation.html 可以查看对话过程。\n"
         "raw/ 目录包含排查问题所需的原始材料，其中运行日志仅保留最近 24 "
         "小时。此文件不会自动上传，只有你主动发送后他人才可看到。\n";
}

struct ArchiveCloser {
  void operator()(archive* a) const { archive_write_free(a); }
};

// One staged file as one entry, its bytes streamed from the file.
Status add_file_to_zip(archive* a, const fs::path& file, const std::string& name) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec) return fail(file.string() + ": " + ec.message());
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail("open " + file.string() + ": " + std::generic_category().message(errno));
  std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                      archive_entry_free);
  archive_entry_set_pathname_utf8(entry.get(), name.c_str());
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_perm(entry.get(), 0644);
  // The header goes out before the data and carries the size measured above, so a staged file must
  // be completely written before zipping starts.
  archive_entry_set_size(entry.get(), static_cast<la_int64_t>(size));
  // Entries are stamped with the time of zipping, not with the staged file's own modification
  // time.
  archive_entry_set_mtime(entry.get(), std::time(nullptr), 0);
  if (archive_write_header(a, entry.get()) != ARCHIVE_OK) return fail(name + ": " + archive_error(a));
  std::array<char, 8192> buffer{};
  // A short last read sets the stream's fail state but still leaves bytes in gcount, so they are
  // written before the loop tests the stream again. A file of 10000 bytes goes out as 8192 and
  // then 1808; one of exactly 8192 takes a second read that yields 0 and writes nothing.
  while (in) {
    in.read(buffer.data(), buffer.size());
    const std::streamsize got = in.gcount();
    if (got > 0 && archive_write_data(a, buffer.data(), static_cast<std::size_t>(got)) < 0)
      return fail(name + ": " + archive_error(a));
  }
  // Reaching the end also stops the loop, so only bad(), a real read error, counts as a failure
  // here.
  if (in.bad()) return fail("read " + file.string());
  return {};
}

Status zip_staging_folder(const fs::path& staging, const fs::path& temp_zip) {
  std::error_code ec;
  fs::create_directories(temp_zip.parent_path(), ec);
  if (ec) return fail(temp_zip.parent_path().string() + ": " + ec.message());
  // A new file only: another export never shares the name, and nothing is written over.
  const int fd = ::open(temp_zip.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return fail("create temp zip " + temp_zip.string());
  std::unique_ptr<archive, ArchiveCloser> a(archive_write_new());
  // The null test comes first, so the later calls never receive a null archive; the message below
  // makes the same distinction.
  if (!a || archive_write_set_format_zip(a.get()) != ARCHIVE_OK ||
      archive_write_zip_set_compression_deflate(a.get()) != ARCHIVE_OK ||
      archive_write_open_fd(a.get(), fd) != ARCHIVE_OK) {
    std::string why = a ? archive_error(a.get()) : "zip writer unavailable";
    ::close(fd);
    return fail(std::move(why));
  }
  // The first file that cannot be added ends the walk, and its error is kept until the archive and
  // the descriptor have been closed.
  Status added = for_each_staged_file(staging, [&a](const fs::path& file, const std::string& name) {
    return add_file_to_zip(a.get(), file, name);
  });
  // Closing the archive writes the zip's central directory through the descriptor, so it has to
  // come before ::close. libarchive leaves a descriptor opened this way to its caller, which is
  // why it is closed by hand. The error text is copied while the archive still exists.
  const bool finished = archive_write_close(a.get()) == ARCHIVE_OK;
  std::string why = finished ? std::string() : archive_error(a.get());
  const bool closed = ::close(fd) == 0;
  // The earliest cause wins: a failed entry is reported ahead of a failed finish, and that ahead
  // of a failed close.
  if (!added) return added;
  if (!finished) return fail(std::move(why));
  if (!closed) return fail(temp_zip.string() + ": " + std::generic_category().message(errno));
  return {};
}

// Removes the staging folder on every way out; the "tmp" folder itself stays.
struct StagingFolder {
  fs::path path;
  ~StagingFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The explicit option wins, then the running logger's folder if it has one, then the data home's
// logs.
fs::path app_logs_dir(const ConversationExportOptions& options, const fs::path& data_home_logs) {
  if (!options.app_logs_dir.empty()) return options.app_logs_dir;
  if (const logging::Logger* logger = logging::installed_logger(); logger != nullptr && !logger->folder().empty())
    return logger->folder();
  return data_home_logs;
}

Status write_staged(const fs::path& path, std::string_view content) {
  return write_file_creating_parents(path, content);
}

}  // namespace

fs::path conversation_exports_dir(const fs::path& data_home) {
  return data_home / "exports" / "conversations";
}

Result<ConversationExportResult> export_conversation_bundle(const fs::path& data_home,
                                                            const fs::path& exports_dir,
                                                            const fss::FileStore& store,
                                                            const std::string& conversation_id,
                                                            const ConversationExportOptions& options) {
  // Both reads come before anything touches the disk.
  auto meta = fss::read_conversation_meta(store.root(), conversation_id);
  // A conversation that cannot be read returns here, before the exports folder is created.
  if (!meta) return tl::unexpected(meta.error().context("load conversation " + conversation_id));
  auto messages = fss::load_conversation_messages(store.root(), conversation_id);
  if (!messages) return tl::unexpected(messages.error().context("load messages " + conversation_id));

  std::error_code ec;
  fs::create_directories(exports_dir, ec);
  if (ec) return fail(exports_dir.string() + ": " + ec.message());
  const std::string export_id = new_uuid_v4_text();
  const fs::path tmp_dir = exports_dir / "tmp";
  // Staging and the temporary zip both sit below the exports folder, so the final rename normally
  // stays on one file system, which rename needs.
  const fs::path staging_path = tmp_dir / export_id;
  fs::remove_all(staging_path, ec);  // a leftover of that name: nothing of it is wanted
  fs::create_directories(staging_path / "raw", ec);
  if (ec) return fail((staging_path / "raw").string() + ": " + ec.message());
  // Declared only once the folder exists, and alive until the function returns, so the folder
  // outlasts the zipping that reads from it.
  const StagingFolder staging{staging_path};

  // A reference into meta, which therefore has to stay unmoved for the rest of the function.
  const std::string& title = meta->title;
  if (auto s = write_staged(staging.path / "README.txt", readme_text(title)); !s)
    return tl::unexpected(s.error());

  const auto& workspace = meta->authorized_workspace;
  ConversationPageInputs page{title, conversation_id,
                              workspace ? workspace->display_name : std::string(kNoWorkspaceText),
                              options.app_version, local_rfc3339_now()};
  const std::string conversation_page = render_conversation_page(page, render_message_articles(*messages));
  if (auto s = write_staged(staging.path / "conversation.html", conversation_page); !s)
    return tl::unexpected(s.error());

  const fs::path logs_dir = data_home / "logs";
  std::vector<std::string> conversation_lines;
  std::vector<std::string> recent_lines;
  {
    // The parsed records live only in this block; the selected lines are kept as strings of their
    // own. The account filter must run before both selections, since each of them picks from what
    // is left.
    auto records = read_diagnostic_records(logs_dir);
    // Another account's records stay out of this account's archive.
    std::erase_if(records, [&](const DiagnosticRecord& r) { return !logging::json_record_is_for(r.value, options.account); });
    const auto now = std::chrono::system_clock::now();
    conversation_lines = select_conversation_diagnostics(records, conversation_id);
    // One reading of the clock gives both ends of the window, so it spans exactly
    // kLogExcerptWindow.
    recent_lines = select_recent_warn_error(records, now - kLogExcerptWindow, now);
  }
  if (auto s = write_staged(staging.path / "raw" / "current-conversation-diagnostics.jsonl",
                            join_jsonl_lines(conversation_lines));
      !s)
    return tl::unexpected(s.error());
  if (auto s = write_staged(staging.path / "raw" / "recent-warn-error.jsonl", join_jsonl_lines(recent_lines));
      !s)
    return tl::unexpected(s.error());

  std::vector<std::string> message_lines;
  message_lines.reserve(messages->size());
  for (const auto& m : *messages) message_lines.push_back(fss::stored_message_json(m));
  if (auto s = write_staged(staging.path / "raw" / "messages.jsonl", join_jsonl_lines(message_lines)); !s)
    return tl::unexpected(s.error());

  std::vector<ExportLogEntry> logs;
  // The result is not tested: an excerpt that fails returns an entry with its error set, and the
  // manifest passes that on while the export continues.
  logs.push_back(export_log_excerpt(collect_app_log_sources(app_logs_dir(options, logs_dir)),
                                    staging.path / "raw" / "vostrand.log", "raw/vostrand.log",
                                    kLogExcerptWindow, options.account));
  // The gateway log is taken from the data home's logs even when the options name another folder
  // for the application logs.
  logs.push_back(export_log_excerpt({logs_dir / "gate.log"}, staging.path / "raw" / "gate.log",
                                    "raw/gate.log", kLogExcerptWindow, options.account));

  // The counts are those of the lines staged above, so the summary agrees with the two diagnostics
  // files.
  if (auto s =
          write_staged(staging.path / "diagnostics-summary.html",
                       render_diagnostics_summary(title, conversation_lines.size(), recent_lines.size()));
      !s)
    return tl::unexpected(s.error());

  // Written after every other staged file, since it lists the folder's content; a file staged
  // later would be missing from it.
  ExportManifest manifest;
  manifest.exported_at = local_rfc3339_now();
  manifest.app = ExportManifestApp{"Tarvel", options.app_version, options.platform, options.architecture};
  manifest.conversation = ExportManifestConversation{
      meta->id, title, workspace ? std::optional<std::string>(workspace->display_name) : std::nullopt,
      workspace ? std::optional<std::string>(path_text(fs::path(workspace->root_path))) : std::nullopt,
      meta->updated_at};
  manifest.logs = std::move(logs);
  if (auto s = write_export_manifest(staging.path, std::move(manifest)); !s) return tl::unexpected(s.error());

  // The first 8 characters of the UUID are its first hex group and keep apart two exports made
  // within the same second, as in "tarvo-export-20300102-080500-1a2b3c4d.zip".
  const std::string file_name = "tarvo-export-" + local_file_stamp() + "-" + export_id.substr(0, 8) + ".zip";
  const fs::path temp_zip = tmp_dir / (export_id + ".zip");
  const fs::path zip_path = exports_dir / file_name;
  // Uses an error code of its own, so the rename's error in ec is still intact when the message is
  // built after the clean-up.
  auto drop_temp_zip = [&] {
    std::error_code ignored;
    fs::remove(temp_zip, ignored);
  };
  if (auto zipped = zip_staging_folder(staging.path, temp_zip); !zipped) {
    drop_temp_zip();
    return tl::unexpected(zipped.error());
  }
  fs::rename(temp_zip, zip_path, ec);
  if (ec) {
    drop_temp_zip();
    return tl::unexpected(
        Error(ec.message()).context("rename temp zip " + temp_zip.string() + " to " + zip_path.string()));
  }
  const auto size = fs::file_size(zip_path, ec);
  if (ec) return fail(zip_path.string() + ": " + ec.message());
  return ConversationExportResult{zip_path, file_name, size};
}

}  // namespace tarvo::exporting
