/*
 * Keeps a history as a message vector behind a shared_ptr, with edits laid over it: messages
 * inserted before a body position, and replacements keyed by body position. Reads go through
 * locate, which maps a visible index to one or the other, so insert and replace leave the body
 * untouched.
 */
#include "llm/model_request.h"

namespace tarvo::llm {

ChatMessage ChatMessage::make(std::string role, std::string content) {
  ChatMessage m;
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

History::History() : body_(std::make_shared<Messages>()) {}

History::History(Messages messages) : body_(std::make_shared<Messages>(std::move(messages))) {}

History::History(std::initializer_list<ChatMessage> messages) : body_(std::make_shared<Messages>(messages)) {}

// Relies on inserted_ being ordered by before. With body [A, B] and X inserted before 1, index 0
// gives body 0, index 1 gives X, and index 2 leaves the loop as body 1 + (2 - 2) = 1, which is B.
std::pair<const History::Inserted*, std::size_t> History::locate(std::size_t index) const {
  std::size_t body_pos = 0;
  std::size_t visible = 0;
  for (const auto& entry : inserted_) {
    const std::size_t gap = entry.before - body_pos;
    if (index < visible + gap) return {nullptr, body_pos + (index - visible)};
    visible += gap;
    body_pos = entry.before;
    if (index == visible) return {&entry, 0};
    ++visible;
  }
  return {nullptr, body_pos + (index - visible)};
}

const ChatMessage& History::operator[](std::size_t index) const {
  const auto [entry, pos] = locate(index);
  if (entry) return entry->message;
  for (const auto& r : replaced_)
    if (r.at == pos) return r.message;
  return (*body_)[pos];
}

// The new message takes the given visible index; an index at or past the end appends.
void History::insert(std::size_t index, ChatMessage message) {
  std::size_t before = body_->size();
  std::size_t slot = inserted_.size();
  if (index < size()) {
    const auto [entry, pos] = locate(index);
    if (entry) {
      before = entry->before;
      slot = static_cast<std::size_t>(entry - inserted_.data());
    } else {
      // Goes after the entries already at this position, directly in front of the body message:
      // inserting Y at B in [A, X, B] gives [A, X, Y, B].
      before = pos;
      slot = 0;
      while (slot < inserted_.size() && inserted_[slot].before <= pos) ++slot;
    }
  }
  inserted_.insert(inserted_.begin() + static_cast<std::ptrdiff_t>(slot), Inserted{before, std::move(message)});
}

void History::replace(std::size_t index, ChatMessage message) {
  const auto [entry, pos] = locate(index);
  if (entry) {
    inserted_[static_cast<std::size_t>(entry - inserted_.data())].message = std::move(message);
    return;
  }
  // One replacement is kept per body position, so the first match in operator[] is the only one.
  for (auto& r : replaced_) {
    if (r.at == pos) {
      r.message = std::move(message);
      return;
    }
  }
  replaced_.push_back(Replaced{pos, std::move(message)});
}

void History::push_back(ChatMessage message) {
  bool trailing = false;
  for (const auto& entry : inserted_) trailing = trailing || entry.before == body_->size();
  // Another owner of the body would see an append, so a shared body is first flattened into a new
  // one. The edits are cleared only afterwards, because to_vector reads them and they are then
  // part of the new body.
  if (body_.use_count() != 1 || trailing) {
    body_ = std::make_shared<Messages>(to_vector());
    inserted_.clear();
    replaced_.clear();
  }
  body_->push_back(std::move(message));
}

History::Messages History::to_vector() const {
  Messages out;
  out.reserve(size());
  for (const auto& m : *this) out.push_back(m);
  return out;
}

// Compares what is visible, so histories split differently between body and edits can be equal.
bool History::operator==(const History& other) const {
  if (size() != other.size()) return false;
  for (std::size_t i = 0; i < size(); ++i)
    if (!((*this)[i] == other[i])) return false;
  return true;
}

std::string_view stop_reason_name(StopReason reason) {
  switch (reason) {
    case StopReason::EndTurn:
      return "EndTurn";
    case StopReason::ToolUse:
      return "ToolUse";
    case StopReason::MaxTokens:
      return "MaxTokens";
    case StopReason::StopSequence:
      return "StopSequence";
    case StopReason::Aborted:
      return "Aborted";
  }
  return "EndTurn";
}

// An empty id has no invalid character and gives false.
bool has_invalid_id_char(std::string_view bytes) {
  for (unsigned char c : bytes) {
    const bool ok =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
    if (!ok) return true;
  }
  return false;
}

}  // namespace tarvo::llm
