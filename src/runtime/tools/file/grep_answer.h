#pragma once
// The text of one Grep answer while it is made: held whole up to GREP_INLINE_BYTES; past that only its head
// stays in memory and the whole text (at most kSavedOutputCap bytes of it) goes to a file beside the
// conversation's tool results, handed on with the result so that the round's artifact holds all of it. An
// answer of any size so costs the head and a write buffer, never the answer itself.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/tools/saved_output_file.h"

namespace tarvo::runtime::tools::file {

// The most of an answer a call holds in memory; the rest is read from the saved file.
inline constexpr std::size_t GREP_INLINE_BYTES = 512 * 1024;

class GrepAnswerText {
 public:
  // `folder`: where the whole text is kept once it passes the head; none: the text past the head is only
  // counted.
  explicit GrepAnswerText(std::optional<std::filesystem::path> folder,
                          std::size_t inline_bytes = GREP_INLINE_BYTES);
  ~GrepAnswerText();
  GrepAnswerText(const GrepAnswerText&) = delete;
  GrepAnswerText& operator=(const GrepAnswerText&) = delete;

  void append(std::string_view bytes);
  // One line of a text made of lines: a line feed before every line but the first.
  void line(std::string_view text);

  bool empty() const { return total_ == 0; }
  // Whether the head is only the start of the text.
  bool cut() const { return total_ > head_.size(); }
  std::uint64_t total_bytes() const { return total_; }
  // The text as far as it is held: all of it when not cut, else its first bytes ending at a character's end.
  const std::string& head() const { return head_; }

  // Ends the text: the file that holds it when it was cut and the file could be written, else none.
  std::shared_ptr<const SavedOutputFile> finish();

 private:
  void to_file(std::string_view bytes);
  void flush();

  std::optional<std::filesystem::path> folder_;
  std::size_t inline_bytes_;
  std::string head_;
  std::string buffer_;  // bytes on their way to the file
  std::uint64_t total_ = 0;
  std::uint64_t written_ = 0;  // to the file, buffered bytes included
  bool lines_ = false;
  std::filesystem::path path_;
  int fd_ = -1;
  bool failed_ = false;
  bool file_full_ = false;  // it holds kSavedOutputCap bytes, or as many as end at a character's end
};

// The note after a cut answer's head: how much of how much it shows.
std::string grep_cut_notice(std::uint64_t shown_bytes, std::uint64_t total_bytes);

}  // namespace tarvo::runtime::tools::file
