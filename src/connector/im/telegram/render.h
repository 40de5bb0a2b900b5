#pragma once
// Agent replies in Markdown turned into what Telegram accepts: HTML chunks of at most 4000 bytes (the
// "HTML" parse mode's small tag set), the local files the reply names (sent after it as documents), and
// the reply's text with those references replaced, from which the plain-text fallbacks are made.
//
//   auto reply = render_telegram_html(answer, allowed);   // allowed: may this file leave the machine?
//   for (auto& chunk : reply.chunks) send(chunk);
//   for (auto& file : reply.attachments) upload(file.path);
//
// Everything here is pure text work, except that the rendering looks up the metadata of candidate paths.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::connector::im::telegram {

inline constexpr std::size_t kTelegramChunkLimit = 4000;
// The content of one piece of a split code block: the limit less "<pre><code>" and "</code></pre>".
inline constexpr std::size_t kTelegramCodePieceLimit = 3976;
inline constexpr std::string_view kAttachmentMarker = "\xF0\x9F\x93\x8E ";  // "📎 "

struct TelegramReplyAttachment {
  std::filesystem::path path;
  std::string reference;  // the link, or the path token, as the reply wrote it
  std::string label;
  bool operator==(const TelegramReplyAttachment&) const = default;
};

struct TelegramRenderedReply {
  std::string source_text;
  std::vector<std::string> chunks;
  std::vector<TelegramReplyAttachment> attachments;
};

// Whether a file the reply names may be uploaded to the chat. A refused file stays text in the reply.
using TelegramAttachmentCheck = std::function<bool(const std::filesystem::path&)>;

// No check means every existing file may go.
TelegramRenderedReply render_telegram_html(std::string_view text,
                                           const TelegramAttachmentCheck& allowed = {});
std::vector<std::string> chunk_telegram_html(std::string_view text);
std::vector<std::string> split_lines_to_limit(std::string_view text, std::size_t limit);
// Cuts an HTML text into chunks of at most `limit` bytes, in order, each valid on its own: at the last line
// end that fits, else at the last user-perceived character boundary (never inside a tag, an entity, a
// ZWJ sequence or before a combining mark); a tag open at a cut is closed there and opened again at the
// start of the next chunk. Blank chunks are left out.
std::vector<std::string> split_telegram_html_to_limit(std::string_view html, std::size_t limit);
std::string convert_emphasis_pairs(std::string_view text, std::string_view delimiter,
                                   std::string_view open_tag, std::string_view close_tag);
std::string escape_telegram_html(std::string_view text);
std::optional<std::filesystem::path> resolve_local_attachment_path(std::string_view target);
std::string strip_emphasis_markers(std::string_view text);
std::string first_nonblank_chunk(std::string_view text);

}  // namespace tarvo::connector::im::telegram
