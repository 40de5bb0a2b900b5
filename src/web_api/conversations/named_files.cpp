/*
 * Works out which files are still named by conversations other than the one being deleted. It
 * lists the store roots, walks each root's conversations and gathers the files named by the index,
 * the messages and the queued items of each. Paths are reduced to one key form before they are
 * compared or stored, so callers should look files up through named_file_key. The answer is
 * complete or absent: when a source that may name files cannot be read, no set is returned.
 */
#include "web_api/conversations/named_files.h"

#include <system_error>
#include <utility>

#include "common/unicode.h"
#include "logging/logging.h"
#include "runtime/pending/pending_file.h"
#include "storage/file_store/file_index_store.h"
#include "storage/file_store/file_store.h"
#include "storage/file_store/messages.h"
#include "storage/file_store/upload_paths.h"

namespace tarvo::web_api {

namespace fs = std::filesystem;
namespace fss = storage::file_store;

namespace {

constexpr const char* kTarget = "app_lib::web_api";

// The link test comes first because is_directory follows links; a linked folder is therefore not
// walked. An entry whose type cannot be read counts as no plain folder.
bool is_plain_dir(const fs::directory_entry& entry) {
  std::error_code ec;
  if (entry.is_symlink(ec) || ec) return false;
  return entry.is_directory(ec) && !ec;
}

// A stored path of an attachment: below the data home for its "uploads/..." and "chat_attachments/..."
// forms, itself when absolute; none for another relative path (the index's resolution takes those).
std::optional<fs::path> attachment_file(const fs::path& data_home, const std::string& stored) {
  const fs::path path(stored);
  if (path.is_absolute()) return path;
  // The first component is compared whole, so a path such as "uploads2/a" does not match the
  // uploads folder.
  auto first = path.begin();
  if (first != path.end() && (*first == fss::kUploadsFolder || *first == fss::kChatAttachmentsFolder))
    return data_home / path;
  return std::nullopt;
}

// What one conversation names, added to `named`; false when what may name a file could not be read.
bool add_conversation_names(const fs::path& data_home, const fs::path& store_root, const std::string& id,
                            const EntryFile& entry_file, std::set<fs::path>& named) {
  auto add = [&](const std::optional<fs::path>& path) {
    if (path && !path->empty()) named.insert(named_file_key(*path));
  };
  const fs::path folder = store_root / "conversations" / id;
  std::error_code ec;
  // Checked apart from the load so that an absent index leads to the messages even when the load
  // reports no error.
  const bool indexed = fs::exists(folder / "file_index.json", ec) && !ec;
  auto entries = fss::FileStore::load_file_entries(store_root, id);
  if (!entries) {
    // Not yet a failure: the messages below stand in for the index, and only if they cannot be
    // read either is the conversation given up.
    TLOG_WARN(kTarget, "[conversation_delete] cannot read the file index of conversation {}: {}", id,
              entries.error().display());
  } else {
    // One entry may add several candidate paths. The set drops repeats, and entries read here stay
    // even when the messages are consulted too.
    for (const auto& entry : *entries) {
      add(entry_file(entry));
      if (entry.source == "upload") add(attachment_file(data_home, entry.stored_path));
      if (entry.storage_root && !entry.storage_root->path.empty())
        add(fs::path(entry.storage_root->path) / entry.stored_path);
    }
  }
  // An index lost or damaged on the way: the stored messages say what the conversation holds.
  if (!entries || !indexed) {
    auto messages = fss::load_conversation_messages(store_root, id);
    if (!messages) {
      TLOG_WARN(kTarget, "[conversation_delete] cannot read the messages of conversation {}: {}", id,
                messages.error().full_text());
      return false;
    }
    for (const auto& file : fss::files_named_by_messages(data_home, *messages))
      add(attachment_file(data_home, file.stored_path));
  }
  auto text = runtime::pending::read_pending_text(folder / runtime::pending::kPendingFileName);
  // A queue that cannot be read may hide attachments, so it fails the conversation; a read that
  // succeeds without any text just adds nothing.
  if (!text) {
    TLOG_WARN(kTarget, "[conversation_delete] cannot read the queue of conversation {}: {}", id,
              text.error().full_text());
    return false;
  }
  // A damaged queue restores nothing, so it names nothing either.
  if (*text)
    if (auto queue = runtime::pending::parse_pending_file(**text))
      for (const auto& item : queue->items)
        for (const auto& attachment : item.attachments)
          add(attachment_file(data_home, fss::attachment_stored_path(data_home, attachment.file_path)));
  return true;
}

}  // namespace

// Resolves links in the part of the path that exists and tidies the rest by its text, so a file
// already gone still has a key. If resolving fails, the text alone is used: "/d/a/../b" becomes
// "/d/b".
fs::path named_file_key(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(path, ec);
  return ec ? path.lexically_normal() : out;
}

// Appends the data home itself, then each plain folder below users. No users folder counts as
// success with the data home alone; after a false return `roots` may hold only part of the list.
bool data_home_store_roots(const fs::path& data_home, std::vector<fs::path>& roots, std::error_code& ec) {
  roots.push_back(data_home);
  const fs::path users = data_home / "users";
  ec.clear();
  if (!fs::exists(users, ec)) return !ec;
  fs::directory_iterator it(users, ec), end;
  for (; !ec && it != end; it.increment(ec))
    if (is_plain_dir(*it)) roots.push_back(it->path());
  return !ec;
}

// An empty set means that no other conversation names a file, while no value means that this could
// not be established. Callers must keep the two apart.
std::optional<std::set<fs::path>> files_named_elsewhere(const fs::path& data_home, const fs::path& store_root,
                                                        const std::string& conversation_id,
                                                        const EntryFile& entry_file) {
  std::vector<fs::path> roots;
  std::error_code ec;
  if (!data_home_store_roots(data_home, roots, ec)) {
    TLOG_WARN(kTarget, "[web-api] cannot list the accounts of {}: {}", data_home.string(), ec.message());
    return std::nullopt;
  }
  // The store being deleted from may lie outside the data home (a store root of its own).
  bool listed = false;
  // Compared by key, so a store root spelled differently from its listed form is not walked twice.
  for (const auto& root : roots) listed = listed || named_file_key(root) == named_file_key(store_root);
  if (!listed) roots.push_back(store_root);
  std::set<fs::path> named;
  const fs::path own = named_file_key(store_root);
  for (const auto& root : roots) {
    const fs::path conversations = root / "conversations";
    std::error_code ec;
    // A root without conversations is simply passed over; not being able to tell whether it has
    // them ends the search without an answer.
    if (!fs::exists(conversations, ec)) {
      if (ec) return std::nullopt;
      continue;
    }
    const bool same_root = named_file_key(root) == own;
    fs::directory_iterator it(conversations, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      if (!is_plain_dir(*it)) continue;
      const std::string id = unicode::to_valid_utf8_lossy(it->path().filename().string());
      // The id is skipped only in the store being deleted from. A folder with the same id under
      // another root is a different holder, and its files still count.
      if (same_root && id == conversation_id) continue;
      if (!add_conversation_names(data_home, root, id, entry_file, named)) return std::nullopt;
    }
    // An error in the listing also ends the loop above, so it must be told apart here from
    // reaching the end.
    if (ec) {
      TLOG_WARN(kTarget, "[conversation_delete] cannot list {}: {}", conversations.string(), ec.message());
      return std::nullopt;
    }
  }
  return named;
}

}  // namespace tarvo::web_api
