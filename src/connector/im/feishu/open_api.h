#pragma once
// What every Feishu open-API call shares: the API base, the tenant token request and the app's token
// manager (whose cache is the IM core's token rule), the classification of an answer into success or a
// ConnectorError, and the Feishu state the IM core reads: the session reply records, the token managers
// and the "Typing" reactions put on users' messages while their turns run.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/async/async_mutex.h"
#include "common/async/rw_lock.h"
#include "common/async/task_fwd.h"
#include "common/result.h"
#include "connector/im/shared/im_connector.h"
#include "connector/im/shared/token.h"
#include "net/http_client.h"

namespace tarvo::connector::im::feishu {

inline constexpr const char* kFeishuDefaultApiBaseUrl = "https://open.feishu.cn";

// The API origin without a trailing slash: the one set by set_feishu_api_base_url, else
// TARVO_FEISHU_API_BASE_URL, else the public origin.
std::string feishu_api_base_url();
void set_feishu_api_base_url(std::string base);

// One app's token manager: its credentials, base, client and token cache.
struct FeishuTokenManager {
  std::string app_id;
  std::string app_secret;
  std::string api_base;
  net::HttpClient http;
  std::shared_ptr<im::shared::TokenCache> cache;
};

// A new manager with an empty cache whose fetch is fetch_tenant_access_token.
std::shared_ptr<FeishuTokenManager> make_feishu_token_manager(std::string app_id, std::string app_secret,
                                                              std::string api_base);

struct TenantToken {
  std::string token;
  std::uint64_t lifetime_seconds = 0;
};
// POST /open-apis/auth/v3/tenant_access_token/internal; no state, no retry.
async::Task<Result<TenantToken>> fetch_tenant_access_token(std::string app_id, std::string app_secret,
                                                           std::string api_base, net::HttpClient http);

// The manager's cached tenant token.
async::Task<Result<std::string>> get_feishu_access_token(std::shared_ptr<FeishuTokenManager> manager);

// Success, or the ConnectorError of a Feishu answer (by its "code", then its status).
im::shared::ConnectorResult<void> classify_feishu_response(int status, const std::string& body);
// Feishu's code for a send into, or a card update in, a chat the bot is not in (removed from the group): the
// chat refuses the bot for good, and its ConnectorError says so (chat_refuses).
inline constexpr std::int64_t kFeishuBotNotInChatCode = 230002;
// The bot ability of the app is not switched on; the user is outside the bot's availability.
inline constexpr std::int64_t kFeishuBotAbilityOffCode = 230006;
inline constexpr std::int64_t kFeishuUserOutOfReachCode = 230013;
// Whether a failure carries one of those answers' classification.
bool feishu_refuses_chat(const Error& error);
// Whether a CardKit failure is Feishu's own answer naming a code (not a connection lost or a bare 5xx).
bool feishu_answered_with_code(const Error& error);

// How to answer in a session's chat: the app and the last inbound message.
struct FeishuSessionReplyRecord {
  std::string app_id;
  std::string app_secret;
  std::string chat_id;
  std::string message_id;
};

struct FeishuTypingReaction {
  std::string message_id;
  std::string reaction_id;
};

// The Feishu connector's state shared with the IM core.
struct FeishuSharedState {
  async::RwLock records_lock;
  std::map<std::string, FeishuSessionReplyRecord> session_records;  // guarded by `records_lock`
  async::AsyncMutex managers_lock;
  std::map<std::string, std::shared_ptr<FeishuTokenManager>> token_managers;  // by "<app id>::<secret>"
  async::AsyncMutex typing_lock;
  std::map<std::string, FeishuTypingReaction>
      typing;  // by session id + "/" + run id; guarded by `typing_lock`
};

std::string feishu_turn_key(const std::string& session_id, const std::string& run_id);

// The record's app's manager, created on first use and reused afterwards.
async::Task<std::shared_ptr<FeishuTokenManager>> feishu_token_manager(
    std::shared_ptr<FeishuSharedState> state, FeishuSessionReplyRecord record);

// "/data/reaction_id" of a Feishu answer: a string with something other than white space, untrimmed.
std::optional<std::string> extract_reaction_id(std::string_view body);

// The "Typing" reaction on the session's last inbound message (once per turn). It does not stop the turn:
// a failure is logged and the turn runs without it.
async::Task<void> add_feishu_typing_reaction(std::shared_ptr<FeishuSharedState> state, std::string session_id,
                                             std::string run_id);
// Deletes the "Typing" reaction stored for the turn (logged either way; nothing without one).
async::Task<void> feishu_clear_thinking(std::shared_ptr<FeishuSharedState> state, std::string session_id,
                                        std::string run_id);

}  // namespace tarvo::connector::im::feishu
