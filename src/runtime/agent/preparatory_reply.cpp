/*
 * Sorts a reply by length and by fixed phrases, then words a reminder for the replies that fail.
 * The reason string is the link between the two functions: the first produces it, the second picks
 * its opening sentence by it.
 */
#include "runtime/agent/preparatory_reply.h"

#include <array>
#include <cctype>

#include "common/unicode.h"

namespace tarvo::runtime::agent {

namespace {

constexpr std::array<std::string_view, 8> kPreparatoryPhrases = {
    "我先整理", "让我先整理", "先整理", "正在整理", "稍后发", "再发给", "发给 team-lead", "发给team-lead"};
constexpr std::array<std::string_view, 3> kPreparatoryAscii = {"let me check", "let me first", "i will send"};
constexpr std::array<std::string_view, 10> kDeliverableMarkers = {
    "\n1.", "\n1、", "\n- ", "建议：", "风险：", "观点：", "分析：", "结论：", "我的结论是", "我的观点是"};

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

std::optional<std::string> classify_preparatory_reply(std::string_view text) {
  const std::string_view trimmed = unicode::trim(text);
  if (trimmed.empty()) return std::string("empty");
  // Lengths count Unicode characters, not bytes, so 120 Chinese characters pass the limit below
  // just as 120 Latin letters do.
  const std::size_t chars = unicode::scalar_count(trimmed);
  if (chars <= 240) {
    std::string lowered(trimmed);
    // The cast is needed because tolower is undefined for negative char values. Only the English
    // phrases are sought in this lowered copy; the Chinese phrases and the markers are sought in
    // the unchanged text.
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    bool preparatory = false;
    for (auto p : kPreparatoryPhrases) preparatory = preparatory || contains(trimmed, p);
    for (auto p : kPreparatoryAscii) preparatory = preparatory || contains(lowered, p);
    bool marked = false;
    for (auto m : kDeliverableMarkers) marked = marked || contains(trimmed, m);
    // Tested before the length, so a 60-character "Let me check" reply is "preparatory", not
    // "too_short". A marker lifts only this verdict: with one, 130 characters pass but 100 are
    // still "too_short".
    if (preparatory && !marked) return std::string("preparatory");
  }
  if (chars < 120) return std::string("too_short");
  return std::nullopt;
}

std::string deliverable_reply_nudge(std::string_view reason, std::string_view target) {
  // This default serves "too_short" and any reason not matched below.
  std::string_view why = "你刚才输出的内容太短，不足以作为正式回复";
  if (reason == "empty") why = "你刚才没有输出任何可交付内容";
  if (reason == "preparatory") why = "你刚才只输出了准备语，没有给出正式回复";
  std::string nudge = "<system-reminder>\n";
  nudge += why;
  nudge += "。请立刻给出完整的专业回复正文，目标读者是 ";
  nudge += target;
  nudge +=
      "。\n本轮不要调用任何工具，不要调用 SendMessage；只在 assistant 正文中直接输出可转发的完整内容，系统会自动把正文送达。\n"
      "不要只说“我先整理”“稍后发送”“让我检查”之类的准备语。\n</system-reminder>";
  return nudge;
}

}  // namespace tarvo::runtime::agent
