/*
 * Splits text into words in two ways: by shell quoting rules, or by Unicode white space alone. The
 * shell splitter is a state machine that reads one byte at a time and takes one extra step past
 * the end, where each state decides whether the text may stop there. The white space splitter
 * decodes whole characters and cannot fail.
 */
#include "plugin/skill/shell_words.h"

#include "common/unicode.h"

namespace tarvo::plugin::skill {

namespace {

bool is_separator(char c) { return c == ' ' || c == '\t' || c == '\n'; }

}  // namespace

Result<std::vector<std::string>> split_shell_words(std::string_view text) {
  enum class State { Delimiter, Unquoted, Backslash, Single, Double, DoubleBackslash, Comment };
  std::vector<std::string> words;
  std::string word;
  State state = State::Delimiter;
  for (std::size_t i = 0;; ++i) {
    const bool end = i >= text.size();
    const char c = end ? '\0' : text[i];
    switch (state) {
      case State::Delimiter:
        if (end) return words;
        if (is_separator(c)) break;
        if (c == '#') {
          state = State::Comment;
          break;
        }
        // Any other character starts a word and is handled by the unquoted rules. "#" is tested
        // only above, so `a#b` stays one word while `a #b` gives just `a`.
        [[fallthrough]];
      case State::Unquoted:
        if (end || is_separator(c)) {
          // Pushed even when empty, so `''` yields one empty word. The clear afterwards is needed
          // because a moved-from string has unspecified contents.
          words.push_back(std::move(word));
          word.clear();
          if (end) return words;
          state = State::Delimiter;
        } else if (c == '\'') {
          state = State::Single;
        } else if (c == '"') {
          state = State::Double;
        } else if (c == '\\') {
          state = State::Backslash;
        } else {
          word += c;
          state = State::Unquoted;
        }
        break;
      case State::Backslash:
        if (end) {
          word += '\\';
          words.push_back(std::move(word));
          return words;
        }
        if (c != '\n') word += c;
        state = State::Unquoted;
        break;
      case State::Single:
        if (end) return fail("missing closing quote");
        if (c == '\'')
          state = State::Unquoted;
        else
          word += c;
        break;
      case State::Double:
        if (end) return fail("missing closing quote");
        if (c == '"')
          state = State::Unquoted;
        else if (c == '\\')
          state = State::DoubleBackslash;
        else
          word += c;
        break;
      case State::DoubleBackslash:
        if (end) return fail("missing closing quote");
        if (c == '$' || c == '`' || c == '"' || c == '\\') {
          word += c;
        } else if (c != '\n') {
          // Before any other character the backslash is kept: inside double quotes `\n` stays as
          // two characters, while `\$` becomes `$`.
          word += '\\';
          word += c;
        }
        state = State::Double;
        break;
      case State::Comment:
        if (end) return words;
        if (c == '\n') state = State::Delimiter;
        break;
    }
  }
}

std::vector<std::string> split_white_space(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t c = unicode::next_scalar(text, pos);
    if (unicode::is_white_space(c)) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      // Copies the source bytes that were just decoded, from `start` to the advanced `pos`, rather
      // than encoding the character again.
      word.append(text.substr(start, pos - start));
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

}  // namespace tarvo::plugin::skill
