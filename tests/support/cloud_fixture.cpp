/*
 * Answers a test's cloud requests from state the test has set. Route handlers copy or pop what
 * they need under mutex_ and write to the connection after releasing it, so a slow answer does not
 * hold up the setters. Gateway requests pass the body and key checks, then take the first that
 * applies of script, queued answer, echo and mode. Storage requests go through resets, queued
 * lease answers, scripted answers, refusals and items, in that order. Gates and holds are counted
 * permits on condition variables, which stop() opens before it stops the server.
 */
#include "support/cloud_fixture.h"

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstdlib>
#include <map>
#include <regex>

#include "common/json.h"
#include "common/sha256.h"

namespace tarvo::test {

namespace {

// The longest generated piece served without building it.
constexpr std::size_t kLongestGeneratedPiece = 4u << 20;

// Used both to register the route and to pick gateway requests out of the server's record, so the
// two cannot drift apart.
constexpr const char* kGatewayPath = "/tarvo/v2/ai/responses";

// Takes the headers by value: the caller's set, such as the configured extra headers, stays as it
// was.
net::HttpHeaders with_type(net::HttpHeaders headers, const char* type) {
  headers.set("Content-Type", type);
  return headers;
}

}  // namespace

// The handlers capture `this`, so the routes are registered in the body, once the members they
// lock and read are constructed; server_ itself is built before them.
CloudFixture::CloudFixture(std::uint16_t preferred_port) : server_(preferred_port), events_(default_events()), json_answer_(default_json_answer()) {
  server_.route("*", "/v1/cloud-storage*", [this](const TestRequest& request, TestExchange& exchange) {
    handle_storage(request, exchange);
  });
  server_.route("POST", kGatewayPath, [this](const TestRequest& request, TestExchange& exchange) {
    handle_gateway(request, exchange);
  });
  // Copied into both GET handlers, because this local ends with the constructor. It is called with
  // a Document already copied out, so its delay runs without mutex_.
  auto serve = [this](const Document& doc, TestExchange& exchange) {
    if (doc.delay.count() > 0 && !exchange.pause(doc.delay)) return;
    exchange.respond(doc.status, doc.body, with_type({}, "application/json"));
  };
  server_.route("GET", "/v1/desktop-resources", [this, serve](const TestRequest&, TestExchange& exchange) {
    Document doc;
    {
      std::lock_guard lock(mutex_);
      doc = listing_;
    }
    serve(doc, exchange);
  });
  server_.route("GET", "/documents/*", [this, serve](const TestRequest& request, TestExchange& exchange) {
    std::optional<Document> doc;
    {
      std::lock_guard lock(mutex_);
      // What follows the prefix is the key as it stands: /documents/guide.json looks up
      // guide.json, the name given to put_document.
      if (auto it = documents_.find(request.path.substr(std::string("/documents/").size()));
          it != documents_.end())
        doc = it->second;
    }
    if (!doc) return exchange.respond(404, "not found");
    serve(*doc, exchange);
  });
}

void CloudFixture::set_desktop_resources(std::string body, int status, std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  listing_ = Document{status, std::move(body), delay};
}

std::string CloudFixture::put_document(const std::string& name, std::string body,
                                       std::chrono::milliseconds delay) {
  {
    std::lock_guard lock(mutex_);
    documents_[name] = Document{200, std::move(body), delay};
  }
  return server_.url("/documents/" + name);
}

std::vector<TestRequest> CloudFixture::desktop_resource_requests() const {
  std::vector<TestRequest> out;
  for (auto& r : server_.requests())
    if (r.path == "/v1/desktop-resources") out.push_back(r);
  return out;
}

std::vector<TestRequest> CloudFixture::document_requests() const {
  std::vector<TestRequest> out;
  for (auto& r : server_.requests())
    if (r.path.starts_with("/documents/")) out.push_back(r);
  return out;
}

// Members are destroyed in reverse order, so mutex_ and the queues would go before server_.
// Stopping first ends the handlers that still use them.
CloudFixture::~CloudFixture() { stop(); }

// The flag is set under mutex_ so that a handler between testing its condition and going to sleep
// cannot miss the wake-up. The three notifications must come before server_.stop(): it joins the
// server's threads, and one still waiting for a permit would keep it from returning. stopping_ is
// not cleared again, so later waits for a gate or hold give up at once.
void CloudFixture::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  gate_cv_.notify_all();
  hold_cv_.notify_all();
  lease_cv_.notify_all();
  server_.stop();
}

void CloudFixture::queue_gateway_script(GatewayScript script) {
  std::lock_guard lock(mutex_);
  scripts_.push_back(std::move(script));
}

void CloudFixture::set_gateway_echo(std::optional<GatewayEcho> echo) {
  std::lock_guard lock(mutex_);
  echo_ = std::move(echo);
}

namespace {

// The echo of a request body: "echo", the matching words of the user messages after the last answer, the
// end word; as `deltas` stream pieces and the completion.
std::vector<GatewayEvent> echo_events(const nlohmann::json& body, const GatewayEcho& echo,
                                      std::set<std::string>& seen) {
  // The walk goes backwards from the last message and stops at an assistant one; putting each user
  // message in front restores their order. The whole message is dumped, so the pattern runs over
  // JSON text, in which a quote or newline appears escaped.
  std::string newest;
  const auto* messages = body.contains("context") && body["context"].is_object() && body["context"].contains("messages")
                             ? &body["context"]["messages"]
                             : nullptr;
  if (messages && messages->is_array()) {
    for (auto it = messages->rbegin(); it != messages->rend(); ++it) {
      const std::string role = it->is_object() ? it->value("role", "") : "";
      if (role == "assistant") break;
      if (role == "user") newest = it->dump() + newest;
    }
  }
  std::vector<std::string> words{"echo"};
  const std::regex word(echo.pattern);
  // `seen` is echoed_words_, which lasts as long as the fixture: a word is echoed once over all
  // requests, and once only when it occurs twice in this one.
  for (std::sregex_iterator m(newest.begin(), newest.end(), word), end; m != end; ++m)
    if (seen.insert(m->str()).second) words.push_back(m->str());
  words.push_back(echo.end_word);
  std::string text;
  for (const auto& w : words) text += (text.empty() ? "" : " ") + w;
  std::vector<GatewayEvent> events;
  const std::size_t pieces = static_cast<std::size_t>(std::max(1, echo.deltas));
  // Rounded up, so there are at most `pieces` pieces: "echo echo-end" has 13 bytes, and 3 deltas
  // give a step of (13 + 2) / 3 = 5 and pieces of 5, 5 and 3 bytes. A deltas value below 1 counts
  // as 1.
  const std::size_t step = (text.size() + pieces - 1) / pieces;
  for (std::size_t at = 0; at < text.size();) {
    // Pieces end on a character boundary of the UTF-8 text.
    std::size_t next = std::min(text.size(), at + step);
    while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
    events.push_back({"content.delta", nlohmann::json{{"delta", text.substr(at, next - at)}}.dump()});
    at = next;
  }
  events.push_back({"response.completed",
                    nlohmann::json{{"stop_reason", "end_turn"}, {"usage", {{"input", 3}, {"output", 2}}}}.dump()});
  return events;
}

}  // namespace

// A permit is counted, not just signalled, so a release that comes before the script reaches its
// gate is kept for it.
void CloudFixture::release_gateway_gate() {
  {
    std::lock_guard lock(mutex_);
    ++gate_permits_;
  }
  gate_cv_.notify_all();
}

// Each pass uses up one permit, so of several waiting answers one goes on per release and the
// others sleep again. False means the fixture is stopping, and the caller leaves without answering
// further.
bool CloudFixture::wait_gate() {
  std::unique_lock lock(mutex_);
  gate_cv_.wait(lock, [&] { return stopping_ || gate_permits_ > 0; });
  if (stopping_) return false;
  --gate_permits_;
  return true;
}

void CloudFixture::play_script(const GatewayScript& script, bool streamed, TestExchange& exchange) {
  net::HttpHeaders headers;
  {
    std::lock_guard lock(mutex_);
    headers = extra_headers_;
  }
  // An error status wins over everything else in the script: the gate, events, delays and timeline
  // are ignored, also for a streamed request.
  if (script.status != 200) {
    exchange.respond(script.status, script.body, with_type(headers, "application/json"));
    return;
  }
  if (!streamed) {
    // Without a stream there is no event to count to, so any gate_before value, 0 included, holds
    // the whole JSON answer.
    if (script.gate_before && !wait_gate()) return;
    exchange.respond(200, script.body, with_type(headers, "application/json"));
    return;
  }
  if (script.timeline) script.timeline->mark_received();
  if (!exchange.begin_chunked(200, with_type(headers, "text/event-stream"))) return;
  for (std::size_t i = 0; i < script.events.size(); ++i) {
    // The gate comes before the pause, so first_event_delay starts only once the gate opens. The
    // head is already sent by then. An index equal to the number of events is not reached here and
    // holds nothing.
    if (script.gate_before == i && !wait_gate()) return;
    // ---- timed streams (for the benchmarks) ----
    const auto pause = i == 0 ? script.first_event_delay : script.event_interval;
    if (pause.count() > 0 && !exchange.pause(pause)) return;
    // Stamped before the write, so a client cannot see an event earlier than its recorded time. A
    // write that then fails has left its stamp, and `written` can be one longer than the events
    // delivered.
    if (script.timeline) script.timeline->mark_written();
    // ---- end of timed streams ----
    if (!exchange.chunk(event_stream_text({script.events[i]}, "\n\n"))) return;
  }
  if (script.reset_after_events) {
    exchange.reset();
    return;
  }
  if (script.stall_after_events) {
    exchange.pause(std::chrono::minutes(10));
    exchange.close();
    return;
  }
  exchange.end_chunked();
}

std::string CloudFixture::base_url() const {
  // The URL of "/" ends in a slash; dropping it lets paths that begin with one be appended
  // directly.
  std::string url = server_.url("/");
  url.pop_back();
  return url;
}

void CloudFixture::set_gateway_mode(GatewayMode mode) {
  std::lock_guard lock(mutex_);
  mode_ = mode;
}
void CloudFixture::set_gateway_events(std::vector<GatewayEvent> events) {
  std::lock_guard lock(mutex_);
  events_ = std::move(events);
}
void CloudFixture::set_gateway_json_answer(std::string json_text) {
  std::lock_guard lock(mutex_);
  json_answer_ = std::move(json_text);
}
void CloudFixture::set_gateway_headers(net::HttpHeaders headers) {
  std::lock_guard lock(mutex_);
  extra_headers_ = std::move(headers);
}
void CloudFixture::queue_gateway_answer(int status, std::string json_body) {
  std::lock_guard lock(mutex_);
  queued_answers_.emplace_back(status, std::move(json_body));
}
void CloudFixture::set_session_key(std::optional<std::string> key) {
  std::lock_guard lock(mutex_);
  session_key_ = std::move(key);
}

// Filters the server's own record, so requests refused with 400 or 401 are included.
std::vector<TestRequest> CloudFixture::gateway_requests() const {
  std::vector<TestRequest> out;
  for (auto& r : server_.requests())
    if (r.path == kGatewayPath) out.push_back(r);
  return out;
}

bool CloudFixture::wait_for_gateway_requests(std::size_t count, std::chrono::milliseconds limit) const {
  return server_.wait_for_requests(
      [&](const std::vector<TestRequest>& requests) {
        std::size_t n = 0;
        for (const auto& r : requests) n += r.path == kGatewayPath;
        return n >= count;
      },
      limit);
}

std::vector<nlohmann::json> CloudFixture::gateway_bodies() const {
  std::vector<nlohmann::json> out;
  for (auto& r : gateway_requests()) {
    auto parsed = parse_json(r.body);
    // A body that does not parse becomes a JSON null instead of being skipped, which keeps the
    // positions equal to those of gateway_requests().
    out.push_back(parsed ? *parsed : nlohmann::json());
  }
  return out;
}

std::vector<GatewayEvent> CloudFixture::default_events() {
  return {
      {"response.started",
       R"({"response_id":"resp-1","route":{"logical_model":"default-chat","provider":"fixture","api":"responses","model":"fixture-model","endpoint_id":"ep-1"}})"},
      {"content.delta", R"({"delta":"Hello"})"},
      {"content.delta", R"({"delta":" world"})"},
      {"response.completed", R"({"stop_reason":"end_turn","usage":{"input":12,"output":3}})"},
  };
}

std::string CloudFixture::default_json_answer() {
  return R"({"content":[{"type":"text","text":"Hello world"}],"stop_reason":"end_turn","usage":{"input":12,"output":3}})";
}

std::string CloudFixture::event_stream_text(const std::vector<GatewayEvent>& events,
                                            const std::string& separator) {
  std::string out;
  for (const auto& e : events) {
    // Line ends follow the separator, so a CRLF stream is CRLF throughout. Each event gets one
    // data line, so its data must not hold a raw line break.
    const std::string line_end = separator == "\r\n\r\n" ? "\r\n" : "\n";
    out += "event: " + e.event + line_end + "data: " + e.data + separator;
  }
  return out;
}

void CloudFixture::handle_gateway(const TestRequest& request, TestExchange& exchange) {
  GatewayMode mode;
  std::vector<GatewayEvent> events;
  std::string json_answer;
  net::HttpHeaders headers;
  std::optional<std::string> key;
  int count;
  {
    std::lock_guard lock(mutex_);
    mode = mode_;
    events = events_;
    json_answer = json_answer_;
    headers = extra_headers_;
    key = session_key_;
    // Counted before any check, so requests that are refused or scripted count too: Once503ThenOk
    // gives its 503 only if the very first request on this route gets as far as the mode.
    count = ++gateway_count_;
  }

  // The wire contract first: a JSON body of the gateway's schema with a bearer credential.
  auto body = parse_json(request.body);
  if (!body || !body->is_object() || body->value("schema_version", "") != "tarvo.ai.response.v1" ||
      request.header("Content-Type").find("application/json") == std::string::npos) {
    exchange.respond(400, R"({"error":{"type":"invalid_request_error","message":"bad request body"}})",
                     with_type(headers, "application/json"));
    return;
  }
  const std::string auth = request.header("Authorization");
  // With no session key set, any value after "Bearer " passes. Unauthorized401 is tested here
  // rather than with the other modes, so it comes ahead of scripts and queued answers and uses
  // none of them up.
  if (auth.rfind("Bearer ", 0) != 0 || (key && auth != "Bearer " + *key) ||
      mode == GatewayMode::Unauthorized401) {
    exchange.respond(401, R"({"error":{"type":"authentication_error","message":"Session key revoked"}})",
                     with_type(headers, "application/json"));
    return;
  }
  const bool streamed = body->value("stream", false);
  std::optional<GatewayScript> script;
  {
    std::lock_guard lock(mutex_);
    // Takes the oldest script that fits and leaves the rest in order. With a streamed_only script
    // A queued before B, a JSON request takes B and A stays for the next streamed one. Finding and
    // removing under one lock keeps two requests from playing the same script.
    auto it = std::find_if(scripts_.begin(), scripts_.end(),
                           [streamed](const GatewayScript& s) { return streamed || !s.streamed_only; });
    if (it != scripts_.end()) {
      script = std::move(*it);
      scripts_.erase(it);
    }
  }
  if (script) {
    play_script(*script, streamed, exchange);
    return;
  }
  // A queued answer does not look at `streamed`: a streamed request also gets it whole, as JSON.
  std::optional<std::pair<int, std::string>> queued;
  {
    std::lock_guard lock(mutex_);
    if (!queued_answers_.empty()) {
      queued = std::move(queued_answers_.front());
      queued_answers_.pop_front();
    }
  }
  if (queued) {
    exchange.respond(queued->first, queued->second, with_type(headers, "application/json"));
    return;
  }
  std::optional<GatewayEcho> echo;
  {
    std::lock_guard lock(mutex_);
    echo = echo_;
  }
  if (echo && streamed) {
    GatewayScript echoed;
    {
      // Held while the events are built because echo_events both reads and extends echoed_words_,
      // which requests on other threads share.
      std::lock_guard lock(mutex_);
      echoed.events = echo_events(*body, *echo, echoed_words_);
    }
    echoed.first_event_delay = echo->first_event_delay;
    echoed.event_interval = echo->event_interval;
    play_script(echoed, true, exchange);
    return;
  }

  // Only modes that answer without the normal content return here; Once503ThenOk after its first
  // request and the stream variants go on to the code below.
  switch (mode) {
    case GatewayMode::Always503:
      exchange.respond(503, R"({"error":{"type":"overloaded","message":"try again"}})",
                       with_type(headers, "application/json"));
      return;
    case GatewayMode::Once503ThenOk:
      if (count == 1) {
        exchange.respond(503, R"({"error":{"type":"overloaded","message":"try again"}})",
                         with_type(headers, "application/json"));
        return;
      }
      break;
    case GatewayMode::BadRequest400:
      exchange.respond(400, R"({"error":{"type":"invalid_request_error","message":"no such model"}})",
                       with_type(headers, "application/json"));
      return;
    case GatewayMode::ConnectionReset:
      exchange.reset();
      return;
    case GatewayMode::StallBeforeHead:
      exchange.pause(std::chrono::minutes(10));
      exchange.close();
      return;
    default:
      break;
  }

  // The modes that alter the stream need a stream: under MissingCompletion or StallAfterHead, for
  // example, a request that is not streamed gets the plain JSON answer.
  const bool as_events =
      mode == GatewayMode::EventStreamAlways || (streamed && mode != GatewayMode::JsonAnswer);
  if (!as_events) {
    exchange.respond(200, json_answer, with_type(headers, "application/json"));
    return;
  }

  if (mode == GatewayMode::MissingCompletion) {
    std::vector<GatewayEvent> kept;
    for (auto& e : events)
      if (e.event != "response.completed") kept.push_back(e);
    events = std::move(kept);
  } else if (mode == GatewayMode::ResponseError) {
    // Goes in front of the last event, which is the completion in the default list. The configured
    // list must hold at least one event for end() - 1 to be valid.
    events.insert(
        events.end() - 1,
        GatewayEvent{"response.error", R"({"error":{"type":"upstream_error","message":"model failed"}})"});
  }
  const std::string separator = mode == GatewayMode::CrlfSeparators ? "\r\n\r\n" : "\n\n";
  if (!exchange.begin_chunked(200, with_type(headers, "text/event-stream"))) return;
  if (mode == GatewayMode::StallAfterHead) {
    exchange.pause(std::chrono::minutes(10));
    exchange.close();
    return;
  }
  if (mode == GatewayMode::TinyChunks) {
    const std::string text = event_stream_text(events, separator);
    // The cuts ignore line and event boundaries: the first chunk is just "event: ", and a
    // separator can be split between two chunks. substr shortens the last piece.
    for (std::size_t i = 0; i < text.size(); i += 7) {
      if (!exchange.chunk(std::string_view(text).substr(i, 7))) return;
      exchange.pause(std::chrono::milliseconds(1));
    }
  } else {
    for (const auto& e : events)
      if (!exchange.chunk(event_stream_text({e}, separator))) return;
  }
  exchange.end_chunked();
}

// Saves the override in force before replacing it, so nested scopes work when they end in reverse
// order: the inner one gives back the outer one's URLs.
ScopedCloudEnv::ScopedCloudEnv(const std::string& base_url) : saved_(auth::cloud_base_urls_override()) {
  auth::set_cloud_base_urls_override(auth::CloudEndpoints{base_url, base_url});
}

ScopedCloudEnv::~ScopedCloudEnv() { auth::set_cloud_base_urls_override(saved_); }

// ---- the cloud-storage API ----

void CloudFixture::put_storage_item(std::string id, StorageItem item) {
  std::lock_guard lock(mutex_);
  storage_items_[std::move(id)] = std::move(item);
}

void CloudFixture::set_storage_auth_mode(StorageAuthMode mode) {
  std::lock_guard lock(mutex_);
  storage_auth_ = mode;
}

void CloudFixture::queue_storage_answer(int status, std::string body, net::HttpHeaders headers) {
  std::lock_guard lock(mutex_);
  storage_answers_.push_back(StorageAnswer{status, std::move(body), std::move(headers)});
}

std::vector<TestRequest> CloudFixture::storage_requests() const {
  std::lock_guard lock(mutex_);
  return storage_requests_;
}

// The first values are 7, 138 and 13 (269 & 0xff), and index 256 gives 7 again. The static is
// built once, even with several threads asking, and the reference stays valid after the call.
const std::string& CloudFixture::generated_block() {
  // Period 256 ((i * 131 + 7) & 0xff), so the block repeated is the same pattern throughout.
  static const std::string block = [] {
    std::string b(64 * 1024, '\0');
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>((i * 131 + 7) & 0xff);
    return b;
  }();
  return block;
}

void CloudFixture::play_item(const StorageItem& item, TestExchange& exchange) {
  if (item.head_delay.count() > 0 && !stay_silent(exchange, item.head_delay)) return;
  if (item.raw_head) {
    (void)exchange.write_raw(*item.raw_head + item.content);
    exchange.close();
    return;
  }
  net::HttpHeaders headers;
  headers.set("Content-Type", "application/octet-stream");
  if (item.digest) headers.set("X-Tarvo-Content-SHA256", *item.digest);
  // Real content wins: generated_size counts only while content is empty. With neither set, the
  // total is 0 and the answer has an empty body.
  const bool generated = item.content.empty() && item.generated_size > 0;
  const std::uint64_t total = generated ? item.generated_size : item.content.size();
  if (item.declare_length ? !exchange.begin_fixed(200, total, headers) : !exchange.begin_chunked(200, headers))
    return;
  // The generated bytes are the block repeated; its pattern repeats within the block, so a run of the
  // block's period followed by as many bytes as the longest piece holds every piece whole, and serving a
  // piece copies nothing: the cloud stays faster than whoever downloads from it.
  static const std::string run = [] {
    // 64 KiB plus 4 MiB is exactly 65 blocks. A piece starts at most at offset 65535 and is at
    // most 4 MiB long, so it ends within the run.
    const std::string& block = generated_block();
    std::string r;
    r.reserve(block.size() + kLongestGeneratedPiece);
    while (r.size() < block.size() + kLongestGeneratedPiece) r += block;
    return r;
  }();
  const std::size_t period = generated_block().size();
  std::uint64_t sent = 0;
  std::size_t chunks = 0;
  while (sent < total) {
    // These checks run only while bytes remain. A body of 128 KiB in 64 KiB chunks is checked at
    // counts 0 and 1, so a value of 2 has no effect. The hold comes first, so a body can be held
    // and then cut or stalled at the same count.
    if (item.hold_after_chunks && chunks == *item.hold_after_chunks && !hold_body()) return;
    if (item.cut_after_chunks && chunks == *item.cut_after_chunks) {
      exchange.close();
      return;
    }
    if (item.stall_after_chunks && chunks == *item.stall_after_chunks) {
      (void)stay_silent(exchange, std::chrono::hours(1));  // ends when the server stops or the client leaves
      return;
    }
    // chunk_bytes must be above 0, since `sent` grows by n alone. The last piece is whatever
    // remains.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(item.chunk_bytes, total - sent));
    std::string_view piece;
    std::string part;
    if (generated && n <= kLongestGeneratedPiece) {
      piece = std::string_view(run).substr(static_cast<std::size_t>(sent % period), n);
    } else if (generated) {
      part.reserve(n);
      // Only for pieces above 4 MiB. The run ends on a block boundary, so going on from offset 0
      // continues the pattern without a jump.
      for (std::size_t at = static_cast<std::size_t>(sent % period); part.size() < n; at = 0)
        part.append(run, at, std::min(run.size() - at, n - part.size()));
      piece = part;
    } else {
      piece = std::string_view(item.content).substr(static_cast<std::size_t>(sent), n);
    }
    // A declared length was already sent in the head, so its bytes go out raw; otherwise each
    // piece is framed as a chunk. A failed write is counted for wait_for_storage_bodies_left.
    if (!(item.declare_length ? exchange.write_raw(piece) : exchange.chunk(piece))) {
      note_body_left();
      return;
    }
    sent += n;
    ++chunks;
  }
  if (!item.declare_length) (void)exchange.end_chunked();
}

void CloudFixture::handle_storage(const TestRequest& request, TestExchange& exchange) {
  std::optional<StorageAnswer> scripted;
  std::optional<StorageItem> item;
  bool refuse = false;
  {
    std::unique_lock lock(mutex_);
    // Recorded before anything can reset, hold or refuse the request, so storage_requests() shows
    // those as well.
    storage_requests_.push_back(request);
    if (reset_next_ && request.method == reset_next_->first &&
        request.path.rfind(reset_next_->second, 0) == 0) {
      // With times 2, the first match leaves 1 and the second brings it to 0 and clears the rule;
      // the third request is answered normally.
      if (--resets_left_ <= 0) reset_next_.reset();
      lock.unlock();
      exchange.reset();
      return;
    }
    const bool lease_request = request.method == "POST" && request.path == "/v1/cloud-storage/execution-leases";
    // Only the front answer is considered, so one waiting for another path keeps those behind it
    // back. An execution-leases answer is taken by a POST alone; an answer for another path
    // accepts any method. Either goes out ahead of the key check.
    if (!lease_answers_.empty() && request.path == "/v1/cloud-storage/" + lease_answers_.front().path &&
        (lease_request || lease_answers_.front().path != "execution-leases")) {
      LeaseAnswer next = std::move(lease_answers_.front());
      lease_answers_.pop_front();
      if (lease_request) {
        // With exceptions off, a malformed body is stored as a discarded value instead of
        // throwing, and it still counts for wait_for_lease_requests.
        lease_bodies_.push_back(nlohmann::json::parse(request.body, nullptr, false));
        note_scripted_grant(lease_bodies_.back(), next.status, next.body,
                            request.header("X-Tarvo-Device-Id"));
      }
      lease_cv_.notify_all();
      if (next.hold) {
        // The wait gives up mutex_ while it sleeps, so other requests and the setters go on. The
        // body is recorded and the grant noted before this, so a test can see the request while
        // its answer is held.
        lease_cv_.wait(lock, [&] { return stopping_ || lease_hold_permits_ > 0; });
        if (stopping_) return;
        --lease_hold_permits_;
      }
      lock.unlock();
      exchange.respond(next.status, next.body, with_type({}, "application/json"));
      return;
    }
    // Ahead of the refusals: a request with no key still uses up a queued answer, and a pending
    // Unauthorized401Once stays pending.
    if (!storage_answers_.empty()) {
      scripted = std::move(storage_answers_.front());
      storage_answers_.pop_front();
    } else if (storage_key_refused(request)) {
      refuse = true;
    } else if (storage_auth_ != StorageAuthMode::Normal) {
      refuse = true;
      if (storage_auth_ == StorageAuthMode::Unauthorized401Once) storage_auth_ = StorageAuthMode::Normal;
    } else {
      const std::string prefix = "/v1/cloud-storage/items/";
      const std::string suffix = "/content";
      // The size test requires an id of at least one character and keeps the length computed for
      // substr from wrapping. The prefix has 24 characters and the suffix 8, so a path of 33
      // leaves a one-letter id.
      if (request.method == "GET" && request.path.rfind(prefix, 0) == 0 && request.path.size() > prefix.size() + suffix.size() &&
          request.path.compare(request.path.size() - suffix.size(), suffix.size(), suffix) == 0) {
        const std::string id = request.path.substr(prefix.size(), request.path.size() - prefix.size() - suffix.size());
        auto it = storage_items_.find(id);
        if (it != storage_items_.end()) {
          // A copy, so the faults change this answer only, and the body can be played without
          // mutex_ even if the test replaces the item meanwhile.
          item = it->second;
          apply_content_faults(*item);
        }
      }
    }
  }
  const auto json_type = with_type({}, "application/json");
  if (scripted) {
    net::HttpHeaders headers = scripted->headers;
    // JSON is only the default; a scripted answer that brings its own Content-Type keeps it.
    if (!headers.get("Content-Type")) headers.set("Content-Type", "application/json");
    exchange.respond(scripted->status, scripted->body, headers);
  } else if (refuse) {
    exchange.respond(401, R"({"error":{"code":"unauthorized","message":"会话已失效"}})", json_type);
  } else if (item) {
    play_item(*item, exchange);
  } else if (auto stored = store_answer(request)) {
    // Reached only when no item from put_storage_item matched, so such an item hides one of the
    // same id in the item store.
    exchange.respond(stored->first, stored->second, json_type);
  } else if (request.path.find("/content") != std::string::npos) {
    // A content path that nothing serves is a 404, while any other unclaimed path gets a plain
    // 200, so calls a test did not prepare for succeed.
    exchange.respond(404, R"({"error":{"code":"not_found","message":"内容不存在"}})", json_type);
  } else {
    exchange.respond(200, R"({"data":{"ok":true}})", json_type);
  }
}

void CloudFixture::set_storage_page_size(std::size_t size) {
  std::lock_guard lock(mutex_);
  // A size of 0 becomes 1, so a page has room for at least one item.
  page_size_ = std::max<std::size_t>(size, 1);
}

void CloudFixture::put_storage_conflict(nlohmann::json record) {
  std::lock_guard lock(mutex_);
  conflicts_.push_back(std::move(record));
}

void CloudFixture::queue_lease_answers(std::vector<LeaseAnswer> answers) {
  std::lock_guard lock(mutex_);
  for (auto& answer : answers) lease_answers_.push_back(std::move(answer));
}

bool CloudFixture::wait_for_lease_requests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return lease_cv_.wait_for(lock, limit, [&] { return lease_bodies_.size() >= count; });
}

void CloudFixture::release_lease_hold() {
  {
    std::lock_guard lock(mutex_);
    ++lease_hold_permits_;
  }
  lease_cv_.notify_all();
}

std::vector<nlohmann::json> CloudFixture::execution_lease_bodies() const {
  std::lock_guard lock(mutex_);
  return lease_bodies_;
}

bool CloudFixture::hold_body() {
  std::unique_lock lock(mutex_);
  // Announced before the wait, so wait_for_storage_hold returns while the body is still held.
  // hold_cv_ also serves waiters for permits and for departed clients, which is why it is notified
  // with notify_all: waking a single thread could pick one whose condition is still false.
  ++holds_reached_;
  hold_cv_.notify_all();
  hold_cv_.wait(lock, [&] { return stopping_ || hold_permits_ > 0; });
  if (stopping_) return false;
  --hold_permits_;
  return true;
}

bool CloudFixture::wait_for_storage_hold(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  if (!hold_cv_.wait_for(lock, limit, [&] { return holds_reached_ > 0; })) return false;
  // Takes one arrival, so a second call waits for another body to reach its hold.
  --holds_reached_;
  return true;
}

// True means the whole time passed with the client still there.
bool CloudFixture::stay_silent(TestExchange& exchange, std::chrono::milliseconds d) {
  // Looked at in short steps: the client's leaving shows only on its socket.
  const auto until = std::chrono::steady_clock::now() + d;
  for (;;) {
    if (exchange.peer_gone()) {
      note_body_left();
      return false;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) return true;
    // Steps of at most 20 ms bound how late a client's leaving is noticed; the last step is cut to
    // the time left, so the silence does not overrun by a full step.
    if (!exchange.pause(std::min(left, std::chrono::milliseconds(20)))) return false;
  }
}

void CloudFixture::note_body_left() {
  {
    std::lock_guard lock(mutex_);
    ++bodies_left_;
  }
  hold_cv_.notify_all();
}

// The count is not used up by a wait, so `count` is a total since the fixture began, not the
// number since the last call.
bool CloudFixture::wait_for_storage_bodies_left(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return hold_cv_.wait_for(lock, limit, [&] { return bodies_left_ >= count; });
}

void CloudFixture::release_storage_hold() {
  {
    std::lock_guard lock(mutex_);
    ++hold_permits_;
  }
  hold_cv_.notify_all();
}

// ---- end of the cloud-storage API ----

}  // namespace tarvo::test
