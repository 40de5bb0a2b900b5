/*
 * Replaces a conversation's default title with one written by a model.
 * start_auto_title_if_eligible reads storage, claims the conversation's id in the shared running
 * set and spawns auto_title_task; that task calls generate_conversation_title, publishes an event
 * if a title was stored, and releases the id. Generation picks the text of a user message, asks
 * the model, filters the answer and writes it only over the default title. Storage calls go
 * through async::run_blocking, and the set's mutex is held just for the insert or the erase, not
 * across an await.
 */
#include "runtime/session/auto_title.h"

#include <array>
#include <vector>

#include <fmt/format.h>

#include "common/async/run_blocking.h"
#include "common/async/spawn.h"
#include "common/async/task.h"
#include "common/unicode.h"
#include "common/uuid.h"
#include "logging/logging.h"

namespace tarvo::runtime::session {

namespace {

constexpr const char* kLogTarget = "app_lib::runtime::session::auto_title";

using Repository = std::shared_ptr<storage::file_store::ConversationRepository>;

// The first `max_chars` characters (Unicode scalars) of `text`.
bool is_blank(std::string_view text) { return unicode::trim(text).empty(); }

// Gives an empty string for a non-object, a missing key or a value of another type, so callers can
// read stored JSON unchecked. A wrongly typed field therefore counts the same as an absent one.
std::string string_member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// The limits here match the checks on the answer: 16 Chinese characters weigh exactly 32, so the
// longest title asked for passes clean_generated_title uncut, and the one-line rule matters
// because an answer with an inner line break is refused. The extern declaration in the header
// gives this const pointer external linkage.
const char* const kTitlePrompt =
    "你是一个自动标题生成器。你唯一的任务是把用户的消息概括成一个对话标题，标题要点明用户想要开始的任务。"
    "请严格遵守以下规则：\n"
    "1. 标题采用“动词 + 对象”的动宾结构，第一个词必须是一个动作，例如：询问、配置、查询、分析、生成、修复。\n"
    "2. 标题使用用户消息所用的自然语言：用户用中文就生成中文标题；"
    "if the user writes in English then generate an English title；其他语言同理。\n"
    "3. 中文标题为 6 到 16 个字，英文标题为 2 到 6 个单词；标题必须语义完整，绝不能在一个词的中间截断。\n"
    "4. 只输出标题本身，并且只占一行纯文本：不要使用 Markdown、列表、引号、括号或结尾标点，"
    "也不要加“标题：”或“Title:”之类的前缀。\n"
    "5. 标题绝不能以“我”、“我是”、“你”或“你是”开头；例如用户问“你是什么模型”，标题应为“询问模型信息”。";

async::Task<Result<std::string>> GatewayTitleModelClient::complete(std::string system_prompt,
                                                                   std::string user_text) {
  std::vector<llm::ChatMessage> messages{llm::ChatMessage::make("user", std::move(user_text))};
  // An optional that holds an empty list, which is distinct from one that holds no list.
  std::optional<std::vector<llm::ToolDefinition>> no_tools = std::vector<llm::ToolDefinition>();
  storage::AppSettings settings = settings_();
  auto reply = co_await llm::complete_message(std::move(messages), std::move(no_tools), *gateway_,
                                              std::move(settings), std::move(system_prompt), std::nullopt);
  if (!reply) co_return tl::unexpected(Error(reply.error()));
  co_return std::move(reply->text);
}

async::Task<Result<std::string>> create_conversation(Repository repository) {
  std::string id = new_uuid_v4_text();
  // The lambda refers to locals of this coroutine, which stay alive in its frame while it is
  // suspended on the await.
  Status ensured = co_await async::run_blocking(
      [&]() -> Status { return repository->ensure_conversation(id, kDefaultConversationTitle); });
  if (!ensured) co_return fail(ensured.error().message());
  co_return id;
}

// Counts weight scalar by scalar and moves pos only past characters that still fit, so the cut
// cannot split one. With 17 Chinese characters the last brings the weight to 34 and 16 are kept;
// with 31 ASCII letters and one Chinese character the sum is 33, so just the letters stay.
std::string clean_generated_title(std::string_view answer) {
  const std::string_view trimmed = unicode::trim(answer);
  // Trimming came first, so a line break at either end is harmless and only one inside the answer
  // refuses it.
  if (trimmed.find_first_of("\r\n") != std::string_view::npos) return {};
  std::size_t weight = 0;
  std::size_t pos = 0;
  while (pos < trimmed.size()) {
    std::size_t next = pos;
    const char32_t c = unicode::next_scalar(trimmed, next);
    weight += c < 0x80 ? 1 : 2;
    if (weight > kTitleMaxWeight) break;
    pos = next;
  }
  return std::string(trimmed.substr(0, pos));
}

// Compares the whole title, so " New Conversation " matches while "New conversation about taxes"
// does not. Entries in the table must be lower case, since they are compared with lowered text.
bool is_generic_title(std::string_view title) {
  static constexpr std::array<std::string_view, 7> kGeneric = {"untitled",
                                                               "新对话",
                                                               "无标题",
                                                               "conversation",
                                                               "新的对话",
                                                               "new conversation",
                                                               "untitled conversation"};
  const std::string lowered = unicode::to_lower(unicode::trim(title));
  for (std::string_view generic : kGeneric)
    if (lowered == generic) return true;
  return false;
}

// Prefers what the user typed; otherwise it describes the message by its command, skill label and
// file names. A text "/review" with the same commandText and one file a.txt gives "/review
// 附件：a.txt". A plain string has no command, so its text is used whenever it is not blank.
std::string title_input_from_content(const nlohmann::json& content) {
  const std::string text = content.is_string() ? content.get<std::string>() : string_member(content, "text");
  const std::string command = string_member(content, "commandText");
  const std::string_view trimmed_text = unicode::trim(text);
  const std::string_view trimmed_command = unicode::trim(command);
  // Text equal to the command adds nothing of its own, so it falls through to the parts, where the
  // skill and the files can add detail.
  if (!trimmed_text.empty() && (trimmed_command.empty() || trimmed_text != trimmed_command))
    return unicode::first_scalars(text, kTitleInputMaxChars);

  std::vector<std::string> parts;
  if (!trimmed_command.empty()) parts.emplace_back(trimmed_command);
  if (content.is_object()) {
    if (auto skill = content.find("skillCommand"); skill != content.end()) {
      const std::string label = string_member(*skill, "label");
      if (!is_blank(label)) parts.emplace_back(unicode::trim(label));
    }
    if (auto files = content.find("files"); files != content.end() && files->is_array()) {
      std::vector<std::string> names;
      for (const auto& file : *files) {
        std::string name = string_member(file, "fileName");
        if (!is_blank(name)) names.push_back(std::move(name));
      }
      if (!names.empty()) parts.push_back("附件：" + fmt::format("{}", fmt::join(names, "、")));
    }
  }
  return unicode::first_scalars(fmt::format("{}", fmt::join(parts, " ")), kTitleInputMaxChars);
}

// Passes no expected title to the repository, unlike replace_default_title below. Both strings are
// moved into the result only after the blocking call, which still refers to them.
async::Task<Result<std::pair<std::string, std::string>>> conversation_title_update(
    Repository storage, std::string conversation_id, std::string title) {
  Status updated = co_await async::run_blocking(
      [&]() -> Status { return storage->update_conversation_title(conversation_id, title); });
  if (!updated) co_return fail(updated.error().message());
  co_return std::pair{std::move(conversation_id), std::move(title)};
}

namespace {

// The generated title stored only over the default one: the model call takes seconds, and a rename the user
// made meanwhile must stay.
async::Task<Result<bool>> replace_default_title(Repository storage, std::string conversation_id,
                                                std::string title) {
  Result<bool> replaced = co_await async::run_blocking([&]() -> Result<bool> {
    return storage->replace_conversation_title(conversation_id, kDefaultConversationTitle, title);
  });
  if (!replaced) co_return fail(replaced.error().message());
  co_return *replaced;
}

}  // namespace

// An error means that storage failed. An empty Answer is a success that left the title alone, and
// the caller neither logs it nor sends an event.
async::Task<Result<std::optional<std::pair<std::string, std::string>>>> generate_conversation_title(
    std::string conversation_id, Repository storage, std::shared_ptr<TitleModelClient> model) {
  using Answer = std::optional<std::pair<std::string, std::string>>;
  // A conversation the user already named needs no model call; one renamed during it is kept at the write.
  auto summaries = co_await async::run_blocking(
      [&]() -> Result<std::vector<nlohmann::json>> { return storage->list_conversation_summaries(); });
  if (!summaries) co_return tl::unexpected(std::move(summaries.error()));
  bool still_default = false;
  bool found = false;
  for (const auto& summary : *summaries) {
    if (string_member(summary, "id") != conversation_id) continue;
    found = true;
    auto title = summary.find("title");
    still_default = title != summary.end() && title->is_string() && *title == kDefaultConversationTitle;
    break;
  }
  if (!found || !still_default) co_return Answer{};

  auto blocking_work = [storage, conversation_id]() -> Result<std::vector<nlohmann::json>> {
    return storage->load_conversation_messages_json(conversation_id);
  };
  auto messages = co_await async::run_blocking(std::move(blocking_work));
  if (!messages) co_return tl::unexpected(std::move(messages.error()));
  std::string input;
  // Passes over user messages that give only blank input and stops at the first usable one. If
  // none is usable, input is still blank after the loop and the model is not called.
  for (const auto& message : *messages) {
    if (string_member(message, "role") != "user") continue;
    auto content = message.find("content");
    if (content == message.end()) continue;
    input = title_input_from_content(*content);
    if (!is_blank(input)) break;
  }
  if (is_blank(input)) co_return Answer{};

  std::string prompt = kTitlePrompt;
  auto answer = co_await model->complete(std::move(prompt), input);
  if (!answer) {
    TLOG_WARN(kLogTarget, "[auto-title] LLM call failed ({}); keeping default title. conv={}",
              answer.error().full_text(), conversation_id);
    // Already logged here, so it is returned as "no title" rather than as an error, which
    // auto_title_task would log a second time.
    co_return Answer{};
  }
  std::string title = clean_generated_title(*answer);
  if (title.empty() || is_generic_title(title)) {
    TLOG_WARN(kLogTarget,
              "[auto-title] LLM returned empty/generic title; keeping default title. conv={} title={}",
              conversation_id, title);
    co_return Answer{};
  }
  // The check at the top may be out of date after the model call; this conditional write decides,
  // and false means that the title was no longer the default.
  auto stored = co_await replace_default_title(storage, conversation_id, title);
  if (!stored) co_return tl::unexpected(std::move(stored.error()));
  if (!*stored) {
    TLOG_INFO(kLogTarget, "[auto-title] renamed meanwhile; keeping that title. conv={}", conversation_id);
    co_return Answer{};
  }
  TLOG_INFO(kLogTarget, "[auto-title] set title: conv={} title={}", conversation_id, title);
  co_return Answer{std::pair{std::move(conversation_id), std::move(title)}};
}

// Passes copies of the id and the handles, because input is still needed for the event and for the
// erase. The erase comes last, so the id stays claimed until the title is stored and the event
// attempted.
async::Task<void> auto_title_task(TitleTaskInput input) {
  auto generated = co_await generate_conversation_title(input.conversation_id, input.storage, input.model);
  if (!generated) {
    TLOG_WARN(kLogTarget, "[auto-title] failed: conv={} error={}", input.conversation_id,
              generated.error().full_text());
  } else if (*generated) {
    // Built before the await: g++ 12 destroys braced temporaries of a co_await expression twice.
    events::RuntimeEventEnvelope envelope = events::build_runtime_event_envelope(
        input.conversation_id, input.run_id, events::event::ConversationTitleUpdated{(*generated)->second});
    // The title is already stored at this point, so a failed event is logged and nothing is rolled
    // back.
    Status emitted = co_await events::emit_runtime_event(input.bus, std::move(envelope));
    if (!emitted)
      TLOG_WARN(kLogTarget, "[auto-title] title event failed: conv={} error={}", input.conversation_id,
                emitted.error().full_text());
  }
  std::lock_guard lock(input.running->mutex);
  input.running->ids.erase(input.conversation_id);
}

async::Task<bool> start_auto_title_if_eligible(TitleTaskInput input, async::Executor executor) {
  Repository storage = input.storage;
  // Copied out because input is moved into the task below, while the id is also needed for the
  // check and the logs.
  const std::string conversation_id = input.conversation_id;
  auto blocking_work = [storage, conversation_id]() -> Result<bool> {
    auto summaries = storage->list_conversation_summaries();
    if (!summaries) return tl::unexpected(std::move(summaries.error()));
    bool default_title = false;
    for (const auto& summary : *summaries)
      if (string_member(summary, "id") == conversation_id)
        default_title = string_member(summary, "title") == kDefaultConversationTitle;
    if (!default_title) return false;
    auto messages = storage->load_conversation_messages_json(conversation_id);
    if (!messages) return tl::unexpected(std::move(messages.error()));
    for (const auto& message : *messages)
      if (string_member(message, "role") == "user") return true;
    return false;
  };
  auto eligible = co_await async::run_blocking(std::move(blocking_work));
  if (!eligible) {
    TLOG_WARN(kLogTarget, "[auto-title] eligibility check failed: conv={} error={}", conversation_id,
              eligible.error().full_text());
    co_return false;
  }
  if (!*eligible) co_return false;
  {
    // Two callers can both pass the awaited check for one conversation; the insert settles it,
    // since only the first gets true from .second. The id must be in the set before the spawn, or
    // a task that ends quickly would erase nothing and the late insert would block later titles.
    std::lock_guard lock(input.running->mutex);
    if (!input.running->ids.insert(conversation_id).second) co_return false;
  }
  async::spawn(std::move(executor), auto_title_task(std::move(input)));
  co_return true;
}

}  // namespace tarvo::runtime::session
