/*
 * Answers Bot API calls for tests through an HTTP test server and keeps what the calls did. The
 * route hands requests to handle, which tries control paths, then file downloads, then bot
 * methods. A bot call passes reachability, hold, blocked chat and scripted fault in that order
 * before its normal answer is built. Test threads and request handlers share their state under
 * mutex_, and changed_ wakes long polls, held calls and wait_held. Delivered messages stay in
 * sent_, where edits and deletions apply, so chat_texts and chat_messages show what a chat would
 * now display.
 */
#include "support/im/telegram_bot_fixture.h"

#include <algorithm>

namespace tarvo::test {

namespace {

// Takes what follows the last slash, so "/bot<token>/sendMessage" gives "sendMessage" whatever the
// token is. A path without a slash is returned whole.
std::string method_of(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::int64_t query_int(const std::string& query, const std::string& key, std::int64_t fallback) {
  // The added "&" lets the first parameter match like the others and stops "user" from matching
  // inside "superuser". It also shifts positions by one, so the match index is where the key
  // starts in the unprefixed query: for "a=1&user=7" and "user" it is 4, and the value starts at 4
  // + 4 + 1 = 9.
  auto at = ("&" + query).find("&" + key + "=");
  if (at == std::string::npos) return fallback;
  try {
    // stoll stops at the first character that is not part of the number, so the following "&"
    // needs no cutting. An empty, non-numeric or overflowing value throws and gives the fallback.
    return std::stoll(query.substr(at + key.size() + 1));
  } catch (...) {
    return fallback;
  }
}

// A query value with "+" and %XX decoded.
std::string query_text(const std::string& query, const std::string& key) {
  auto at = ("&" + query).find("&" + key + "=");
  if (at == std::string::npos) return {};
  std::string raw = query.substr(at + key.size() + 1);
  // The value is cut at "&" before decoding, so an encoded %26 stays part of the text instead of
  // ending it.
  raw = raw.substr(0, raw.find('&'));
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '+') {
      out.push_back(' ');
    } else if (raw[i] == '%' && i + 2 < raw.size()) {
      out.push_back(static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(raw[i]);
    }
  }
  return out;
}

void respond_json(TestExchange& ex, int status, const nlohmann::json& body) {
  net::HttpHeaders h;
  h.set("Content-Type", "application/json");
  ex.respond(status, body.dump(), h);
}

// The Bot API's error shape. Callers pass the same code here and as the HTTP status, so a client
// sees one code whichever it reads.
nlohmann::json failure(int code, const std::string& description) {
  return {{"ok", false}, {"error_code", code}, {"description", description}};
}

}  // namespace

TelegramBotFixture::TelegramBotFixture(std::string token)
    : token_(std::move(token)), server_(std::make_unique<HttpTestServer>()) {
  // The handler captures this, so the fixture must stay at its address for as long as the server
  // can run requests.
  server_->route("*", "/*", [this](const TestRequest& r, TestExchange& ex) { handle(r, ex); });
}

TelegramBotFixture::~TelegramBotFixture() {
  {
    std::lock_guard lock(mutex_);
    // The flag is set and the waiters woken before the server stops: a held call or a long poll
    // sleeps inside a handler and would otherwise still be waiting while the server shuts down.
    stopping_ = true;
  }
  changed_.notify_all();
  server_->stop();
}

std::string TelegramBotFixture::base_url() const {
  // Trailing slashes are dropped because callers append paths such as "/bot<token>/getMe". A
  // doubled slash would match neither prefix in handle and be answered with 401.
  auto url = server_->url("");
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::int64_t TelegramBotFixture::push_update(nlohmann::json update) {
  std::int64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    // An update may bring its own id. The counter then moves past it but never back: with the next
    // id at 5, pushing id 10 makes the next one 11, while pushing id 3 leaves it at 5.
    if (!update.contains("update_id")) update["update_id"] = next_update_id_;
    id = update["update_id"].get<std::int64_t>();
    next_update_id_ = std::max(next_update_id_, id + 1);
    updates_.push_back(std::move(update));
  }
  changed_.notify_all();
  return id;
}

std::int64_t TelegramBotFixture::push_text(std::int64_t user_id, std::string text, std::string first_name) {
  std::int64_t message_id = 0;
  {
    // The lock ends before push_update is called, since that method takes mutex_ itself. The
    // counter is shared with the bot's own sends, so the ids of user and bot messages do not
    // collide.
    std::lock_guard lock(mutex_);
    message_id = next_message_id_++;
  }
  return push_update({{"message",
                       {{"message_id", message_id},
                        {"date", 1767000000},
                        {"from", {{"id", user_id}, {"is_bot", false}, {"first_name", first_name}}},
                        {"chat", {{"id", user_id}, {"type", "private"}}},
                        {"text", text}}}});
}

std::int64_t TelegramBotFixture::message_id_of(std::int64_t update_id) const {
  std::lock_guard lock(mutex_);
  // Updates stay in updates_ after delivery, so this also finds ones a client has already fetched.
  // An unknown update, or one without a message, gives 0.
  for (const auto& u : updates_)
    if (u.value("update_id", std::int64_t{0}) == update_id && u.contains("message"))
      return u["message"].value("message_id", std::int64_t{0});
  return 0;
}

// While on, getUpdates returns all stored updates whatever offset was asked for, so a client
// receives again what it has already confirmed.
void TelegramBotFixture::ignore_offset(bool on) {
  std::lock_guard lock(mutex_);
  ignore_offset_ = on;
}

void TelegramBotFixture::script(const std::string& method, TelegramFault fault) {
  std::lock_guard lock(mutex_);
  // Faults queue up per method and each call takes one from the front. Pass fills a slot without
  // failing: Pass then Drop lets the first call through and resets the second. File downloads use
  // the key "file".
  faults_[method].push_back(std::move(fault));
}

std::size_t TelegramBotFixture::scripted_left(const std::string& method) const {
  std::lock_guard lock(mutex_);
  auto it = faults_.find(method);
  return it == faults_.end() ? 0 : it->second.size();
}

void TelegramBotFixture::block_chat(std::int64_t chat_id, bool blocked) {
  std::lock_guard lock(mutex_);
  if (blocked)
    blocked_.insert(chat_id);
  else
    blocked_.erase(chat_id);
}

void TelegramBotFixture::set_reachable(bool reachable) {
  {
    std::lock_guard lock(mutex_);
    // The wake-up below matters for long polls already waiting: they notice the change and reset
    // their connection instead of sitting out their timeout.
    unreachable_ = !reachable;
  }
  changed_.notify_all();
}

void TelegramBotFixture::hold_next(const std::string& method) {
  std::lock_guard lock(mutex_);
  // The call that gets held removes this entry, so a later call of the same method passes.
  // Clearing released_ is needed because an earlier release leaves it true, and the new hold would
  // then end at once.
  hold_next_.insert(method);
  released_ = false;
}

void TelegramBotFixture::release() {
  std::lock_guard lock(mutex_);
  released_ = true;
  changed_.notify_all();
}

bool TelegramBotFixture::wait_held(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // held_ counts calls waiting right now and drops again once they go on, so wait here before
  // calling release. False means the limit passed first.
  return changed_.wait_for(lock, limit, [&] { return held_ >= n; });
}

void TelegramBotFixture::forget_message(std::int64_t message_id) {
  std::lock_guard lock(mutex_);
  // Only replies to this id are refused from now on; the message itself stays in sent_ and in the
  // chat views.
  forgotten_.insert(message_id);
}

std::vector<TestRequest> TelegramBotFixture::requests(const std::string& method) const {
  std::vector<TestRequest> out;
  for (auto& r : server_->requests())
    if (method_of(r.path) == method) out.push_back(r);
  return out;
}

// Gives each call's fields as one JSON object, however they were sent. For an uploaded file the
// value is its file name, not its content.
std::vector<nlohmann::json> TelegramBotFixture::bodies(const std::string& method) const {
  std::vector<nlohmann::json> out;
  for (auto& r : requests(method)) {
    auto type = r.header("content-type");
    if (type.find("multipart/form-data") != std::string::npos) {
      nlohmann::json fields = nlohmann::json::object();
      for (auto& f : parse_multipart(r.body, type)) fields[f.name] = f.file_name ? *f.file_name : f.value;
      out.push_back(std::move(fields));
    } else {
      // Parsing without exceptions yields a discarded value for an empty or non-JSON body, which
      // leads to the query being used instead.
      auto body = nlohmann::json::parse(r.body, nullptr, false);
      if (body.is_discarded()) {
        // A GET (or a form) carries its parameters in the query: they stand in as the fields.
        body = nlohmann::json::object();
        std::size_t pos = 0;
        while (pos < r.query.size()) {
          // The last pair has no "&" after it, so min turns npos into the end of the query. For
          // "offset=5&timeout=0" the first pair ends at 8 and the next starts at 9. Values stay
          // strings here, so offset is "5" and not 5; a repeated key keeps its first value.
          const auto end = std::min(r.query.find('&', pos), r.query.size());
          const auto pair = r.query.substr(pos, end - pos);
          const auto eq = pair.find('=');
          if (eq != std::string::npos) body[pair.substr(0, eq)] = query_text(r.query, pair.substr(0, eq));
          pos = end + 1;
        }
      }
      out.push_back(std::move(body));
    }
  }
  return out;
}

bool TelegramBotFixture::wait_for_calls(const std::string& method, std::size_t count,
                                        std::chrono::milliseconds limit) const {
  // Matching requests are counted over the whole list the server passes, so calls made before this
  // wait count too.
  return server_->wait_for_requests(
      [&](const std::vector<TestRequest>& all) {
        return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const TestRequest& r) {
                 return method_of(r.path) == method;
               })) >= count;
      },
      limit);
}

void TelegramBotFixture::handle(const TestRequest& request, TestExchange& ex) {
  const std::string& path = request.path;
  std::string bot_prefix = "/bot" + token_ + "/";
  std::string file_prefix = "/file/bot" + token_ + "/";
  // The control paths let a test drive the fixture over HTTP. They come before the reachability
  // check and so keep working while the bot is set unreachable.
  if (path == "/_control/push_text") {
    auto text = query_text(request.query, "text");
    auto name = query_text(request.query, "name");
    const auto id = push_text(query_int(request.query, "user", 42), text, name.empty() ? "Ann" : name);
    respond_json(ex, 200, {{"update_id", id}});
    return;
  }
  if (path == "/_control/ignore_offset") {
    ignore_offset(query_text(request.query, "on") == "1");
    respond_json(ex, 200, nlohmann::json(true));
    return;
  }
  if (path == "/_control/calls") {
    respond_json(ex, 200, bodies(query_text(request.query, "method")));
    return;
  }
  if (path.rfind(file_prefix, 0) == 0) {
    std::optional<TelegramFault> fault;
    {
      std::lock_guard lock(mutex_);
      // Downloads have no method name, so their faults are queued under "file". Only NotFound and
      // Unauthorized change the answer; another kind is used up and the content is served.
      auto it = faults_.find("file");
      if (it != faults_.end() && !it->second.empty()) {
        fault = it->second.front();
        it->second.pop_front();
      }
    }
    if (fault && fault->kind == TelegramFault::Kind::NotFound) {
      ex.respond(404, "Not Found");
      return;
    }
    if (fault && fault->kind == TelegramFault::Kind::Unauthorized) {
      ex.respond(401, "Unauthorized");
      return;
    }
    // The content is derived from the path, so a test can tell which file was fetched: getFile for
    // id "abc" gives "files/abc", and downloading that returns "file:files/abc".
    ex.respond(200, "file:" + path.substr(file_prefix.size()));
    return;
  }
  // A wrong or absent token lands here, as does any other unknown path.
  if (path.rfind(bot_prefix, 0) != 0) {
    respond_json(ex, 401, failure(401, "Unauthorized"));
    return;
  }
  auto method = path.substr(bot_prefix.size());
  {
    std::lock_guard lock(mutex_);
    if (unreachable_) {
      ex.reset();
      return;
    }
  }
  {
    std::unique_lock lock(mutex_);
    // The hold comes before the blocked-chat and fault checks, so a fault scripted or a chat
    // blocked while the call waits still applies to it after release. Waiting gives up mutex_,
    // which lets the test thread do that.
    if (hold_next_.erase(method) != 0) {
      ++held_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_ || stopping_; });
      --held_;
    }
  }
  // A blocked chat is refused before the fault queue is read, so such a call leaves its scripted
  // fault for the next one. getUpdates and getMe are exempt as they address no chat.
  if (method != "getUpdates" && method != "getMe") {
    auto body = nlohmann::json::parse(request.body, nullptr, false);
    const auto chat = body.is_object() && body.contains("chat_id") && body["chat_id"].is_number_integer()
                          ? std::optional<std::int64_t>(body["chat_id"].get<std::int64_t>())
                          : std::nullopt;
    bool blocked = false;
    {
      std::lock_guard lock(mutex_);
      blocked = chat && blocked_.contains(*chat);
    }
    if (blocked) {
      respond_json(ex, 403, failure(403, "Forbidden: bot was blocked by the user"));
      return;
    }
  }
  std::optional<TelegramFault> fault;
  {
    std::lock_guard lock(mutex_);
    auto it = faults_.find(method);
    if (it != faults_.end() && !it->second.empty()) {
      // The fault is taken out under the lock, so two calls arriving together cannot use the same
      // entry.
      fault.emplace(std::move(it->second.front()));
      it->second.pop_front();
    }
  }
  // A Sent* fault delivers the message and answers oddly below; the other faults answer here instead.
  std::optional<TelegramFault::Kind> odd_answer;
  if (fault && (fault->kind == TelegramFault::Kind::SentWithoutChatType ||
                fault->kind == TelegramFault::Kind::SentWithoutResult ||
                fault->kind == TelegramFault::Kind::SentNotJson))
    odd_answer = fault->kind;
  if (fault && !odd_answer && fault->kind != TelegramFault::Kind::Pass) {
    using K = TelegramFault::Kind;
    switch (fault->kind) {
      case K::RateLimited: {
        auto body = failure(429, "Too Many Requests: retry later");
        // Without a retry_after the field is left out entirely, which lets a test cover a client
        // that gets a 429 with no hint.
        if (fault->retry_after) body["parameters"] = {{"retry_after", *fault->retry_after}};
        respond_json(ex, 429, body);
        return;
      }
      case K::BadRequest:
        respond_json(ex, 400, failure(400, "Bad Request: " + fault->description));
        return;
      case K::Forbidden:
        respond_json(ex, 403, failure(403, "Forbidden: " + fault->description));
        return;
      case K::Unauthorized:
        respond_json(ex, 401, failure(401, "Unauthorized"));
        return;
      case K::ServerError:
        respond_json(ex, 500, failure(500, "Internal Server Error"));
        return;
      case K::Html502:
        ex.respond(502, "<html><body>502 Bad Gateway</body></html>");
        return;
      case K::Drop:
        ex.reset();
        return;
      case K::NoAnswer:
        // Keeps the client waiting with no answer, then closes, so that its own timeout can be
        // tested.
        ex.pause(std::chrono::seconds(60));
        ex.close();
        return;
      case K::Pass:
        break;
      case K::NotFound:
        respond_json(ex, 404, failure(404, "Not Found"));
        return;
      case K::SentWithoutChatType:
      case K::SentWithoutResult:
      case K::SentNotJson:
        break;
    }
  }
  // Long polls leave here, after holds and faults have been applied, and before a message id is
  // drawn.
  if (method == "getUpdates") return get_updates(request, ex);
  nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
  // A body that is not JSON becomes an empty object, because the value and find calls below need
  // one.
  if (body.is_discarded()) body = nlohmann::json::object();
  if (method == "sendMessage" || method == "sendDocument") {
    nlohmann::json fields = body;
    const auto type = request.header("content-type");
    // Form fields arrive as strings, so a reply id may be 17 in JSON but "17" here, and both forms
    // are read below. File parts are skipped.
    if (type.find("multipart/form-data") != std::string::npos)
      for (auto& f : parse_multipart(request.body, type))
        if (!f.file_name) fields[f.name] = f.value;
    std::optional<std::int64_t> reply_to;
    if (auto it = fields.find("reply_to_message_id"); it != fields.end()) {
      if (it->is_number_integer()) reply_to = it->get<std::int64_t>();
      if (it->is_string()) reply_to = std::stoll(it->get<std::string>());
    }
    bool refused = false;
    {
      std::lock_guard lock(mutex_);
      refused = reply_to && forgotten_.contains(*reply_to);
    }
    // Refusing before an id is drawn means a failed reply leaves no trace in sent_ and uses up no
    // message id.
    if (refused) {
      respond_json(ex, 400, failure(400, "Bad Request: message to be replied not found"));
      return;
    }
  }
  std::int64_t message_id = 0;
  {
    std::lock_guard lock(mutex_);
    message_id = next_message_id_++;
  }
  nlohmann::json chat = {{"id", body.value("chat_id", std::int64_t{0})}, {"type", "private"}};
  if (method == "getMe") {
    respond_json(ex, 200,
                 {{"ok", true},
                  {"result",
                   {{"id", 42}, {"is_bot", true}, {"first_name", "Tarvo"}, {"username", "tarvo_test_bot"}}}});
  } else if (method == "sendMessage" || method == "sendDocument") {
    nlohmann::json message = {{"message_id", message_id}, {"date", 1767000000}, {"chat", chat}};
    if (body.contains("text")) message["text"] = body["text"];
    {
      std::lock_guard lock(mutex_);
      const auto text = body.find("text");
      // The message is stored before the answer is chosen, so with a Sent* fault the chat shows it
      // even though the client gets an odd reply. A client that retries then leaves a visible
      // duplicate.
      sent_[message_id] = {chat["id"].get<std::int64_t>(), text != body.end() && text->is_string()
                                                               ? text->get<std::string>()
                                                               : std::string()};
      const auto quoted = body.find("reply_to_message_id");
      if (quoted != body.end() && quoted->is_number_integer())
        quotes_[message_id] = quoted->get<std::int64_t>();
    }
    if (odd_answer == TelegramFault::Kind::SentWithoutChatType) {
      message["chat"].erase("type");
      respond_json(ex, 200, {{"ok", true}, {"result", message}});
    } else if (odd_answer == TelegramFault::Kind::SentWithoutResult) {
      respond_json(ex, 200, {{"ok", true}});
    } else if (odd_answer == TelegramFault::Kind::SentNotJson) {
      ex.respond(200, "sent");
    } else {
      respond_json(ex, 200, {{"ok", true}, {"result", message}});
    }
  } else if (method == "editMessageText" || method == "editMessageReplyMarkup") {
    if (method == "editMessageText") {
      std::lock_guard lock(mutex_);
      const auto id = body.find("message_id");
      const auto text = body.find("text");
      if (id != body.end() && id->is_number_integer() && text != body.end() && text->is_string()) {
        auto it = sent_.find(id->get<std::int64_t>());
        const auto chat = body.find("chat_id");
        // An edit counts only if the message exists and belongs to the chat named in the call.
        // Otherwise the text stays and the id goes to foreign_edits_, which also happens for a
        // message already deleted. The client is told true either way, so a test must look at
        // foreign_edits to notice.
        const bool same_chat = chat != body.end() && chat->is_number_integer() &&
                               it != sent_.end() && it->second.first == chat->get<std::int64_t>();
        if (same_chat)
          it->second.second = *text;
        else
          foreign_edits_.push_back(id->get<std::int64_t>());
      }
    }
    respond_json(ex, 200, {{"ok", true}, {"result", true}});
  } else if (method == "deleteMessage") {
    {
      std::lock_guard lock(mutex_);
      const auto id = body.find("message_id");
      // Erasing an unknown id does nothing and is still answered with true. An entry in quotes_
      // may remain, but chat_messages walks sent_ and never shows it.
      if (id != body.end() && id->is_number_integer()) sent_.erase(id->get<std::int64_t>());
    }
    respond_json(ex, 200, {{"ok", true}, {"result", true}});
  } else if (method == "sendChatAction" || method == "answerCallbackQuery" || method == "deleteWebhook") {
    respond_json(ex, 200, {{"ok", true}, {"result", true}});
  } else if (method == "getFile") {
    auto id = body.value("file_id", std::string());
    // The path is built from the id alone, so any id is accepted and leads to a download that the
    // file branch of handle can serve.
    respond_json(ex, 200, {{"ok", true}, {"result", {{"file_id", id}, {"file_path", "files/" + id}}}});
  } else {
    respond_json(ex, 404, failure(404, "Not Found: method not found"));
  }
}

std::vector<std::string> TelegramBotFixture::chat_texts(std::int64_t chat_id) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [id, message] : sent_)
    if (message.first == chat_id) out.push_back(message.second);
  return out;
}

std::vector<std::int64_t> TelegramBotFixture::foreign_edits() const {
  std::lock_guard lock(mutex_);
  return foreign_edits_;
}

std::vector<TelegramBotFixture::Shown> TelegramBotFixture::chat_messages(std::int64_t chat_id) const {
  std::lock_guard lock(mutex_);
  std::vector<Shown> out;
  for (const auto& [id, message] : sent_) {
    if (message.first != chat_id) continue;
    // A message that quotes nothing is reported with 0.
    auto quoted = quotes_.find(id);
    out.push_back({id, quoted == quotes_.end() ? 0 : quoted->second, message.second});
  }
  return out;
}

void TelegramBotFixture::get_updates(const TestRequest& request, TestExchange& ex) {
  // Clients may send the parameters in the query (GET) or in a JSON or form body (POST).
  auto body = nlohmann::json::parse(request.body, nullptr, false);
  // The query gives the defaults and a JSON object overrides them field by field, so a parameter
  // found only in the query still counts.
  std::int64_t offset = query_int(request.query, "offset", 0);
  std::int64_t timeout = query_int(request.query, "timeout", 0);
  if (body.is_object()) {
    offset = body.value("offset", offset);
    timeout = body.value("timeout", timeout);
  }
  std::unique_lock lock(mutex_);
  // The offset filters but deletes nothing: with updates 1, 2 and 3, offset 3 returns only 3, and
  // a later call with offset 0 returns them all again. Call it with mutex_ held.
  auto pick = [&] {
    nlohmann::json out = nlohmann::json::array();
    for (auto& u : updates_)
      if (ignore_offset_ || u["update_id"].get<std::int64_t>() >= offset) out.push_back(u);
    return out;
  };
  // The wait is kept between 0 and 50 seconds: 90 becomes 50 and -5 becomes 0. With 0 an empty
  // result is answered without waiting.
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(std::clamp<std::int64_t>(timeout, 0, 50));
  nlohmann::json ready = pick();
  // changed_ is also signalled for holds and releases, so a wake-up need not mean a new update.
  // Each one picks again and, if nothing fits, waits on towards the same deadline. Running out of
  // time is a normal answer with an empty list.
  while (ready.empty() && !stopping_ && !unreachable_) {
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) break;
    ready = pick();
  }
  // Checked after the loop because the bot may have become unreachable during the wait; the reset
  // then wins over updates that are ready.
  if (unreachable_) {
    lock.unlock();
    ex.reset();
    return;
  }
  lock.unlock();
  respond_json(ex, 200, {{"ok", true}, {"result", ready}});
}

}  // namespace tarvo::test
