#include "connector/im/dingtalk/registration.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/async/task.h"
#include "common/json.h"
#include "common/siphash.h"
#include "common/unicode.h"
#include "connector/im/feishu/registration.h"
#include "logging/logging.h"
#include "net/http_client_async.h"
#include "net/http_status.h"
#include "platform/environment.h"

namespace tarvo::connector::im::dingtalk {

namespace {

constexpr const char* kTarget = "app_lib::connector::im::dingtalk::registration";
constexpr std::chrono::seconds kRequestTimeout{15};

using nlohmann::json;
using Clock = std::chrono::steady_clock;

long long elapsed_ms(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The texts of one registration call.
struct Call {
  const char* name;  // "init", "begin", "poll"
  const char* send_message;
  const char* http_message;
  const char* parse_message;
};
constexpr Call kInit{"init", "Failed to initialize DingTalk registration", "DingTalk registration init HTTP ",
                     "Failed to parse DingTalk registration init response"};
constexpr Call kBegin{"begin", "Failed to begin DingTalk registration", "DingTalk registration begin HTTP ",
                      "Failed to parse DingTalk registration begin response"};
constexpr Call kPoll{"poll", "Failed to poll DingTalk registration", "DingTalk registration poll HTTP ",
                     "Failed to parse DingTalk registration poll response"};

// " session=<id>" in the poll's lines, nothing in the begin flow's.
std::string session_field(const std::optional<std::string>& log_id) {
  return log_id ? " session=" + *log_id : std::string();
}

// The envelope's decoding: an object with an integer errcode, optional texts and optional unsigned numbers.
struct Envelope {
  json body;
  std::int64_t errcode = 0;
  std::optional<std::string> errmsg;
};

Result<std::optional<std::string>> optional_text(const json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return fail(fmt::format("invalid type for `{}`: expected a string", key));
  return std::optional<std::string>(it->get<std::string>());
}

Result<std::optional<std::uint64_t>> optional_unsigned(const json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::optional<std::uint64_t>();
  if (!it->is_number_unsigned()) return fail(fmt::format("invalid type for `{}`: expected u64", key));
  return std::optional<std::uint64_t>(it->get<std::uint64_t>());
}

Result<Envelope> decode_envelope(const std::string& text, const std::vector<const char*>& text_keys,
                                 const std::vector<const char*>& number_keys) {
  auto parsed = parse_json(text);
  if (!parsed) return fail(parsed.error());
  if (!parsed->is_object()) return fail("invalid type: expected struct ApiEnvelope");
  auto code = parsed->find("errcode");
  if (code == parsed->end()) return fail("missing field `errcode`");
  if (!code->is_number_integer() || (code->is_number_unsigned() && code->get<std::uint64_t>() > INT64_MAX))
    return fail("invalid type for `errcode`: expected i64");
  auto message = optional_text(*parsed, "errmsg");
  if (!message) return fail(message.error());
  for (const char* key : text_keys)
    if (auto checked = optional_text(*parsed, key); !checked) return fail(checked.error());
  for (const char* key : number_keys)
    if (auto checked = optional_unsigned(*parsed, key); !checked) return fail(checked.error());
  const std::int64_t errcode = code->get<std::int64_t>();  // before the body moves away from the iterator
  return Envelope{std::move(*parsed), errcode, std::move(*message)};
}

std::optional<std::string> text_of(const json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// One registration call: the request, its outcome's log line and error, the envelope's payload.
async::Task<Result<json>> registration_call(net::HttpClient http, Call call, json request_body,
                                            std::vector<const char*> text_keys,
                                            std::vector<const char*> number_keys, Clock::time_point start,
                                            std::optional<std::string> log_id) {
  auto request = net::HttpRequest::post(dingtalk_registration_base_url() + "/app/registration/" + call.name);
  request.json(request_body.dump());
  auto answer = co_await net::async_send(std::move(http), std::move(request));
  const std::string session = session_field(log_id);
  if (!answer) {
    TLOG_WARN(kTarget, "[im/dingtalk-registration] stage={}_send failed{} elapsed_ms={} error={}", call.name,
              session, elapsed_ms(start), answer.error().full_text());
    co_return fail(Error(call.send_message, answer.error()));
  }
  if (!answer->is_success()) {
    const std::string body = answer->text();
    TLOG_WARN(kTarget,
              "[im/dingtalk-registration] stage={}_http failed{} status={} body_len={} elapsed_ms={}",
              call.name, session, answer->status(), answer->body.size(), elapsed_ms(start));
    co_return fail(std::string(call.http_message) + net::status_text(answer->status()) + ": " + body);
  }
  auto envelope = decode_envelope(answer->body, text_keys, number_keys);
  if (!envelope) {
    TLOG_WARN(kTarget, "[im/dingtalk-registration] stage={}_parse failed{} elapsed_ms={} error={}", call.name,
              session, elapsed_ms(start), envelope.error().full_text());
    co_return fail(Error(call.parse_message, envelope.error()));
  }
  if (envelope->errcode != 0) {
    const std::string message = envelope->errmsg.value_or("unknown error");
    TLOG_WARN(kTarget, "[im/dingtalk-registration] stage={}_business failed errcode={} message={}", call.name,
              envelope->errcode, message);
    co_return fail(fmt::format("DingTalk registration {} failed: {} (errcode={})", call.name, message,
                               envelope->errcode));
  }
  co_return std::move(envelope->body);
}

std::mutex& waiting_mutex() {
  static std::mutex m;
  return m;
}
std::set<std::string>& waiting_log_ids() {
  static std::set<std::string> ids;
  return ids;
}
// True when the id was not in the set yet.
bool note_waiting(const std::string& id) {
  std::lock_guard lock(waiting_mutex());
  return waiting_log_ids().insert(id).second;
}
void forget_waiting(const std::string& id) {
  std::lock_guard lock(waiting_mutex());
  waiting_log_ids().erase(id);
}

const char* presence(const std::optional<std::string>& value) { return value ? "true" : "false"; }

}  // namespace

namespace {

std::mutex& base_mutex() {
  static std::mutex m;
  return m;
}
std::string& base_set() {
  static std::string base;
  return base;
}

}  // namespace

void set_dingtalk_registration_base_url(std::string base) {
  std::lock_guard lock(base_mutex());
  base_set() = std::move(base);
}

std::string dingtalk_registration_base_url() {
  {
    std::lock_guard lock(base_mutex());
    if (!base_set().empty()) return base_set();
  }
  auto set = platform::env_var("DINGTALK_REGISTRATION_BASE_URL");
  if (set && unicode::is_valid_utf8(*set)) {
    std::string base(unicode::trim(*set));
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (!base.empty()) return base;
  }
  return kDefaultRegistrationBaseUrl;
}

std::string dingtalk_registration_page() {
  return std::string(kDeveloperSiteBaseUrl) + "/openapp/registration/reriRove";
}

Result<net::HttpClient> dingtalk_registration_http_client() {
  net::HttpClientOptions options;
  options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kRequestTimeout);
  auto client = net::HttpClient::build(std::move(options));
  if (!client) return fail(Error("Failed to build DingTalk registration HTTP client", client.error()));
  return std::move(*client);
}

std::string registration_log_id(std::string_view device_code) {
  auto hasher = siphasher13(0, 0);
  hasher.update(device_code);
  hasher.update(std::string_view("\xff", 1));
  return fmt::format("{:08x}", static_cast<std::uint32_t>(hasher.finish() & 0xffffffffu));
}

std::optional<std::string> non_blank_text(const std::optional<std::string>& text) {
  if (!text || unicode::trim(*text).empty()) return std::nullopt;
  return text;
}

async::Task<Result<DingtalkRegistrationStart>> begin_dingtalk_registration() {
  const auto start = Clock::now();
  TLOG_INFO(kTarget, "[im/dingtalk-registration] stage=begin_flow started");
  auto http = dingtalk_registration_http_client();
  if (!http) {
    TLOG_WARN(kTarget, "[im/dingtalk-registration] stage=http_client failed error={}",
              http.error().full_text());
    co_return fail(http.error());
  }
  // Named first: g++ 12 cannot copy brace lists of literals into a coroutine's parameters.
  const std::vector<const char*> init_texts{"nonce"};
  const std::vector<const char*> begin_texts{"device_code", "user_code", "verification_uri",
                                             "verification_uri_complete"};
  const std::vector<const char*> begin_numbers{"expires_in", "interval"};
  const std::vector<const char*> none;
  json init_body = {{"source", kRegistrationSource}};
  auto init = co_await registration_call(*http, kInit, init_body, init_texts, none, start, std::nullopt);
  if (!init) co_return fail(init.error());
  auto nonce = text_of(*init, "nonce");
  if (!non_blank_text(nonce)) {
    TLOG_WARN(kTarget,
              "[im/dingtalk-registration] stage=init_validate failed reason=missing_nonce elapsed_ms={}",
              elapsed_ms(start));
    co_return fail("DingTalk registration init response missing nonce");
  }
  TLOG_INFO(kTarget, "[im/dingtalk-registration] stage=init completed elapsed_ms={}", elapsed_ms(start));
  json begin_body = {{"nonce", *nonce}, {"source", kRegistrationSource}};
  auto begun =
      co_await registration_call(*http, kBegin, begin_body, begin_texts, begin_numbers, start, std::nullopt);
  if (!begun) co_return fail(begun.error());
  auto device_code = text_of(*begun, "device_code");
  if (!non_blank_text(device_code)) {
    TLOG_WARN(
        kTarget,
        "[im/dingtalk-registration] stage=begin_validate failed reason=missing_device_code elapsed_ms={}",
        elapsed_ms(start));
    co_return fail("DingTalk registration begin response missing device_code");
  }
  const std::string log_id = registration_log_id(*device_code);
  auto user_code = non_blank_text(text_of(*begun, "user_code"));
  if (!user_code) {
    TLOG_WARN(kTarget,
              "[im/dingtalk-registration] stage=begin_validate failed reason=missing_user_code session={} "
              "elapsed_ms={}",
              log_id, elapsed_ms(start));
    co_return fail("DingTalk registration begin response missing user_code");
  }
  DingtalkRegistrationStart out;
  out.device_code = *device_code;
  out.user_code = *user_code;
  out.verification_uri =
      non_blank_text(text_of(*begun, "verification_uri")).value_or(dingtalk_registration_page());
  out.verification_uri_complete =
      non_blank_text(text_of(*begun, "verification_uri_complete"))
          .value_or(feishu::registration_verification_url(*user_code, std::string_view(kRegistrationSource)));
  const auto interval = begun->find("interval");
  out.interval_seconds = interval == begun->end() || interval->is_null()
                             ? 2
                             : std::max<std::uint64_t>(interval->get<std::uint64_t>(), 1);
  const auto expires = begun->find("expires_in");
  out.expires_in_seconds =
      expires == begun->end() || expires->is_null() ? 7200 : expires->get<std::uint64_t>();
  TLOG_INFO(kTarget,
            "[im/dingtalk-registration] stage=begin completed session={} interval_seconds={} "
            "expires_in_seconds={} elapsed_ms={}",
            log_id, out.interval_seconds, out.expires_in_seconds, elapsed_ms(start));
  co_return out;
}

async::Task<Result<DingtalkRegistrationPoll>> dingtalk_register_app(std::string device_code) {
  const std::string code(unicode::trim(device_code));
  if (code.empty()) {
    TLOG_WARN(kTarget, "[im/dingtalk-registration] stage=poll_validate failed reason=missing_device_code");
    co_return fail("device_code is required");
  }
  const auto start = Clock::now();
  const std::string log_id = registration_log_id(code);
  auto http = dingtalk_registration_http_client();
  if (!http) {
    TLOG_WARN(kTarget, "[im/dingtalk-registration] stage=poll_client failed session={} error={}", log_id,
              http.error().full_text());
    co_return fail(http.error());
  }
  const std::vector<const char*> poll_texts{"status",   "client_id",  "client_secret", "robot_code",
                                            "agent_id", "corp_id",    "mode",          "unified_app_id",
                                            "user_id",  "fail_reason"};
  const std::vector<const char*> none;
  json poll_body = {{"device_code", code}, {"source", kRegistrationSource}};
  auto polled = co_await registration_call(*http, kPoll, poll_body, poll_texts, none, start, log_id);
  if (!polled) co_return fail(polled.error());
  DingtalkRegistrationPoll out;
  out.client_id = non_blank_text(text_of(*polled, "client_id"));
  out.client_secret = non_blank_text(text_of(*polled, "client_secret"));
  out.robot_code = non_blank_text(text_of(*polled, "robot_code"));
  out.agent_id = non_blank_text(text_of(*polled, "agent_id"));
  out.corp_id = non_blank_text(text_of(*polled, "corp_id"));
  out.mode = non_blank_text(text_of(*polled, "mode"));
  out.unified_app_id = non_blank_text(text_of(*polled, "unified_app_id"));
  out.user_id = non_blank_text(text_of(*polled, "user_id"));
  out.fail_reason = non_blank_text(text_of(*polled, "fail_reason"));
  const std::string raw_status = text_of(*polled, "status").value_or("");
  std::string status(unicode::trim(raw_status));
  for (char& c : status)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (status == "WAITING") {
    out.state = RegistrationPollState::Waiting;
    if (note_waiting(log_id))
      TLOG_INFO(kTarget,
                "[im/dingtalk-registration] stage=poll observed session={} state=waiting elapsed_ms={}",
                log_id, elapsed_ms(start));
    co_return out;
  }
  forget_waiting(log_id);
  if (status == "SUCCESS") {
    out.state = RegistrationPollState::Success;
    TLOG_INFO(kTarget,
              "[im/dingtalk-registration] stage=poll completed session={} state=success client_id_present={} "
              "client_secret_present={} corp_id_present={} user_id_present={} elapsed_ms={}",
              log_id, presence(out.client_id), presence(out.client_secret), presence(out.corp_id),
              presence(out.user_id), elapsed_ms(start));
  } else if (status == "FAIL") {
    out.state = RegistrationPollState::Fail;
    TLOG_WARN(kTarget,
              "[im/dingtalk-registration] stage=poll completed session={} state=fail fail_reason={} "
              "elapsed_ms={}",
              log_id, text_of(*polled, "fail_reason").value_or("unknown"), elapsed_ms(start));
  } else if (status == "EXPIRED") {
    out.state = RegistrationPollState::Expired;
    TLOG_WARN(kTarget,
              "[im/dingtalk-registration] stage=poll completed session={} state=expired elapsed_ms={}",
              log_id, elapsed_ms(start));
  } else {
    out.state = RegistrationPollState::Unknown;
    TLOG_WARN(kTarget,
              "[im/dingtalk-registration] stage=poll completed session={} state=unknown raw_status={} "
              "elapsed_ms={}",
              log_id, json(raw_status).dump(), elapsed_ms(start));
  }
  co_return out;
}

}  // namespace tarvo::connector::im::dingtalk
