/*
 * Packs one stored conversation into a zip of manifest.json, conv.json and messages.jsonl.
 * Metadata and messages are loaded first, so a load failure ends the export before a zip is begun.
 * The entries then go through write_zip and add_entry into a working folder below the exports
 * folder, and a rename moves the closed archive to its final place. Each step hands its failure
 * back to the caller, while owning objects release the archive and the working folder on every
 * return.
 */
#include "runtime/export/conversation_export.h"

#include <archive.h>
#include <archive_entry.h>

#include <ctime>
#include <memory>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/json_record.h"
#include "common/time_text.h"
#include "common/uuid.h"
#include "storage/file_store/conversation_meta.h"
#include "storage/file_store/file_store.h"
#include "storage/file_store/messages.h"
#include "storage/file_store/stored_message.h"

namespace tarvo::runtime::exporting {

namespace fs = std::filesystem;

namespace {

std::string local_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // The stamp is 8 digits, a hyphen and 6 digits, 15 characters for a four-digit year, so it fits
  // with its terminator.
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &local);
  return std::string(buf, n);
}

struct ArchiveCloser {
  // Freeing also closes an archive that is still open, so write_zip can return early on an error
  // without further cleanup.
  void operator()(archive* a) const { archive_write_free(a); }
};

Status add_entry(archive* a, const std::string& name, const std::string& bytes) {
  std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                      archive_entry_free);
  archive_entry_set_pathname_utf8(entry.get(), name.c_str());
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_perm(entry.get(), 0644);
  // The header takes the size from the entry, so it is set before the header is written and must
  // equal the bytes that follow.
  archive_entry_set_size(entry.get(), static_cast<la_int64_t>(bytes.size()));
  archive_entry_set_mtime(entry.get(), std::time(nullptr), 0);
  // libarchive may have no error text and return null, from which a std::string must not be built.
  if (archive_write_header(a, entry.get()) != ARCHIVE_OK)
    return fail("write zip entry " + name + ": " +
                std::string(archive_error_string(a) ? archive_error_string(a) : ""));
  // An empty entry, such as the messages of a conversation without any, consists of its header
  // alone.
  if (!bytes.empty() && archive_write_data(a, bytes.data(), bytes.size()) < 0)
    return fail("write zip entry " + name + ": " +
                std::string(archive_error_string(a) ? archive_error_string(a) : ""));
  return {};
}

Status write_zip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  std::unique_ptr<archive, ArchiveCloser> a(archive_write_new());
  if (!a) return fail("create zip writer");
  if (archive_write_set_format_zip(a.get()) != ARCHIVE_OK ||
      archive_write_zip_set_compression_deflate(a.get()) != ARCHIVE_OK)
    return fail("create zip writer: " +
                std::string(archive_error_string(a.get()) ? archive_error_string(a.get()) : ""));
  if (archive_write_open_filename(a.get(), path.c_str()) != ARCHIVE_OK)
    return fail("create zip " + path.string() + ": " +
                std::string(archive_error_string(a.get()) ? archive_error_string(a.get()) : ""));
  for (const auto& [name, bytes] : entries)
    if (auto s = add_entry(a.get(), name, bytes); !s) return s;
  // Closing writes the zip's central directory and can still fail; left to the deleter, that
  // failure would go unnoticed.
  if (archive_write_close(a.get()) != ARCHIVE_OK)
    return fail("finish zip: " +
                std::string(archive_error_string(a.get()) ? archive_error_string(a.get()) : ""));
  return {};
}

// Removes the working folder when the export ends, whatever the outcome.
struct WorkFolder {
  fs::path path;
  ~WorkFolder() {
    // The error_code overload reports failure without throwing from the destructor; after a
    // successful export the zip has already been moved out.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

}  // namespace

fs::path conversation_exports_dir(const fs::path& data_home) {
  return data_home / "exports" / "conversations";
}

Result<ConversationExportResult> export_conversation_bundle(const fs::path& data_home,
                                                            const fs::path& exports_dir,
                                                            const storage::file_store::FileStore& store,
                                                            const std::string& conversation_id,
                                                            const ConversationExportOptions& options) {
  (void)data_home;  // the archive holds nothing from outside the conversation's store
  std::error_code ec;
  fs::create_directories(exports_dir, ec);
  if (ec) return fail("create exports folder " + exports_dir.string() + ": " + ec.message());

  auto meta = storage::file_store::read_conversation_meta(store.root(), conversation_id);
  if (!meta) return fail("load conversation " + meta.error().full_text());
  auto messages = storage::file_store::load_conversation_messages(store.root(), conversation_id);
  if (!messages) return fail("load messages " + messages.error().full_text());

  std::string lines;
  // Every message ends with a newline, the last one included; no messages give an empty text.
  for (const auto& m : *messages) lines += storage::file_store::stored_message_json(m) + "\n";
  // ordered_json keeps the keys in the order written here, where plain nlohmann::json would sort
  // them.
  nlohmann::ordered_json manifest = {
      {"format", "tarvo-conversation-export"},
      {"conversationId", conversation_id},
      {"messageCount", messages->size()},
      {"appVersion", options.app_version},
      {"platform", options.platform},
      {"arch", options.architecture},
      {"exportedAt", format_rfc3339(std::chrono::system_clock::now())},
  };

  const std::string uuid = new_uuid_v4_text();
  // Set up before the folder is created, so a partly failed creation is cleaned up too; the fresh
  // UUID keeps simultaneous exports apart.
  WorkFolder work{exports_dir / "tmp" / uuid};
  fs::create_directories(work.path, ec);
  if (ec) return fail("create temp folder " + work.path.string() + ": " + ec.message());
  // The first 8 UUID characters are the hex digits before its first hyphen; they tell apart
  // exports made within the same second.
  const std::string file_name = "tarvo-export-" + local_stamp() + "-" + uuid.substr(0, 8) + ".zip";
  const fs::path temp_zip = work.path / file_name;
  auto written = write_zip(
      temp_zip,
      {{"manifest.json", manifest.dump(2)}, {"conv.json", to_json_pretty(*meta)}, {"messages.jsonl", lines}});
  if (!written) return fail(written.error());

  const fs::path final_path = exports_dir / file_name;
  // A rename does not copy across file systems, which is why the working folder lies below
  // exports_dir.
  fs::rename(temp_zip, final_path, ec);
  if (ec) return fail("rename temp zip " + ec.message());
  const auto size = fs::file_size(final_path, ec);
  if (ec) return fail("rename temp zip " + ec.message());
  return ConversationExportResult{final_path, file_name, size};
}

}  // namespace tarvo::runtime::exporting
