/*
 * Implements the share content interface on top of the conversation store. load_share_conversation
 * comes first: the ShareConversation it returns carries the id by which later steps find messages
 * and files, and the workspace that bounds which files may be read. Projecting the entries is done
 * here, while candidates, package and upload are handed to free functions with the arguments
 * rearranged. The builder has no fields, so whatever one step needs from another travels through
 * the arguments.
 */
#include "sharing/share_content.h"

#include "common/async/task.h"
#include "sharing/share_publish.h"
#include "sharing/share_turns.h"
#include "storage/file_store/conversation_meta.h"
#include "storage/file_store/file_store.h"
#include "storage/file_store/messages.h"
#include "storage/file_store/stored_message.h"

namespace tarvo::sharing {

namespace {

class StoreShareContentBuilder final : public ShareContentBuilder {
 public:
  Result<ShareConversation> load_share_conversation(const storage::file_store::FileStore& store,
                                                    const std::filesystem::path& data_home,
                                                    const std::string& conversation_id) override {
    auto meta = storage::file_store::read_conversation_meta(store.root(), conversation_id);
    if (!meta) return fail(meta.error());  // with its cause: a record not on file is told apart
    ShareConversation out;
    out.conversation_id = conversation_id;
    out.title = meta->title;
    out.is_im_channel = meta->source.kind == storage::file_store::ConversationKind::Im;
    std::optional<std::filesystem::path> authorized;
    // `folders` takes the authorised folder as recorded and ahead of the default one. The
    // confined, canonical form exists only in `workspace`, so the two can name different folders.
    if (meta->authorized_workspace) {
      authorized = std::filesystem::path(meta->authorized_workspace->root_path);
      out.folders.push_back(*authorized);
    }
    const auto default_folder = data_home / "defaultFolder";
    out.folders.push_back(default_folder);
    // The console's files live in the data home, whose workspace root is its default folder.
    out.workspace =
        resolve_conversation_workspace_path(data_home, default_folder, default_folder, authorized);
    return out;
  }
  Result<std::vector<ShareEntry>> project_share_messages(const storage::file_store::FileStore& store,
                                                         const ShareConversation& conversation) override {
    auto messages =
        storage::file_store::load_conversation_messages(store.root(), conversation.conversation_id);
    if (!messages) return fail(messages.error());
    std::vector<ShareEntry> out;
    // The turns point into `messages`, which must therefore outlive the loop; the entries copy
    // what they need and stay valid after it.
    for (const auto& turn : group_share_turns(*messages)) {
      ShareEntry e;
      e.id = turn.anchor->id;
      e.role = turn.anchor->role;
      // The time is that of the turn's first message, though id and role come from the anchor. A
      // turn without messages uses the anchor's time.
      e.created_at = turn.messages.empty() ? turn.anchor->created_at : turn.messages.front()->created_at;
      // Ids cover the whole turn, texts only its tail: with four messages and `tail_begin` 2, the
      // entry has four ids and at most two texts, from indexes 2 and 3.
      for (const auto* m : turn.messages) e.message_ids.push_back(m->id);
      for (std::size_t i = turn.tail_begin; i < turn.messages.size(); ++i)
        if (auto text = message_preview_text(*turn.messages[i])) e.texts.push_back(std::move(*text));
      out.push_back(std::move(e));
    }
    return out;
  }
  std::string sanitize_share_text(std::string_view text) override { return strip_artifact_images(text); }
  Result<std::vector<ShareCandidate>> collect_share_content(const storage::file_store::FileStore& store,
                                                            const ShareConversation& conversation) override {
    // The namespace has to be written out: inside the class the bare name finds this member, which
    // hides the free function. The same holds for the two methods below.
    return sharing::collect_share_content(store.root(), conversation.conversation_id, conversation.workspace);
  }
  Result<SharePackageResult> build_share_package(
      const storage::file_store::FileStore& store, const ShareConversation& conversation,
      const std::string& title, const std::vector<std::string>& message_ids,
      const std::vector<std::string>& candidate_ids, const ConversationShareCapabilities& limits,
      const std::filesystem::path& package_path, CancelToken cancel) override {
    // The input owns its copies, so the packaging does not lean on the caller's references. Of
    // `limits` only the three numbers are carried over; whether sharing is on is left to the
    // caller.
    SharePackageInput input;
    input.storage_root = store.root();
    input.conversation_id = conversation.conversation_id;
    input.workspace = conversation.workspace;
    input.title = title;
    input.message_ids = message_ids;
    input.candidate_ids = candidate_ids;
    input.total_limit_bytes = limits.total_limit_bytes;
    input.single_file_limit_bytes = limits.single_file_limit_bytes;
    input.max_files = limits.max_files;
    input.package_path = package_path;
    input.cancel = std::move(cancel);
    return sharing::build_share_package(std::move(input));
  }
  async::Task<Result<ConversationShareItem>> upload_and_publish_share(ShareApiClient api,
                                                                      SharePackageResult package,
                                                                      SharePublication p) override {
    // Request id, conversation id and title are three strings in a row, so a changed order would
    // still compile. Awaiting here keeps this frame alive until the upload has ended, and `p` is
    // used up by the moves.
    co_return co_await sharing::upload_and_publish_share(
        std::move(api), std::move(package), std::move(p.request_id), std::move(p.conversation_id),
        std::move(p.title), std::move(p.progress), std::move(p.cancel));
  }
};

}  // namespace

// Makes a new builder on each call; as it holds no state, separate instances behave alike and one
// may be shared.
std::shared_ptr<ShareContentBuilder> default_share_content_builder() {
  return std::make_shared<StoreShareContentBuilder>();
}

}  // namespace tarvo::sharing
