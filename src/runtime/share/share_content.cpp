/*
 * Provides a share builder that works from a conversation's metadata alone:
 * load_share_conversation reads the stored meta record, while projecting, collecting, packaging
 * and publishing answer with one fixed failure text. Callers get it through
 * default_share_content_builder and see only the ShareContentBuilder interface.
 */
#include "runtime/share/share_content.h"

#include "common/async/task.h"
#include "storage/file_store/conversation_meta.h"
#include "storage/file_store/file_store.h"

namespace tarvo::runtime::share {

namespace {

constexpr const char* kUnavailable = "对话分享内容暂不可用";

class MetadataOnlyBuilder final : public ShareContentBuilder {
 public:
  Result<ShareConversation> load_share_conversation(const storage::file_store::FileStore& store,
                                                    const std::filesystem::path& data_home,
                                                    const std::string& conversation_id) override {
    auto meta = storage::file_store::read_conversation_meta(store.root(), conversation_id);
    // Passes on the message alone, so the caller gets a new error without the original one behind
    // it.
    if (!meta) return fail(meta.error().message());
    ShareConversation out;
    out.conversation_id = conversation_id;
    out.title = meta->title;
    out.is_im_channel = meta->source.kind == storage::file_store::ConversationKind::Im;
    // The authorized workspace's root comes first, then defaultFolder under data_home; with no
    // workspace the list holds only the latter. Neither path is checked for existence here.
    if (meta->authorized_workspace) out.folders.emplace_back(meta->authorized_workspace->root_path);
    out.folders.push_back(data_home / "defaultFolder");
    return out;
  }
  Result<std::vector<ShareEntry>> project_share_messages(const storage::file_store::FileStore&,
                                                         const ShareConversation&) override {
    return fail(kUnavailable);
  }
  std::string sanitize_share_text(std::string_view text) override { return std::string(text); }
  Result<std::vector<ShareCandidate>> collect_share_content(const storage::file_store::FileStore&,
                                                            const ShareConversation&) override {
    return fail(kUnavailable);
  }
  Result<SharePackage> build_share_package(const storage::file_store::FileStore&, const ShareConversation&,
                                           const std::vector<std::string>&, const std::vector<std::string>&,
                                           const ConversationShareCapabilities&, const std::filesystem::path&,
                                           CancelToken) override {
    return fail(kUnavailable);
  }
  async::Task<Result<ConversationShareItem>> upload_and_publish_share(ShareApiClient, SharePackage,
                                                                      SharePublication) override {
    // co_return makes this method a coroutine, so the failure arrives through the awaited task and
    // not as a direct return value like those above.
    co_return fail(kUnavailable);
  }
};

}  // namespace

// Makes a new builder on each call; the class has no fields of its own, so instances share no
// state.
std::shared_ptr<ShareContentBuilder> default_share_content_builder() {
  return std::make_shared<MetadataOnlyBuilder>();
}

}  // namespace tarvo::runtime::share
