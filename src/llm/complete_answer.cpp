/*
 * Turns one complete JSON answer into a CompleteReply, accepting several spellings of the same
 * data. reply_from_answer_json drives the rest: it finds the containers with member, hands their
 * content to the text, tool-call and thinking readers, and joins what they return in a fixed
 * order. The list readers take a pointer that may be null, so a failed lookup goes straight in and
 * comes out as an empty list. Lookups that meet an unexpected type are skipped rather than
 * reported, so a malformed answer gives a sparser reply instead of an error. No state is kept
 * between calls.
 */
#include "llm/complete_answer.h"

#include "common/unicode.h"

namespace tarvo::llm {

namespace {

// Accepts null and non-objects, so lookups can be chained and array elements passed without
// checking their type first. The result points into `v` and lives no longer than it.
const nlohmann::json* member(const nlohmann::json* v, const char* key) {
  if (v == nullptr || !v->is_object()) return nullptr;
  auto it = v->find(key);
  return it == v->end() ? nullptr : &*it;
}

std::optional<std::uint32_t> count_of(const nlohmann::json* usage, const char* key) {
  const nlohmann::json* v = member(usage, key);
  if (v == nullptr) return std::nullopt;
  // The JSON parser stores non-negative integers as unsigned; the signed branch below serves
  // values built in code from signed integers. Negative numbers, fractions and texts give none.
  if (v->is_number_unsigned()) return static_cast<std::uint32_t>(v->get<std::uint64_t>());
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0)
    return static_cast<std::uint32_t>(v->get<std::int64_t>());
  return std::nullopt;
}

void append(std::vector<std::string>& out, std::vector<std::string> more) {
  for (auto& s : more) out.push_back(std::move(s));
}

}  // namespace

std::optional<std::string> text_of_content_block(const nlohmann::json& block) {
  if (!block.is_object()) return std::nullopt;
  const nlohmann::json* kind = member(&block, "type");
  // "kind" is a fallback for a missing "type" only: {"type":"thinking","kind":"text","text":"a"}
  // is not a text block. "content" stands in for a missing "text" in the same way.
  if (kind == nullptr) kind = member(&block, "kind");
  if (kind == nullptr || !kind->is_string()) return std::nullopt;
  const auto& k = kind->get_ref<const std::string&>();
  if (k != "text" && k != "output_text") return std::nullopt;
  const nlohmann::json* text = member(&block, "text");
  if (text == nullptr) text = member(&block, "content");
  if (text == nullptr || !text->is_string()) return std::nullopt;
  return text->get<std::string>();
}

// A plain string gives one piece and an array gives one per text block, in order. A single object
// is not treated as a block and gives nothing.
std::vector<std::string> texts_of_content(const nlohmann::json* content) {
  std::vector<std::string> out;
  if (content == nullptr) return out;
  if (content->is_string()) {
    out.push_back(content->get<std::string>());
  } else if (content->is_array()) {
    for (const auto& block : *content)
      if (auto t = text_of_content_block(block)) out.push_back(std::move(*t));
  }
  return out;
}

bool is_tool_use_block(const nlohmann::json& block) {
  const nlohmann::json* type = member(&block, "type");
  return type != nullptr && type->is_string() && (*type == "tool_use" || *type == "tool_call");
}

ToolCall tool_call_from_answer_json(const nlohmann::json& value) {
  ToolCall call;
  // Set before any early return, so a call without arguments carries {} and not null.
  call.arguments = nlohmann::json::object();
  if (!value.is_object()) return call;
  const nlohmann::json* id = member(&value, "id");
  if (id == nullptr) id = member(&value, "tool_call_id");
  if (id != nullptr && id->is_string()) call.id = id->get<std::string>();
  const nlohmann::json* name = member(&value, "name");
  // The nested function's name is read only when the call has no "name" key at all; a name of
  // another type leaves call.name untouched.
  if (name == nullptr) {
    const nlohmann::json* fn = member(&value, "function");
    if (fn != nullptr && fn->is_object()) name = member(fn, "name");
  }
  if (name != nullptr && name->is_string()) call.name = name->get<std::string>();
  const nlohmann::json* args = member(&value, "arguments");
  if (args == nullptr) args = member(&value, "input");
  // Arguments are copied as they stand, whatever their type: arguments sent as a JSON text remain
  // a string and are not parsed here.
  if (args != nullptr) call.arguments = *args;
  return call;
}

std::vector<ToolCall> tool_calls_of_content(const nlohmann::json* content) {
  std::vector<ToolCall> out;
  if (content == nullptr || !content->is_array()) return out;
  for (const auto& block : *content)
    if (is_tool_use_block(block)) out.push_back(tool_call_from_answer_json(block));
  return out;
}

// Whole blocks are copied instead of their text alone, so further fields beside the text survive
// in the reply.
std::vector<nlohmann::json> thinking_blocks_of_content(const nlohmann::json* content) {
  std::vector<nlohmann::json> out;
  if (content == nullptr || !content->is_array()) return out;
  for (const auto& block : *content) {
    const nlohmann::json* type = member(&block, "type");
    if (type != nullptr && type->is_string() && (*type == "thinking" || *type == "reasoning"))
      out.push_back(block);
  }
  return out;
}

// Matching is exact and case-sensitive, and a missing or non-string value counts as EndTurn.
StopReason answer_stop_reason(const nlohmann::json* value) {
  if (value == nullptr || !value->is_string()) return StopReason::EndTurn;
  const auto& s = value->get_ref<const std::string&>();
  if (s == "tool_use" || s == "toolUse") return StopReason::ToolUse;
  if (s == "max_tokens" || s == "length") return StopReason::MaxTokens;
  if (s == "stop_sequence") return StopReason::StopSequence;
  return StopReason::EndTurn;
}

CompleteReply reply_from_answer_json(const nlohmann::json& v) {
  CompleteReply reply;
  if (!v.is_object()) return reply;
  const nlohmann::json* message = member(&v, "message");
  // A "message" that is not an object, like an "output" that is not an array, is treated as
  // absent, so the steps below need only a null check.
  if (message != nullptr && !message->is_object()) message = nullptr;
  const nlohmann::json* output = member(&v, "output");
  if (output != nullptr && !output->is_array()) output = nullptr;

  // The shapes add up and do not exclude each other, and their order here is the order of the
  // final text: with content "A" and output_text "B" the reply reads "A\nB".
  std::vector<std::string> pieces = texts_of_content(member(&v, "content"));
  if (const nlohmann::json* ot = member(&v, "output_text"); ot != nullptr && ot->is_string())
    pieces.push_back(ot->get<std::string>());
  if (message != nullptr) append(pieces, texts_of_content(member(message, "content")));
  if (output != nullptr) {
    for (const auto& e : *output) {
      // Within one output element the texts of its content come before its own "text".
      append(pieces, texts_of_content(member(&e, "content")));
      if (const nlohmann::json* t = member(&e, "text"); t != nullptr && t->is_string())
        pieces.push_back(t->get<std::string>());
    }
  }
  if (const nlohmann::json* choices = member(&v, "choices"); choices != nullptr && choices->is_array()) {
    for (const auto& c : *choices) {
      const nlohmann::json* m = member(&c, "message");
      if (m != nullptr && m->is_object()) append(pieces, texts_of_content(member(m, "content")));
    }
  }
  bool first = true;
  for (const auto& p : pieces) {
    // Blank pieces are dropped before joining so that they leave no empty lines, while kept pieces
    // are not trimmed: "a ", " " and "b" give "a \nb".
    if (unicode::trim(p).empty()) continue;
    if (!first) reply.text += '\n';
    reply.text += p;
    first = false;
  }

  if (const nlohmann::json* calls = member(&v, "tool_calls"); calls != nullptr && calls->is_array())
    for (const auto& c : *calls) reply.tool_calls.push_back(tool_call_from_answer_json(c));
  // The list returned by the helper lives until the loop ends, so its calls can be moved out.
  // Calls from the top-level list come first, then those of the message, then those of the output
  // elements.
  if (message != nullptr)
    for (auto& c : tool_calls_of_content(member(message, "content")))
      reply.tool_calls.push_back(std::move(c));
  if (output != nullptr)
    for (const auto& e : *output)
      for (auto& c : tool_calls_of_content(member(&e, "content"))) reply.tool_calls.push_back(std::move(c));

  // The presence of "thinking_blocks" alone settles the choice: when it is there but not an array,
  // "thinkingBlocks" is not consulted. This step must precede the two loops below, because assign
  // replaces the list while they add to it.
  if (const nlohmann::json* tb = member(&v, "thinking_blocks")) {
    if (tb->is_array()) reply.thinking_blocks.assign(tb->begin(), tb->end());
  } else if (const nlohmann::json* tb2 = member(&v, "thinkingBlocks"); tb2 != nullptr && tb2->is_array()) {
    reply.thinking_blocks.assign(tb2->begin(), tb2->end());
  }
  if (message != nullptr)
    for (auto& b : thinking_blocks_of_content(member(message, "content")))
      reply.thinking_blocks.push_back(std::move(b));
  if (output != nullptr)
    for (const auto& e : *output)
      for (auto& b : thinking_blocks_of_content(member(&e, "content")))
        reply.thinking_blocks.push_back(std::move(b));

  reply.stop_reason = answer_stop_reason(member(&v, "stop_reason"));
  // Missing input and output counts become 0, while missing cache counts stay empty, so "not
  // reported" can be told from a reported 0. Without a usage object all four keep the values of a
  // fresh CompleteReply.
  if (const nlohmann::json* usage = member(&v, "usage"); usage != nullptr && usage->is_object()) {
    reply.input_tokens = count_of(usage, "input").value_or(0);
    reply.output_tokens = count_of(usage, "output").value_or(0);
    reply.cache_read_tokens = count_of(usage, "cache_read");
    reply.cache_write_tokens = count_of(usage, "cache_write");
  }
  return reply;
}

}  // namespace tarvo::llm
