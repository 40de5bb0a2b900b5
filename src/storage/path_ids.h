#pragma once
// Ids from outside that become path components (a conversation's folder, a persona's file). Each type can
// be built only through its check, so a path builder that takes one is never handed an unchecked text: an
// absolute id cannot replace the root, a ".." cannot climb out of it, a NUL cannot cut the path short.
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"

namespace tarvo::storage {

// Exactly one plain path component: not empty, not "." or "..", no "/", "\" or NUL.
bool is_plain_path_component(std::string_view text);

// Conversation ids: a plain component without ":" either; "invalid conversation id: <quoted>" (EINVAL).
struct ConversationIdRules {
  static Status check(std::string_view text);
};
// Persona ids: a plain component; "Invalid persona id: <quoted>".
struct PersonaIdRules {
  static Status check(std::string_view text);
};

template <class Rules>
class PathId {
 public:
  // The way in for text from outside.
  static Result<PathId> parse(std::string_view text) {
    if (auto checked = Rules::check(text); !checked) return tl::unexpected(checked.error());
    return PathId(std::string(text));
  }
  // A literal written in the code passes the same check; an invalid one is a programming error.
  template <std::size_t N>
  PathId(const char (&literal)[N]) : value_(literal, N - 1) {  // NOLINT: implicit on purpose
    if (!Rules::check(value_)) throw std::invalid_argument("invalid id literal: " + value_);
  }

  const std::string& str() const { return value_; }
  operator std::string_view() const { return value_; }  // NOLINT: reads as the text it is
  bool operator==(const PathId&) const = default;

 private:
  explicit PathId(std::string value) : value_(std::move(value)) {}
  std::string value_;
};

using ConversationId = PathId<ConversationIdRules>;
using PersonaId = PathId<PersonaIdRules>;

}  // namespace tarvo::storage
