#include "runtime/agent/conversation_messages_text.h"

#include <nlohmann/json.hpp>

#include "common/json_append.h"
#include "runtime/events/subagent_envelope.h"
#include "storage/file_store/client_json.h"
#include "storage/file_store/messages.h"
#include "storage/file_store/stored_message.h"

namespace tarvo::runtime::agent {

namespace {

// The answer written into pieces of about kMessagesPieceBytes: each piece is sized once and no block grows
// to megabytes, to be copied and faulted in anew at every doubling.
class PieceWriter {
 public:
  void open() { piece() += '['; }
  void add(storage::file_store::StoredMessage&& message) {
    std::string& out = piece();
    if (any_) out += ',';
    any_ = true;
    append_json_text(events::project_subagent_envelope(storage::file_store::client_message_json(std::move(message))), out);
  }
  std::vector<std::string> close() && {
    piece() += ']';
    return std::move(pieces_);
  }

 private:
  std::string& piece() {
    if (pieces_.empty() || pieces_.back().size() >= kMessagesPieceBytes) {
      pieces_.emplace_back();
      // A message seldom runs past the piece's end by more than this.
      pieces_.back().reserve(kMessagesPieceBytes + 16 * 1024);
    }
    return pieces_.back();
  }

  std::vector<std::string> pieces_;
  bool any_ = false;
};

}  // namespace

Result<std::vector<std::string>> conversation_messages_pieces(const std::filesystem::path& store_root,
                                                              const std::string& conversation_id) {
  PieceWriter writer;
  writer.open();
  // A log already in its order is written out line by line as it is read: each message is converted while
  // it is still warm, and no store of them all is built, however long the conversation.
  const bool streamed = storage::file_store::stream_ordered_messages(
      store_root, conversation_id,
      [&writer](storage::file_store::StoredMessage&& message) { writer.add(std::move(message)); });
  if (!streamed) {
    writer = PieceWriter();
    writer.open();
    auto messages = storage::file_store::load_conversation_messages(store_root, conversation_id);
    if (!messages) return fail(messages.error());
    for (auto& message : *messages) {
      writer.add(std::move(message));
      // The stored form is spent: its memory goes while it is still warm.
      message = {};
    }
  }
  return std::move(writer).close();
}

Result<std::string> conversation_messages_text(const std::filesystem::path& store_root,
                                               const std::string& conversation_id) {
  auto pieces = conversation_messages_pieces(store_root, conversation_id);
  if (!pieces) return fail(pieces.error());
  std::size_t size = 0;
  for (const auto& piece : *pieces) size += piece.size();
  std::string out;
  out.reserve(size);
  for (const auto& piece : *pieces) out += piece;
  return out;
}

}  // namespace tarvo::runtime::agent
