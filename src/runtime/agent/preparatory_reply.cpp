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
  const std::size_t chars = unicode::scalar_count(trimmed);
  if (chars <= 240) {
    std::string lowered(trimmed);
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    bool preparatory = false;
    for (auto p : kPreparatoryPhrases) preparatory = preparatory || contains(trimmed, p);
    for (auto p : kPreparatoryAscii) preparatory = preparatory || contains(lowered, p);
    bool marked = false;
    for (auto m : kDeliverableMarkers) marked = marked || contains(trimmed, m);
    if (preparatory && !marked) return std::string("preparatory");
  }
  if (chars < 120) return std::string("too_short");
  return std::nullopt;
}

}  // namespace tarvo::runtime::agent
