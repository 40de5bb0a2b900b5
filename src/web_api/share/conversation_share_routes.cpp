/*
 * Serves conversation sharing: limits, drafts, creation, cancellation, listing and removal. The
 * route functions are thin shells that call the service held in the route state and turn its
 * Answer into a response. The service reaches the account, data home, events, request registry and
 * content builder through ShareServiceDeps, whose lookups fetch the current server state at each
 * call. A creation registers its request id and carries the resulting token through every later
 * stage, so that a cancel arriving on another request can stop it.
 */
#include "web_api/share/conversation_share_routes.h"

#include <cerrno>
#include <map>
#include <system_error>
#include <utility>
#include <variant>

#include "common/async/cancelled.h"
#include "common/async/run_blocking.h"
#include "common/async/select.h"
#include "common/json_record.h"
#include "common/unicode.h"
#include "storage/file_store/file_store.h"
#include "web_api/api_core.h"
#include "web_api/conversations/conversation_route_support.h"
#include "web_api/http/extractors.h"
#include "web_api/http/route_inputs.h"

namespace tarvo::web_api {

namespace fs = std::filesystem;
namespace share = sharing;
using net::ServerRequest;
using net::ServerResponse;
using nlohmann::json;
using nlohmann::ordered_json;
using Answer = ApiResult<ordered_json>;

namespace {

// The message of the answers create_registered gives when it finds its token cancelled: a fixed
// code where other refusals carry readable text.
constexpr const char* kCancelled = "conversation_share_cancelled";
// Both limits count Unicode scalar values, not bytes: 96 common Chinese characters take 288 bytes
// in UTF-8.
constexpr std::size_t kPreviewChars = 96;
constexpr std::size_t kTitleChars = 120;

Answer refuse(std::string message) { return tl::unexpected(unprocessable_error(std::move(message))); }

// The parameter type does the work: the encoded value is an ordered_json before it becomes an
// Answer.
ordered_json ordered(ordered_json value) { return value; }

class WebShareService final : public ConversationShareService {
 public:
  explicit WebShareService(ShareServiceDeps deps) : deps_(std::move(deps)) {}

  async::Task<Answer> capabilities() override {
    auto api = co_await share::share_api_client(auth());
    if (!api) co_return refuse(api.error().message());
    auto caps = co_await share::fetch_share_capabilities(std::move(*api));
    if (!caps) co_return refuse(caps.error().message());
    co_return ordered(tarvo::encode(*caps));
  }

  async::Task<Answer> build_draft(std::string conversation_id) override {
    auto store = deps_.require_login();
    if (!store) co_return tl::unexpected(store.error());
    // The closure owns copies of all it uses, because it runs on another thread and must not reach
    // into this coroutine or the service.
    auto work = [content = deps_.content, store = *store, home = data_home(),
                 id = conversation_id]() -> Answer { return draft(*content, *store, home, id); };
    // Nothing cancels this token. Passing one gives a result that keeps a failure of the blocking
    // job itself apart from the Answer that draft returns, hence the two layers unwrapped below.
    CancelToken token;
    auto done = co_await async::run_blocking(std::move(work), token);
    if (!done) co_return tl::unexpected(api_error_from_join(done.error()));
    co_return std::move(*done);
  }

  // Checks and loads first, registers second, and then hands over to create_registered. A request
  // refused for its account, ids, title or conversation therefore never enters the registry.
  async::Task<Answer> create_share(std::string conversation_id,
                                   CreateConversationShareRequest request) override {
    // The account, the progress emitter, valid ids.
    auto store = deps_.require_login();
    if (!store) co_return tl::unexpected(store.error());
    share::ShareProgressEmitter progress = emitter();
    if (!share::is_valid_share_id(request.request_id) || !share::is_valid_share_id(conversation_id))
      co_return refuse("分享请求 ID 或对话 ID 无效");
    // A title of 1 to kTitleChars characters once trimmed.
    const std::string title(unicode::trim(request.title));
    // Counted after trimming: "  Plan  " counts 4, and a title of blanks alone counts 0 and is
    // refused.
    const std::size_t chars = unicode::scalar_count(title);
    if (chars == 0 || chars > kTitleChars) co_return refuse("对话和标题不能为空");
    // The conversation and its folders.
    auto load = [content = deps_.content, store = *store, home = data_home(), id = conversation_id] {
      return content->load_share_conversation(*store, home, id);
    };
    auto conversation = co_await async::run_blocking(std::move(load));
    if (!conversation) co_return refuse(conversation.error().message());
    // Register the request, or join the one already registered under its id.
    auto token = deps_.registry->register_creation(request.request_id);
    // Returns before the guard below exists, so a failed registration removes no entry.
    if (!token) co_return refuse(token.error().message());
    // The registry entry is removed on every way out from here, also when the request is abandoned and the
    // creation dropped mid-way: else abandoned creations would fill the registry for good.
    struct Unregister {
      // The guard has its own registry reference and its own copy of the id, so its destructor
      // depends on no other local of the coroutine.
      std::shared_ptr<share::ShareRequestRegistry> registry;
      std::string request_id;
      ~Unregister() { (void)registry->remove(request_id); }
    } unregister{deps_.registry, request.request_id};
    // Awaited here, so that `unregister` lives in this frame until the creation has ended; the
    // entry must stay findable for a cancel during all that time.
    co_return co_await create_registered(*store, std::move(*conversation), conversation_id, request, title,
                                         *token, progress);
  }

  async::Task<Answer> cancel_share_request(std::string request_id) override {
    if (!share::is_valid_share_id(request_id)) co_return refuse("分享请求 ID 无效");
    // The local cancel comes first, so it stands even when no share client can be made or the
    // remote call fails afterwards.
    if (auto cancelled = deps_.registry->cancel(request_id); !cancelled)
      co_return refuse(cancelled.error().message());
    auto api = co_await share::share_api_client(auth());
    if (!api) co_return refuse(api.error().message());
    auto told = co_await share::cancel_remote_share_request(std::move(*api), std::move(request_id),
                                                            deps_.retry_sleep);
    if (!told) co_return refuse(told.error().message());
    co_return ordered_json(nullptr);
  }

  async::Task<Answer> list_shares(std::optional<std::string> conversation_id) override {
    auto api = co_await share::share_api_client(auth());
    if (!api) co_return refuse(api.error().message());
    auto items = co_await share::list_shares(std::move(*api), std::move(conversation_id));
    if (!items) co_return refuse(items.error().message());
    // Starts as an array, since a default ordered_json is null: with no shares the answer is []
    // and not null.
    ordered_json out = ordered_json::array();
    for (const auto& item : *items) out.push_back(ordered(tarvo::encode(item)));
    co_return out;
  }

  // Stopping a share and removing its record differ only in the function passed to on_share, which
  // does the checks and the error answers for both.
  async::Task<Answer> stop_share(std::string share_id) override {
    co_return co_await on_share(std::move(share_id), &share::stop_share);
  }

  async::Task<Answer> remove_share_record(std::string share_id) override {
    co_return co_await on_share(std::move(share_id), &share::remove_share_record);
  }

 private:
  // `call` on a valid share id through the share service; null once it is done.
  async::Task<Answer> on_share(std::string share_id,
                               async::Task<Status> (*call)(share::ShareApiClient, std::string)) {
    // Tested before a client is made, so an invalid id never gets as far as the share service.
    if (!share::is_valid_share_id(share_id)) co_return refuse("分享 ID 无效");
    auto api = co_await share::share_api_client(auth());
    if (!api) co_return refuse(api.error().message());
    auto done = co_await call(std::move(*api), std::move(share_id));
    if (!done) co_return refuse(done.error().message());
    co_return ordered_json(nullptr);
  }

  // Calling an empty std::function throws, so an unset lookup becomes a null manager here and an
  // empty path in data_home.
  std::shared_ptr<auth::AuthManager> auth() const { return deps_.auth ? deps_.auth() : nullptr; }
  fs::path data_home() const { return deps_.data_home ? deps_.data_home() : fs::path(); }

  share::ShareProgressEmitter emitter() const {
    // Copied out of deps_, so the emitter holds no reference to the service and may be called from
    // code that outlives it.
    auto send = deps_.send_event;
    return [send](const share::ConversationShareProgress& p) {
      // The event's payload is a plain value: its keys come out sorted, which no receiver relies on.
      if (send) send(HostEvent{"conversation-share:progress", json(tarvo::encode(p))});
    };
  }

  // The creation proper, with the request registered.
  async::Task<Answer> create_registered(std::shared_ptr<storage::file_store::FileStore> store,
                                        share::ShareConversation conversation, std::string conversation_id,
                                        CreateConversationShareRequest request, std::string title,
                                        CancelToken token, share::ShareProgressEmitter progress) {
    // A cancellation that came first.
    if (token.is_cancelled()) co_return refuse(kCancelled);
    // The tenant's limits, racing the cancellation.
    auto api = co_await share::share_api_client(auth());
    if (!api) co_return refuse(api.error().message());
    // A copy, because the fetch takes its client by value and `api` is needed again for the
    // upload.
    share::ShareApiClient client = *api;
    auto stop_wait = async::cancelled(token);
    auto fetch = share::fetch_share_capabilities(std::move(client));
    // The argument order fixes the index: 0 is the cancellation, 1 the limits. std::get<1> below
    // is valid only because index 0 has returned by then.
    auto raced = co_await async::select_biased(std::move(stop_wait), std::move(fetch));
    if (raced.index() == 0) co_return refuse(kCancelled);
    auto& caps = std::get<1>(raced);
    if (!caps) co_return refuse(caps.error().message());
    if (!caps->enabled) co_return refuse("当前环境尚未开放对话分享");
    // The package's own temporary folder in the data home, removed on every way out.
    // Named: g++ 12 destroys a temporary of a co_await's full expression twice.
    auto prepare = [home = data_home()] { return share::prepare_share_temp_dir(home); };
    auto temp = co_await async::run_blocking(std::move(prepare));
    if (!temp) co_return refuse(temp.error().message());
    // Must stay in scope until the upload has ended, as the package file lies inside this folder.
    const share::ShareTempDir folder(std::move(*temp));
    const fs::path package_path = folder.path() / "conversation-share.zip";
    // Packaging on a blocking worker; it watches the token itself, so the wait is not cut short.
    share::emit_share_progress(progress, request.request_id, conversation_id, "packaging", 0, 0);
    // Captured by value: if this coroutine is dropped while the worker is still packaging,
    // references into its frame would dangle.
    auto pack = [content = deps_.content, store, conversation, title, request, limits = *caps, package_path,
                 token] {
      return content->build_share_package(*store, conversation, title, request.selected_message_ids,
                                          request.selected_candidate_ids, limits, package_path, token);
    };
    auto package = co_await async::run_blocking(std::move(pack));
    // Tested before the package's own error, so that a build which failed because of the cancel is
    // answered as cancelled and not with the builder's text. It also catches a cancel that came
    // just after a successful build, before anything is uploaded.
    if (token.is_cancelled()) co_return refuse(kCancelled);
    if (!package) co_return refuse(package.error().message());
    // The packaging stage is reported twice: with 0 and 0 before the size is known, then with the
    // finished size in both numbers.
    share::emit_share_progress(progress, request.request_id, conversation_id, "packaging",
                               package->package_size_bytes, package->package_size_bytes);
    // Upload and publication.
    share::SharePublication publication{request.request_id, conversation_id, title, progress, token};
    auto published =
        co_await deps_.content->upload_and_publish_share(*api, std::move(*package), std::move(publication));
    if (!published) co_return refuse(published.error().message());
    co_return ordered(tarvo::encode(*published));
  }

  // Static and fed only by its arguments, because it runs on a blocking worker. It loads the
  // conversation, projects its messages into entries and then lists the files, and the first step
  // that fails decides the answer. The entries must come before the files, since the files look up
  // their entry ids in the map filled there.
  static Answer draft(share::ShareContentBuilder& content, const storage::file_store::FileStore& store,
                      const fs::path& home, const std::string& id) {
    if (!share::is_valid_share_id(id)) return refuse("对话 ID 无效");
    auto conversation = content.load_share_conversation(store, home, id);
    // Not on file in this account's folder (another account's id among them): an unknown conversation.
    if (!conversation && conversation.error().os_code() == ENOENT) return tl::unexpected(unknown_conversation_error());
    if (!conversation) return refuse(conversation.error().message());
    if (conversation->is_im_channel) return refuse("频道对话暂不支持公开分享");
    auto entries = content.project_share_messages(store, *conversation);
    if (!entries) return refuse(entries.error().message());
    ordered_json messages = ordered_json::array();
    std::map<std::string, std::string> entry_of;  // stored message id -> entry id
    auto sanitize = [&content](std::string_view text) { return content.sanitize_share_text(text); };
    for (const auto& e : *entries) {
      messages.push_back(ordered_json{{"id", e.id},
                                      {"role", e.role},
                                      {"createdAt", e.created_at},
                                      {"preview", share_preview(e.texts, sanitize)}});
      for (const auto& m : e.message_ids) entry_of.insert_or_assign(m, e.id);  // a later turn wins
    }
    auto candidates = content.collect_share_content(store, *conversation);
    if (!candidates) return refuse(candidates.error().message());
    ordered_json files = ordered_json::array();
    for (const auto& c : *candidates) {
      // A file with a reason against it is still listed, so the user can see why, but it is not
      // selectable and its default selection is forced to false.
      const bool selectable = !c.unavailable_reason.has_value();
      // The turn of the first message that refers to the file.
      ordered_json message_id = nullptr;
      // Example: for the references m7 and m2, with only m2 in the map, the file gets the entry of
      // m2. If none is found, messageId stays null.
      for (const auto& ref : c.message_ids) {
        if (auto it = entry_of.find(ref); it != entry_of.end()) {
          message_id = it->second;
          break;
        }
      }
      ordered_json f{
          {"candidateId", c.candidate_id},
          {"source", c.source},
          {"fileName", c.file_name},
          {"fileType", c.file_type},
          {"sizeBytes", c.size_bytes},
          {"messageId", message_id},
          {"selectedByDefault", selectable && c.selected_by_default},
          {"selectable", selectable},
          {"unavailableReason", c.unavailable_reason ? ordered_json(*c.unavailable_reason) : ordered_json()}};
      // This key is present only when there is a value, unlike unavailableReason, which is always
      // written and null when there is no reason.
      if (c.normalized_file_name) f["normalizedFileName"] = *c.normalized_file_name;
      files.push_back(std::move(f));
    }
    // Read before `messages` is moved into the answer.
    const std::size_t count = messages.size();
    // The limits written here are fixed: 209715200 bytes are 200 MiB and 104857600 are 100 MiB. A
    // creation packages by the limits it fetches from the share service.
    return ordered(ordered_json{{"conversationId", id},
                                {"title", conversation->title},
                                {"messageCount", count},
                                {"messages", std::move(messages)},
                                {"candidates", std::move(files)},
                                {"totalLimitBytes", 209715200},
                                {"singleFileLimitBytes", 104857600},
                                {"maxFiles", 100}});
  }

  ShareServiceDeps deps_;
};

// 200 with the value as written (declared key order kept), else the error answer.
ServerResponse answer(const ShareRouteState& state, const ServerRequest& request, const Answer& result) {
  return api_ordered_json_response(state.access, request.headers, result);
}

}  // namespace

std::string share_preview(const std::vector<std::string>& texts,
                          const std::function<std::string(std::string_view)>& sanitize) {
  std::string joined;
  for (const auto& t : texts) {
    // Tests the text so far and not the position, so empty texts in front add no separator: "" and
    // "a" give "a", while "a" and "b" are joined by a blank line.
    if (!joined.empty()) joined += "\n\n";
    joined += t;
  }
  // Cleaned before the cut, since cutting first could leave half of something the sanitizer
  // recognises only as a whole.
  const std::string clean = sanitize ? sanitize(joined) : joined;
  // Words split at runs of white space, joined by one blank; cut after 96 scalar values.
  std::string out;
  std::size_t chars = 0;
  bool pending_space = false;
  bool cut = false;
  std::size_t pos = 0;
  while (pos < clean.size()) {
    const std::size_t start = pos;
    const char32_t c = unicode::next_scalar(clean, pos);
    if (unicode::is_white_space(c)) {
      // A run of white space is only remembered until a word follows, so none leads or trails: "
      // a \n b " becomes "a b".
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) {
      // Reached only when more text follows the blank. A text of exactly 96 characters followed by
      // white space alone therefore ends without an ellipsis.
      if (chars == kPreviewChars) {
        cut = true;
        break;
      }
      out += ' ';
      ++chars;
      pending_space = false;
    }
    // The blank written above counts too. After 95 letters, a blank and an "x", the blank is the
    // 96th character, so the "x" is dropped and the preview ends in the blank and the ellipsis.
    if (chars == kPreviewChars) {
      cut = true;
      break;
    }
    // next_scalar has moved `pos` past the character, so its bytes are copied together and a
    // multi-byte character is never split.
    out.append(clean, start, pos - start);
    ++chars;
  }
  // Added on top of the limit, so a cut preview has 97 characters.
  if (cut) out += "…";
  return out;
}

// Each lookup calls `api` again when it is used, so the dependencies can be built before the
// server state exists. While there is none, the login check answers not signed in, the data home
// is empty and the auth manager null.
ShareServiceDeps web_share_service_deps(std::function<std::shared_ptr<WebApiState>()> api) {
  ShareServiceDeps deps;
  deps.require_login = [api]() -> ApiResult<std::shared_ptr<storage::file_store::FileStore>> {
    auto state = api();
    if (!state) return tl::unexpected(not_signed_in_error());
    return require_login(*state);
  };
  deps.data_home = [api]() -> fs::path {
    auto state = api();
    if (!state) return {};
    // A data home set on the core takes precedence over the one from the start.
    if (core(*state).data_home) return *core(*state).data_home;
    return core(*state).boot.data_home;
  };
  deps.auth = [api]() -> std::shared_ptr<auth::AuthManager> {
    auto state = api();
    return state ? core(*state).boot.auth : nullptr;
  };
  deps.send_event = [api](HostEvent event) {
    // An event is dropped when there is no state, and the result of the send is ignored: progress
    // must not make a creation fail.
    if (auto state = api()) (void)core(*state).host_events.send(std::move(event));
  };
  // Created once per set of dependencies, so a cancel finds a creation only when both go through a
  // service that shares this registry.
  deps.registry = std::make_shared<share::ShareRequestRegistry>();
  deps.content = share::default_share_content_builder();
  deps.retry_sleep = share::real_share_retry_sleep();
  return deps;
}

std::shared_ptr<ConversationShareService> make_conversation_share_service(ShareServiceDeps deps) {
  return std::make_shared<WebShareService>(std::move(deps));
}

async::Task<ServerResponse> get_conversation_shares_capabilities(std::shared_ptr<ShareRouteState> state,
                                                                 ServerRequest request) {
  co_return answer(*state, request, co_await state->shares->capabilities());
}

tl::expected<std::optional<std::string>, Rejection> read_share_filter(const ServerRequest& request) {
  auto query = query_object(request);
  if (!query) return tl::unexpected(query.error());
  auto it = query->find("conversationId");
  // A missing conversationId, or one that is not a string, means no filter; only a query that
  // cannot be read is rejected.
  if (it == query->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

async::Task<ServerResponse> get_conversation_shares(std::shared_ptr<ShareRouteState> state,
                                                    ServerRequest request, ShareFilterInput in) {
  co_return answer(*state, request, co_await state->shares->list_shares(std::move(in.input)));
}

async::Task<ServerResponse> delete_conversation_shares_by_share_id(std::shared_ptr<ShareRouteState> state,
                                                                   ServerRequest request,
                                                                   RouteInputs<NoInput, 1> in) {
  // The route declares one path parameter, so params[0] exists; it may be moved out because
  // nothing reads it afterwards.
  co_return answer(*state, request, co_await state->shares->stop_share(std::move(in.params[0])));
}

async::Task<ServerResponse> delete_conversation_share_records_by_share_id(
    std::shared_ptr<ShareRouteState> state, ServerRequest request, RouteInputs<NoInput, 1> in) {
  co_return answer(*state, request, co_await state->shares->remove_share_record(std::move(in.params[0])));
}

async::Task<ServerResponse> delete_conversation_share_requests_by_request_id(
    std::shared_ptr<ShareRouteState> state, ServerRequest request, RouteInputs<NoInput, 1> in) {
  // The path carries the request id the client put in its creation body, since a share id may not
  // exist yet.
  co_return answer(*state, request, co_await state->shares->cancel_share_request(std::move(in.params[0])));
}

async::Task<ServerResponse> get_conversations_share_draft(std::shared_ptr<ShareRouteState> state,
                                                          ServerRequest request, RouteInputs<NoInput, 1> in) {
  co_return answer(*state, request, co_await state->shares->build_draft(std::move(in.params[0])));
}

async::Task<ServerResponse> post_conversations_shares(
    std::shared_ptr<ShareRouteState> state, ServerRequest request,
    RouteInputs<BodyOf<CreateConversationShareRequest>, 1> in) {
  // The conversation id comes from the path, while the request id, title and selections come from
  // the body.
  auto result = co_await state->shares->create_share(std::move(in.params[0]), std::move(in.input));
  co_return answer(*state, request, result);
}

}  // namespace tarvo::web_api
