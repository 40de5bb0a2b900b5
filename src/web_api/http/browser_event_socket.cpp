#include "web_api/http/browser_event_socket.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "common/async/runtime.h"
#include "common/async/spawn.h"
#include "common/async/task.h"
#include "common/async/timeout.h"
#include "common/json.h"
#include "logging/logging.h"
#include "platform/thread_latency.h"
#include "web_api/http/api_error.h"
#include "web_api/http/extractors.h"
#include "web_api/http/host_event_broadcast.h"
#include "web_api/http/kept_notices.h"
#include "web_api/http/web_server_state.h"

namespace tarvo::web_api {

namespace {

constexpr const char* kTarget = "app_lib::web_api";

std::atomic<std::uint64_t> browser_event_seq{1};

// How long a lagging browser gets to answer the server's Close before the connection is dropped.
constexpr std::chrono::seconds kLaggedCloseWait{30};

// The JSON text of a string member, or null for anything else.
std::string string_or_null(const nlohmann::json* value) {
  if (value && value->is_string()) return json_quote(value->get_ref<const std::string&>());
  return "null";
}

bool offers_subprotocol(const net::HttpHeaders& headers) {
  for (const auto& value : headers.get_all("sec-websocket-protocol")) {
    std::string_view v = value;
    while (!v.empty()) {
      auto comma = v.find(',');
      auto part = v.substr(0, comma);
      while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
      while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
      if (part == kBrowserEventSubprotocol) return true;
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return false;
}

}  // namespace

std::uint64_t next_browser_event_seq() { return browser_event_seq.fetch_add(1); }

std::string browser_event_frame(const HostEvent& event, std::uint64_t seq) {
  std::string session = "null", run = "null";
  if (event.payload.is_object()) {
    auto sid = event.payload.find("sessionId");
    if (sid != event.payload.end()) {
      session = string_or_null(&*sid);
    } else if (auto cid = event.payload.find("conversationId"); cid != event.payload.end()) {
      session = string_or_null(&*cid);
    }
    if (auto rid = event.payload.find("runId"); rid != event.payload.end()) run = string_or_null(&*rid);
  }
  // Written by hand in the member order of the frame; the payload keeps its own (sorted) order.
  const std::string name = json_quote(event.name);
  std::string out;
  out.reserve(128 + name.size() * 2);
  out += R"({"version":"v1","eventId":"web-)";
  out += std::to_string(seq);
  out += R"(","type":)";
  out += name;
  out += R"(,"sessionId":)";
  out += session;
  out += R"(,"runId":)";
  out += run;
  out += R"(,"event":)";
  out += name;
  out += R"(,"payload":)";
  out += to_json_text(event.payload);
  out += '}';
  return out;
}

async::Task<net::ServerResponse> get_events(std::shared_ptr<WebServerState> state, net::ServerRequest request) {
  if (auto rejection = net::websocket_upgrade_rejection(request))
    co_return rejection_response(Rejection{rejection->first, rejection->second});
  if (!is_trusted_origin(request.headers, *state))
    co_return error_message_response(403, *state, request.headers, "origin forbidden");
  // The account the page shows; a query that cannot be read names none.
  std::optional<std::string> account;
  if (auto query = query_object(request); query && query->is_object())
    if (auto it = query->find("account"); it != query->end() && it->is_string()) account = it->get<std::string>();
  auto receiver = std::make_shared<HostEventReceiver>(state->host_events.subscribe());
  TLOG_INFO(kTarget, "[web-api] browser event socket connecting (subscribers={})", state->host_events.receiver_count());
  net::ServerResponse r;
  r.status = 101;
  if (offers_subprotocol(request.headers)) r.headers.set("Sec-WebSocket-Protocol", kBrowserEventSubprotocol);
  // Each frame waits for the one before it to leave: on the runtime's lane, fifty streaming turns cannot
  // queue ahead of it.
  r.upgrade_executor = async::Runtime::current().lane_executor();
  // The browser sends nothing the server acts on: control messages only, a larger one closes with 1009.
  r.max_ws_message_bytes = 4 * 1024;
  r.ws_idle_timeout = state->config.connection_limits.event_socket_idle_timeout.value_or(kEventSocketIdleLimit);
  r.on_upgrade = [receiver, owners = state->event_owners, account,
                  texts = state->stream_texts](net::ServerWebSocket socket) -> async::Task<void> {
    co_await run_browser_event_socket(std::move(socket), receiver, owners, account, texts);
  };
  co_return r;
}

async::Task<void> run_browser_event_socket(net::ServerWebSocket socket, std::shared_ptr<HostEventReceiver> receiver,
                                           std::shared_ptr<const EventOwners> owners,
                                           std::optional<std::string> account,
                                           std::shared_ptr<const StreamTexts> texts) {
  TLOG_INFO(kTarget, "[web-api] browser event socket opened");
  // This thread (the runtime's lane) reads the model streams and writes their frames: a delta waits for it
  // to wake, so on a busy machine it asks to get a CPU sooner.
  platform::prefer_short_time_slices();
  auto ex = co_await boost::asio::this_coro::executor;
  // The forwarding loop waits on the receiver alone, so a host event costs one wake of this thread and
  // nothing else before its frame is written; the browser's end (read below) stops it from outside.
  auto forwarder = async::spawn(ex, [socket, receiver, owners, account, texts]() mutable -> async::Task<void> {
    // A socket of one account ends once another is signed in. The account is asked again only when the
    // login may have changed, so a stream's deltas cost one atomic read each.
    // The number moves as a sign-in begins, before its account is the one held: the notices sent once a
    // change is complete ("account:changed", "auth:expired") have the account asked again whatever it says.
    std::optional<std::uint64_t> seen;
    bool gone = false;
    auto still_signed_in = [&](bool ask) -> async::Task<bool> {
      if (!account || !owners) co_return true;
      const std::optional<std::uint64_t> generation = owners->generation();
      if (gone || (!ask && generation && seen == generation)) co_return !gone;
      seen = generation;
      const std::string now = co_await owners->signed_in();
      gone = now != *account;
      co_return !gone;
    };
    auto close_changed = [&]() -> async::Task<void> {
      TLOG_INFO(kTarget, "[web-api] browser event socket closed: its account is no longer signed in");
      (void)co_await async::with_timeout(socket.close(kAccountChangedCloseCode, kAccountChangedCloseReason),
                                         kLaggedCloseWait);
    };
    const bool at_open = co_await still_signed_in(true);
    if (!at_open) {
      co_await close_changed();
      socket.abort();
      co_return;
    }
    auto reaches = [&](const HostEvent& event) {
      return account ? EventOwners::reaches(event, *account) : !owners || owners->reaches_current(event);
    };
    auto send_event = [&](std::shared_ptr<const HostEvent> event) -> async::Task<bool> {
      std::string text;
      try {
        text = browser_event_frame(*event, next_browser_event_seq());
      } catch (const std::exception&) {
        co_return true;  // a payload that cannot be written is dropped
      }
      co_return static_cast<bool>(co_await socket.send_text(std::move(text)));
    };
    // The answers streaming now, taken after this socket's receiver began: every delta sent later is either
    // in their text (and dropped below) or comes after it.
    std::vector<StreamTexts::Held> resumable;
    if (texts)
      for (auto& held : texts->held()) {
        HostEvent whose;
        whose.owner = held.owner;
        if (reaches(whose)) resumable.push_back(std::move(held));
      }
    ResumedStreams resumed(std::move(resumable));
    for (const auto& held : resumed.all()) {
      if (held.text.empty() && held.missing_chars == 0) continue;
      if (!co_await send_event(std::make_shared<const HostEvent>(StreamTexts::resume_event(held)))) {
        socket.abort();
        co_return;
      }
    }
    for (auto& notice : notices_for_new_sockets()) {
      if (!reaches(notice)) continue;
      if (!co_await send_event(std::make_shared<const HostEvent>(std::move(notice)))) {
        socket.abort();
        co_return;
      }
    }
    for (;;) {
      HostEventRecv got = co_await receiver->recv();
      if (got.kind == HostEventRecv::Kind::closed) break;
      if (got.kind == HostEventRecv::Kind::lagged) {
        TLOG_WARN(kTarget, "[web-api] browser event subscriber lagged by {} events", got.lagged);
        // The skipped events would leave a hole in what the page shows: it is told instead, by a close it
        // answers by reconnecting and reading the open conversation again. Every frame it got is whole and
        // in order; nothing after the gap is sent.
        (void)co_await async::with_timeout(socket.close(kLaggedCloseCode, kLaggedCloseReason), kLaggedCloseWait);
        break;
      }
      const bool notice = got.event->name == kAccountChangedEvent || got.event->name == "auth:expired";
      const bool signed_in = co_await still_signed_in(notice);
      const bool changed = !signed_in;
      // A notice for every page (the login's expiry) still reaches the page before its socket closes.
      if (changed && got.event->owner) {
        co_await close_changed();
        break;
      }
      // What a run of another account (or of one signed out) tells stays off this page.
      if (!reaches(*got.event)) continue;
      const auto verdict = resumed.judge(*got.event);
      if (verdict == ResumedStreams::Verdict::drop) continue;
      if (!co_await send_event(got.event)) break;
      if (verdict == ResumedStreams::Verdict::send_then_resume) {
        const auto* held = resumed.resumed(got.event->payload.value("runId", ""));
        if (held && !co_await send_event(std::make_shared<const HostEvent>(StreamTexts::resume_event(*held)))) break;
      }
      if (changed) {
        co_await close_changed();
        break;
      }
    }
    socket.abort();  // ends the read below
  });
  // Reads (and drops) whatever the browser sends, so that its Close or a broken connection is noticed.
  for (;;) {
    auto m = co_await socket.read();
    if (!m || m->kind == net::ServerWebSocket::Kind::close) break;
  }
  forwarder.abort();
  (void)co_await forwarder.join();
  socket.abort();
}

}  // namespace tarvo::web_api
