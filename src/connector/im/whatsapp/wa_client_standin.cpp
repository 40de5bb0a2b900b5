/*
 * Runs a chat client that exchanges JSON frames with a service over a pluggable transport and
 * keeps its pairing in a SQLite table. run() starts a loop that connects, sends a hello built from
 * the store, then turns incoming frames into handler events or into answers for waiting requests,
 * and reconnects after a growing delay. send_message and edit_message go through request(), which
 * numbers the command with a `ref` and waits for the ack that carries the same number. The loop
 * and the callers share the current transport and the map of waiting requests, both under one
 * mutex.
 */
#include "connector/im/whatsapp/wa_client_standin.h"

#include <sqlite3.h>

#include <atomic>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "common/async/channel.h"
#include "common/async/run_blocking.h"
#include "common/async/spawn.h"
#include "common/async/task.h"
#include "common/async/timeout.h"
#include "common/uuid.h"
#include "logging/logging.h"

namespace tarvo::connector::im::whatsapp {
namespace {

using nlohmann::json;
constexpr const char* kTarget = "app_lib::connector::im::whatsapp::client";
// Covers only the wait for the ack; it starts once the transport has taken the command.
constexpr std::chrono::seconds kAckLimit{30};

// A member of the wrong type counts as absent, because json's get would throw on it. One odd field
// therefore costs that field and not the whole frame.
std::optional<std::string> opt_string(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}
std::string string_or_empty(const json& object, const char* key) {
  return opt_string(object, key).value_or("");
}
// A member that is not a boolean reads as false (json::value would throw on it).
bool bool_or_false(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

std::string logout_reason(const json& frame) {
  static const std::map<int, const char*> names = {
      {0, "Generic"},          {401, "LoggedOut"},         {402, "TempBanned"},
      {403, "MainDeviceGone"}, {406, "UnknownLogout"},     {405, "ClientOutdated"},
      {409, "BadUserAgent"},   {413, "CatExpired"},        {414, "CatInvalid"},
      {415, "NotFound"},       {418, "ClientUnknown"},     {500, "InternalServerError"},
      {501, "Experimental"},   {503, "ServiceUnavailable"}};
  auto it = frame.find("reasonCode");
  // A missing or non-integer code becomes 0 and reads "Generic"; a code outside the table keeps
  // its number, so 410 gives "Unknown(410)".
  const int code = it != frame.end() && it->is_number_integer() ? it->get<int>() : 0;
  auto name = names.find(code);
  return name != names.end() ? name->second : "Unknown(" + std::to_string(code) + ")";
}

// A text's own id is left out here: send_command puts it on the command itself, beside "message".
json outgoing_json(const WaOutgoingMessage& message) {
  if (auto* text = std::get_if<wa_message::Text>(&message))
    return json{{"kind", "text"}, {"text", text->text}};
  const auto& r = std::get<wa_message::Reaction>(message);
  json key{{"remoteJid", r.key.remote_jid}, {"fromMe", r.key.from_me}, {"id", r.key.id}};
  // Left out when unset instead of written as null.
  if (r.key.participant) key["participant"] = *r.key.participant;
  return json{
      {"kind", "reaction"}, {"key", key}, {"text", r.text}, {"senderTimestampMs", r.sender_timestamp_ms}};
}

WaInboundMessage inbound_of(const json& m) {
  WaInboundMessage out;
  out.kind = string_or_empty(m, "kind");
  out.text = string_or_empty(m, "text");
  out.caption = opt_string(m, "caption");
  out.url = opt_string(m, "url");
  out.mimetype = opt_string(m, "mimetype");
  out.file_name = opt_string(m, "fileName");
  // The quoted_* fields stay unset unless "quote" is an object, so a message without a quote and
  // one with a malformed quote look the same.
  if (auto q = m.find("quote"); q != m.end() && q->is_object()) {
    out.quoted_id = opt_string(*q, "id");
    out.quoted_kind = opt_string(*q, "kind");
    out.quoted_text = opt_string(*q, "text");
    out.quoted_caption = opt_string(*q, "caption");
    out.quoted_file_name = opt_string(*q, "fileName");
  }
  return out;
}

WaMessageInfo info_of(const json& i) {
  WaMessageInfo out;
  out.id = string_or_empty(i, "id");
  // Without an integer timestamp the field keeps the default of its type.
  if (auto t = i.find("timestamp"); t != i.end() && t->is_number_integer())
    out.timestamp = t->get<std::int64_t>();
  out.is_from_me = bool_or_false(i, "isFromMe");
  out.is_group = bool_or_false(i, "isGroup");
  out.chat = string_or_empty(i, "chat");
  out.sender = string_or_empty(i, "sender");
  out.sender_alt = opt_string(i, "senderAlt");
  out.push_name = string_or_empty(i, "pushName");
  return out;
}

}  // namespace

// Reads a single message frame without a client or a session, by the same checks as the "message"
// branch of handle_frame. Anything else, including valid frames of another type, gives none.
std::optional<wa_event::Message> read_wa_message_frame(std::string_view bytes) {
  auto frame = json::parse(bytes, nullptr, false);
  // Parsing with exceptions off yields a discarded value for bad JSON. A missing "type" falls back
  // to null, which does not equal "message".
  if (frame.is_discarded() || !frame.is_object() || frame.value("type", json()) != "message") return std::nullopt;
  auto info = frame.find("info");
  auto message = frame.find("message");
  if (info == frame.end() || !info->is_object() || message == frame.end() || !message->is_object())
    return std::nullopt;
  return wa_event::Message{inbound_of(*message), info_of(*info)};
}

// ---- the SQLite session store ----

struct WaStore::Impl {
  // Owned here and closed by the destructor, also when opening failed halfway. sqlite3_close
  // refuses to close while statements are open, so get and put finalize theirs on every path after
  // a successful prepare.
  sqlite3* db = nullptr;
  ~Impl() {
    if (db) sqlite3_close(db);
  }
  Status exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      // The text is copied first because SQLite allocated the buffer and sqlite3_free releases it.
      std::string text = message ? message : "sqlite error";
      sqlite3_free(message);
      return fail(Error("session store: " + text));
    }
    return {};
  }
  std::optional<std::string> get(const char* key) {
    sqlite3_stmt* stmt = nullptr;
    std::optional<std::string> out;
    if (sqlite3_prepare_v2(db, "SELECT value FROM device WHERE key = ?1", -1, &stmt, nullptr) != SQLITE_OK)
      return out;
    sqlite3_bind_text(stmt, 1, key, -1, SQLITE_STATIC);
    if (sqlite3_step(stmt) == SQLITE_ROW) {
      // A NULL value counts as no value. The text is copied before the finalize below, which
      // invalidates SQLite's pointer.
      if (auto* text = sqlite3_column_text(stmt, 0)) out = reinterpret_cast<const char*>(text);
    }
    sqlite3_finalize(stmt);
    return out;
  }
  // Inserts the key or overwrites its value in one statement, so callers need not know whether the
  // row exists.
  Status put(const char* key, const std::string& value) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(
            db, "INSERT INTO device(key, value) VALUES(?1, ?2) ON CONFLICT(key) DO UPDATE SET value = ?2", -1,
            &stmt, nullptr) != SQLITE_OK) {
      return fail(Error(std::string("session store: ") + sqlite3_errmsg(db)));
    }
    sqlite3_bind_text(stmt, 1, key, -1, SQLITE_STATIC);
    // SQLITE_TRANSIENT makes SQLite copy the value; the key is bound without a copy and must stay
    // valid until the statement is finalized.
    sqlite3_bind_text(stmt, 2, value.c_str(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    const int rc = sqlite3_step(stmt);
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE) return fail(Error(std::string("session store: ") + sqlite3_errmsg(db)));
    return {};
  }
};

WaStore::WaStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WaStore::~WaStore() = default;

std::string WaStore::device_id() const {
  std::lock_guard lock(mutex_);
  return impl_->get("device_id").value_or("");
}
std::optional<std::string> WaStore::paired_jid() const {
  std::lock_guard lock(mutex_);
  auto jid = impl_->get("paired_jid");
  // An empty stored jid counts as unpaired, so after a pairSuccess frame that named no jid the
  // next hello carries none.
  if (jid && jid->empty()) return std::nullopt;
  return jid;
}
std::string WaStore::push_name() const {
  std::lock_guard lock(mutex_);
  return impl_->get("push_name").value_or("");
}
// Both values change in one transaction, so a failure between the two writes cannot leave a new
// jid beside an old name.
Status WaStore::save_pairing(const std::string& jid, const std::string& push_name) {
  // Held from BEGIN to COMMIT: SQLite's own mutex covers single calls only, and another thread's
  // statement on this connection would otherwise land inside the transaction.
  std::lock_guard lock(mutex_);
  if (auto ok = impl_->exec("BEGIN"); !ok) return ok;
  auto a = impl_->put("paired_jid", jid);
  // The second write is skipped when the first fails, and `b` then carries the first one's error.
  auto b = a ? impl_->put("push_name", push_name) : a;
  if (!b) {
    (void)impl_->exec("ROLLBACK");
    return b;
  }
  return impl_->exec("COMMIT");
}
Status WaStore::clear_pairing() {
  std::lock_guard lock(mutex_);
  // The device_id row stays, so the device keeps its identity across a logout and a new pairing.
  return impl_->exec("DELETE FROM device WHERE key IN ('paired_jid', 'push_name')");
}

Result<std::shared_ptr<WaStore>> open_sqlite_store(const std::string& path_utf8) {
  auto impl = std::make_unique<WaStore::Impl>();
  if (sqlite3_open_v2(path_utf8.c_str(), &impl->db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails, and the reason is read from it;
    // a null handle means it could not be allocated.
    std::string text = impl->db ? sqlite3_errmsg(impl->db) : "out of memory";
    return fail(Error("open session store failed: " + text));
  }
  if (auto ok = impl->exec(
          "PRAGMA journal_mode=WAL; CREATE TABLE IF NOT EXISTS device(key TEXT PRIMARY KEY, value TEXT)");
      !ok) {
    return fail(ok.error());
  }
  // Made once, when the store has none, and read back at later opens.
  if (!impl->get("device_id")) {
    if (auto ok = impl->put("device_id", new_uuid_v4_text()); !ok) return fail(ok.error());
  }
  return std::make_shared<WaStore>(std::move(impl));
}

// ---- the client ----

std::chrono::seconds standin_backoff(std::size_t attempt) {
  // The wait doubles per failed attempt and is capped at a minute: attempts 0 to 5 give 1, 2, 4,
  // 8, 16 and 32 s. Attempt 6 reaches 64, which the cap turns into 60; the loop stops there, so a
  // large attempt count cannot overflow.
  std::int64_t delay = 1;
  for (std::size_t i = 0; i < attempt && delay < 60; ++i) delay *= 2;
  return std::chrono::seconds(std::min<std::int64_t>(delay, 60));
}

// State shared by the client object, the session loop and the running requests. Each holds it by
// shared_ptr, so it outlives the client object while a loop or a request still runs.
struct StandinWaClient::Private {
  std::shared_ptr<WaStore> store;
  std::shared_ptr<WaTransportFactory> factory;
  std::shared_ptr<WaHttpClient> http;
  WaEventHandler handler;
  async::Clock* clock = nullptr;

  std::mutex mutex;  // guards the two below
  std::shared_ptr<WaTransport> transport;
  std::map<std::int64_t, async::OneshotSender<Result<std::string>>> pending;
  // Atomic because request() draws its number before it takes the mutex.
  std::atomic<std::int64_t> next_ref{1};

  // Calls the handler directly on the session's path, without the mutex held. The next frame is
  // not read until it returns, so a handler that blocked on the answer to a send would hold up the
  // very ack it waits for.
  void emit(WaEvent event) {
    if (handler) handler(std::move(event));
  }
  // Ends the session for callers: the transport is withdrawn and waiting requests fail with `why`.
  // Calling it again does no harm, as the map is then empty.
  void fail_pending(const std::string& why) {
    std::map<std::int64_t, async::OneshotSender<Result<std::string>>> gone;
    {
      std::lock_guard lock(mutex);
      // Both change under one lock, so a request either is in the map taken here or finds no
      // transport. None can register in between and be missed.
      gone.swap(pending);
      transport.reset();
    }
    // Answered after the lock is released, since a woken request may need the same mutex.
    for (auto& [ref, tx] : gone) (void)tx.send(fail(Error(why)));
  }
};

StandinWaClient::Builder& StandinWaClient::Builder::store(std::shared_ptr<WaStore> s) {
  store_ = std::move(s);
  return *this;
}
StandinWaClient::Builder& StandinWaClient::Builder::transport_factory(std::shared_ptr<WaTransportFactory> f) {
  factory_ = std::move(f);
  return *this;
}
StandinWaClient::Builder& StandinWaClient::Builder::http_client(std::shared_ptr<WaHttpClient> h) {
  http_ = std::move(h);
  return *this;
}
StandinWaClient::Builder& StandinWaClient::Builder::event_handler(WaEventHandler e) {
  handler_ = std::move(e);
  return *this;
}
// Keeps only the address: the clock must outlive the client built with it.
StandinWaClient::Builder& StandinWaClient::Builder::clock(async::Clock& c) {
  clock_ = &c;
  return *this;
}
// The store and the transport factory are required. Without an HTTP client only download() fails,
// and without a handler events are dropped. The parts are moved out, so a second build() needs
// them set again.
Result<std::shared_ptr<StandinWaClient>> StandinWaClient::Builder::build() {
  if (!store_) return fail(Error("whatsapp client: no session store"));
  if (!factory_) return fail(Error("whatsapp client: no transport factory"));
  auto p = std::make_shared<Private>();
  p->store = std::move(store_);
  p->factory = std::move(factory_);
  p->http = std::move(http_);
  p->handler = std::move(handler_);
  p->clock = clock_ ? clock_ : &async::system_clock();
  return std::make_shared<StandinWaClient>(std::move(p));
}

namespace {

using Private = StandinWaClient::Private;

// Handles one service frame: nothing when it is not our framing, else whether the session got further
// (paired or connected). The session store's writes run on the blocking pool: they sync the disk.
async::Task<std::optional<bool>> handle_frame(std::shared_ptr<Private> owner, std::string bytes) {
  Private& p = *owner;
  bool progressed = false;
  auto frame = json::parse(bytes, nullptr, false);
  if (frame.is_discarded() || !frame.is_object() || !frame.contains("type") || !frame["type"].is_string())
    co_return std::nullopt;
  const auto type = frame["type"].get<std::string>();
  if (type == "qr") {
    auto t = frame.find("timeoutSeconds");
    p.emit(wa_event::PairingQrCode{
        string_or_empty(frame, "code"),
        std::chrono::seconds(t != frame.end() && t->is_number_integer() ? t->get<int>() : 0)});
  } else if (type == "pairSuccess") {
    // Stored before the event goes out, so a handler told of the pairing can rely on it being
    // saved. A failed save is reported as a pairing error and does not count as progress, but the
    // session goes on.
    const auto jid = string_or_empty(frame, "jid");
    const auto push_name = string_or_empty(frame, "pushName");
    if (auto saved = co_await async::run_blocking([&] { return p.store->save_pairing(jid, push_name); });
        !saved) {
      p.emit(wa_event::PairError{saved.error().full_text()});
    } else {
      progressed = true;
      p.emit(wa_event::PairSuccess{jid, push_name});
    }
  } else if (type == "pairError") {
    p.emit(wa_event::PairError{string_or_empty(frame, "error")});
  } else if (type == "connected") {
    progressed = true;
    p.emit(wa_event::Connected{});
  } else if (type == "message") {
    auto info = frame.find("info");
    auto message = frame.find("message");
    // A known type with a broken body gives none, which ends the session, while an unknown type
    // falls through and is ignored.
    if (info == frame.end() || !info->is_object() || message == frame.end() || !message->is_object())
      co_return std::nullopt;
    p.emit(wa_event::Message{inbound_of(*message), info_of(*info)});
  } else if (type == "loggedOut") {
    (void)co_await async::run_blocking([&] { return p.store->clear_pairing(); });
    p.emit(wa_event::LoggedOut{bool_or_false(frame, "onConnect"), logout_reason(frame)});
  } else if (type == "streamReplaced") {
    p.emit(wa_event::StreamReplaced{});
  } else if (type == "ack") {
    auto ref = frame.find("ref");
    if (ref == frame.end() || !ref->is_number_integer()) co_return std::nullopt;
    // The waiting sender is taken out under the lock and answered after it. An ack whose ref is no
    // longer waiting, for example one that came after the request timed out, is dropped.
    std::optional<async::OneshotSender<Result<std::string>>> tx;
    {
      std::lock_guard lock(p.mutex);
      auto it = p.pending.find(ref->get<std::int64_t>());
      if (it != p.pending.end()) {
        tx.emplace(std::move(it->second));
        p.pending.erase(it);
      }
    }
    if (tx) {
      if (auto error = opt_string(frame, "error")) {
        (void)tx->send(fail(Error(*error)));
      } else {
        (void)tx->send(string_or_empty(frame, "id"));
      }
    }
  }
  // Other types are newer than this build: ignored.
  co_return progressed;
}

// Reads the database, so one_session runs it on the blocking pool. Without a "jid" the hello
// stands for a device that is not paired.
json hello_frame(const WaStore& store) {
  json hello{{"type", "hello"}, {"deviceId", store.device_id()}};
  if (auto jid = store.paired_jid()) hello["jid"] = *jid;
  return hello;
}

// One connection; true when it got as far as a login or a pairing.
async::Task<bool> one_session(std::shared_ptr<Private> p) {
  auto connection = co_await p->factory->connect();
  if (!connection) {
    TLOG_WARN(kTarget, "[whatsapp] connect failed: {}", connection.error().full_text());
    co_return false;
  }
  auto [transport, events] = std::move(*connection);
  {
    // From here request() can find the transport; fail_pending takes it away again.
    std::lock_guard lock(p->mutex);
    p->transport = transport;
  }
  // However the session ends (its loop aborted included), no request waits on for an answer that cannot
  // come: a waiting request holds the client, so one left waiting would keep it alive for ever.
  struct FailPendingOnExit {
    Private* p;
    ~FailPendingOnExit() { p->fail_pending("connection closed"); }
  } fail_on_exit{p.get()};
  auto hello = co_await async::run_blocking([&] { return hello_frame(*p->store); });
  if (!hello) {
    TLOG_WARN(kTarget, "[whatsapp] session store unreadable: {}", hello.error().full_text());
    co_await transport->disconnect();
    co_return false;
  }
  (void)co_await transport->send(hello->dump());
  bool progressed = false;
  bool spoke = false;  // a frame of our framing has come
  for (;;) {
    std::optional<WaTransportEvent> event;
    if (spoke) {
      event = co_await events.receive();
    } else {
      // A peer that never answers in our framing is not our service.
      auto first = co_await async::with_timeout(events.receive(), kStandinHandshakeLimit, *p->clock);
      if (!first) {
        p->emit(wa_event::PairError{kProtocolNotSupportedText});
        break;
      }
      event = std::move(*first);
    }
    // An empty event means the channel itself has ended, which is treated like a disconnect.
    // Before the first understood frame it is reported as an unsupported protocol, later it ends
    // the session without an event.
    if (!event || std::holds_alternative<transport_event::Disconnected>(*event)) {
      if (!spoke) p->emit(wa_event::PairError{kProtocolNotSupportedText});
      break;
    }
    auto* data = std::get_if<transport_event::Data>(&*event);
    if (!data) continue;
    auto handled = co_await handle_frame(p, std::move(data->bytes));
    if (!handled) {
      TLOG_WARN(kTarget, "[whatsapp] frame not understood; ending the session");
      p->emit(wa_event::PairError{kProtocolNotSupportedText});
      break;
    }
    // Progress sticks: a session that once logged in or paired counts as successful even if it
    // breaks later.
    progressed = progressed || *handled;
    // Frames of unknown types count too, since handle_frame returns false for them and not none.
    // After this the session waits without a time limit.
    spoke = true;
  }
  // Done before the disconnect, which may take time, so that callers are not kept waiting for it.
  // The guard above then finds nothing left.
  p->fail_pending("connection closed");
  co_await transport->disconnect();
  co_return progressed;
}

// Has no exit of its own: it runs until its task is ended from outside.
async::Task<void> session_loop(std::shared_ptr<Private> p) {
  std::size_t failures = 0;
  for (;;) {
    // Progress resets the count, so the next wait is 1 s. Sessions without progress wait 1, 2, 4 s
    // and so on, up to a minute.
    if (co_await one_session(p)) failures = 0;
    const auto delay = standin_backoff(failures++);
    TLOG_INFO(kTarget, "[whatsapp] reconnecting in {}s", delay.count());
    co_await p->clock->sleep_for(delay);
  }
}

// Sends one command and waits for its ack. The error texts matter, because the sender's checks
// search them: "no connection to the service" means nothing went out, while "connection closed"
// and "send timed out" mean the message may have arrived.
async::Task<Result<std::string>> request(std::shared_ptr<Private> p, json command) {
  const auto ref = p->next_ref++;
  command["ref"] = ref;
  auto [tx, rx] = async::make_oneshot<Result<std::string>>();
  std::shared_ptr<WaTransport> transport;
  {
    std::lock_guard lock(p->mutex);
    transport = p->transport;
    // Registered before the send, because the ack may arrive before send() returns. Doing it in
    // the same lock as the transport read keeps fail_pending from slipping in between.
    if (transport) p->pending.emplace(ref, std::move(tx));
  }
  if (!transport) co_return fail(Error("not logged in: no connection to the service"));
  if (auto sent = co_await transport->send(command.dump(), {}); !sent) {
    std::lock_guard lock(p->mutex);
    // No ack is awaited for a failed send, so its entry is removed here.
    p->pending.erase(ref);
    co_return fail(sent.error());
  }
  auto answer = co_await async::with_timeout(rx.receive(), kAckLimit, *p->clock);
  if (!answer) {
    std::lock_guard lock(p->mutex);
    // Removing the entry keeps the map from growing, and a late ack then finds no one waiting.
    p->pending.erase(ref);
    co_return fail(Error("send timed out", answer.error()));
  }
  co_return std::move(*answer);
}

}  // namespace

// The loop gets its own reference to the shared state, so it does not depend on this object
// staying alive.
async::TaskHandle StandinWaClient::run(async::Executor executor) {
  return async::spawn(std::move(executor), session_loop(p_));
}

namespace {
// Commands are built outside the coroutines: g++ 12 miscompiles braced JSON initialisers inside them.
json send_command(const Jid& to, const WaOutgoingMessage& message) {
  json command{{"type", "send"}, {"to", to.str()}, {"message", outgoing_json(message)}};
  // Here "id" is the new message's own id, sent only when the caller chose one.
  if (auto* text = std::get_if<wa_message::Text>(&message); text && text->id) command["id"] = *text->id;
  return command;
}
// Here "id" names the message being replaced; an id inside the new text is not sent.
json edit_command(const Jid& chat, const std::string& id, const WaOutgoingMessage& content) {
  return json{{"type", "edit"}, {"chat", chat.str()}, {"id", id}, {"message", outgoing_json(content)}};
}
}  // namespace

async::Task<Result<std::string>> StandinWaClient::send_message(Jid to, WaOutgoingMessage message) {
  co_return co_await request(p_, send_command(to, message));
}

async::Task<Result<std::string>> StandinWaClient::edit_message(Jid chat, std::string message_id,
                                                               WaOutgoingMessage content) {
  co_return co_await request(p_, edit_command(chat, message_id, content));
}

async::Task<Result<std::string>> StandinWaClient::download(WaInboundMessage message) {
  // Checked in order before any network use, so each missing requirement has its own error text.
  if (message.kind != "image" && message.kind != "document") co_return fail(Error("no media to download"));
  if (!message.url) co_return fail(Error("media message without url"));
  if (!p_->http) co_return fail(Error("whatsapp client: no HTTP client"));
  WaHttpRequest get{*message.url, "GET", {}, std::nullopt};
  auto response = co_await p_->http->request(std::move(get));
  if (!response) co_return fail(response.error());
  // Only 200 counts as success; other statuses, 206 included, are errors and their body is not
  // returned.
  if (response->status != 200)
    co_return fail(Error("media download failed: status " + std::to_string(response->status)));
  co_return std::move(response->body);
}

WaOutgoingMessage text_message(std::string text) { return wa_message::Text{std::move(text), std::nullopt}; }
WaOutgoingMessage reaction_message(WaMessageKey key, std::string emoji, std::int64_t sender_timestamp_ms) {
  return wa_message::Reaction{std::move(key), std::move(emoji), sender_timestamp_ms};
}

}  // namespace tarvo::connector::im::whatsapp
