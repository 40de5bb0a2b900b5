#pragma once
// The error kinds of the conversation file store and their display texts. The file primitives report plain
// I/O errors (an Error with its OS code where there is one); the store wraps them as kind Io.
#include <cstdint>
#include <filesystem>
#include <string>

#include <tl/expected.hpp>

#include "common/result.h"
#include "storage/path_ids.h"

namespace tarvo::storage::file_store {

class FileStoreError {
 public:
  enum class Kind { Io, Json, NotFound, ConversationLocked, Corrupted, InvalidStructure };

  static FileStoreError io(Error cause);
  static FileStoreError json(Error cause);
  static FileStoreError not_found(std::string text);
  static FileStoreError conversation_locked(std::string conversation_id, std::uint32_t pid);
  static FileStoreError corrupted(std::string path, std::string reason);
  static FileStoreError invalid_structure(std::string text);

  Kind kind() const { return kind_; }
  // The I/O or JSON error of the kinds Io and Json.
  const Error& cause() const { return cause_; }
  const std::string& text() const { return text_; }
  const std::string& conversation_id() const { return text_; }
  std::uint32_t pid() const { return pid_; }
  const std::string& path() const { return text_; }
  const std::string& reason() const { return reason_; }

  // "I/O error: ...", "Conversation locked by PID 42: c1", "Corrupted file: p — r", ...
  std::string display() const;
  // The general error value: the display text, keeping the OS code of an I/O cause.
  Error to_error() const;

 private:
  // Most kinds carry only the error behind them or only one text.
  static FileStoreError with_cause(Kind kind, Error cause);
  static FileStoreError with_text(Kind kind, std::string text);

  Kind kind_ = Kind::Io;
  Error cause_;
  std::string text_;
  std::string reason_;
  std::uint32_t pid_ = 0;
};

// The conversation store names the same kinds its store error.
using StoreError = FileStoreError;

template <class T>
using StoreResult = tl::expected<T, FileStoreError>;

inline tl::unexpected<FileStoreError> fail(FileStoreError error) {
  return tl::unexpected<FileStoreError>(std::move(error));
}
using tarvo::fail;

// I/O errors of the kinds "invalid data" (a file that does not hold what it should) and "invalid input"
// (an argument that cannot be used, such as a conversation id that is not one path component).
Error invalid_data(std::string message);
Error invalid_input(std::string message);
bool is_invalid_data(const Error& error);
bool is_invalid_input(const Error& error);

// The id as the path builders take it; an id that is not exactly one plain path component is refused
// (invalid input) before anything touches the disk.
Result<ConversationId> check_conversation_id(std::string_view conversation_id);

}  // namespace tarvo::storage::file_store
