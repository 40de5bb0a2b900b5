/*
 * Builds the file store's error values and turns them into text or a general Error. The named
 * factories go through with_cause or with_text, so a value carries either a cause or a text, plus
 * a pid or a reason for two of the kinds. to_error takes its message from display. The free
 * functions at the end mark and recognise two I/O conditions by OS code alone.
 */
#include "storage/file_store/store_error.h"

#include <cerrno>

#include <fmt/format.h>

#include "common/path_text.h"

namespace tarvo::storage::file_store {

FileStoreError FileStoreError::with_cause(Kind kind, Error cause) {
  FileStoreError e;
  e.kind_ = kind;
  e.cause_ = std::move(cause);
  return e;
}

FileStoreError FileStoreError::with_text(Kind kind, std::string text) {
  FileStoreError e;
  e.kind_ = kind;
  e.text_ = std::move(text);
  return e;
}

FileStoreError FileStoreError::io(Error cause) { return with_cause(Kind::Io, std::move(cause)); }

FileStoreError FileStoreError::json(Error cause) { return with_cause(Kind::Json, std::move(cause)); }

FileStoreError FileStoreError::not_found(std::string text) {
  return with_text(Kind::NotFound, std::move(text));
}

FileStoreError FileStoreError::conversation_locked(std::string conversation_id, std::uint32_t pid) {
  // text_ holds the id here, the path for Corrupted and the message for the other text kinds, so
  // text(), conversation_id() and path() read the same field.
  FileStoreError e = with_text(Kind::ConversationLocked, std::move(conversation_id));
  e.pid_ = pid;
  return e;
}

FileStoreError FileStoreError::corrupted(std::string path, std::string reason) {
  FileStoreError e = with_text(Kind::Corrupted, std::move(path));
  e.reason_ = std::move(reason);
  return e;
}

FileStoreError FileStoreError::invalid_structure(std::string text) {
  return with_text(Kind::InvalidStructure, std::move(text));
}

std::string FileStoreError::display() const {
  switch (kind_) {
    case Kind::Io:
      return "I/O error: " + cause_.full_text();
    case Kind::Json:
      return "JSON serialization error: " + cause_.full_text();
    case Kind::NotFound:
      return "Not found: " + text_;
    case Kind::ConversationLocked:
      return fmt::format("Conversation locked by PID {}: {}", pid_, text_);
    case Kind::Corrupted:
      return "Corrupted file: " + text_ + " \u2014 " + reason_;
    case Kind::InvalidStructure:
      return "Invalid structure: " + text_;
  }
  // Reached only when kind_ is none of the cases above; a new Kind without its own case would
  // display as empty text.
  return {};
}

Error FileStoreError::to_error() const {
  // A wrapped cause keeps its code, so io(invalid_input("bad")).to_error() still satisfies
  // is_invalid_input; the other kinds have no cause set and give an error without a code.
  if (auto code = cause_.os_code(); code && (kind_ == Kind::Io || kind_ == Kind::Json))
    return Error::os(display(), *code);
  return Error(display());
}

namespace {
// Codes that mark the two kinds without an OS call behind them (the values the OS uses for the same idea).
constexpr int kInvalidDataCode = EILSEQ;
constexpr int kInvalidInputCode = EINVAL;
}  // namespace

Error invalid_data(std::string message) { return Error::os(std::move(message), kInvalidDataCode); }
Error invalid_input(std::string message) { return Error::os(std::move(message), kInvalidInputCode); }
// An error without an OS code compares unequal, and the message plays no part.
bool is_invalid_data(const Error& error) { return error.os_code() == kInvalidDataCode; }
bool is_invalid_input(const Error& error) { return error.os_code() == kInvalidInputCode; }

Result<ConversationId> check_conversation_id(std::string_view conversation_id) {
  return ConversationId::parse(conversation_id);
}

}  // namespace tarvo::storage::file_store
