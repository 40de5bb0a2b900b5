#pragma once
// The two HTML pages of an export archive: the conversation as a person reads it (each message rendered
// from Markdown, with a switch to its raw text) and the count of the telemetry records the archive carries.
// Both are self-contained: style sheet and script are written into the page.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::storage::file_store {
struct StoredMessage;
}

namespace tarvo::exporting {

// "&" first (so nothing is escaped twice), then "<", ">", the double quote and the apostrophe.
std::string escape_html(std::string_view text);

// One line's inline Markdown: code spans (escaped, not rendered further), nested "**" strong runs, links
// (a web or mail target as a new-tab link, any other as "label (target)"); unmatched markers stay literal.
std::string render_markdown_inline(std::string_view text);

// A message's display text as blocks: fences, headings "#" to "######", "- "/"* " lists, "> " quotes and
// paragraphs, line by line.
std::string render_markdown(std::string_view text);

// One <article> per message, in order.
std::vector<std::string> render_message_articles(
    const std::vector<storage::file_store::StoredMessage>& messages);

struct ConversationPageInputs {
  std::string title;
  std::string conversation_id;
  std::string workspace;  // the authorised workspace's name, or "未绑定工作区"
  std::string app_version;
  std::string exported_at;  // local RFC 3339 with its offset
};
std::string render_conversation_page(const ConversationPageInputs& inputs,
                                     const std::vector<std::string>& articles);

std::string render_diagnostics_summary(std::string_view title, std::size_t conversation_records,
                                       std::size_t recent_records);

}  // namespace tarvo::exporting
