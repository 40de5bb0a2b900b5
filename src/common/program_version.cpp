/*
 * Checks the whole shape of the version before looking at its pre-release label, so a malformed
 * version simply counts as not beta.
 */
#include "common/program_version.h"

#include <cstddef>

namespace tarvo {

bool is_beta_version(std::string_view version) {
  // MAJOR.MINOR.PATCH[-PRE][+BUILD]
  auto plus = version.find('+');
  // The build part goes first, so a dash inside it, as in "1.2.3+a-beta", does not start a
  // pre-release. Without a plus, npos keeps the whole text.
  std::string_view core = version.substr(0, plus);
  std::string_view pre;
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
    if (pre.empty()) return false;
  }
  int parts = 0;
  std::size_t start = 0;
  while (true) {
    auto dot = core.find('.', start);
    std::string_view number =
        core.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (number.empty() || number.find_first_not_of("0123456789") != std::string_view::npos) return false;
    // "0" alone passes, but "01" is refused.
    if (number.size() > 1 && number.front() == '0') return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts != 3) return false;
  // Only the first label counts: "beta.2" gives "beta", while "beta2" has five characters and
  // fails the length test.
  std::string_view head = pre.substr(0, pre.find('.'));
  if (head.size() != 4) return false;
  static constexpr std::string_view kBeta = "beta";
  for (std::size_t i = 0; i < 4; ++i) {
    char c = head[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kBeta[i]) return false;
  }
  return true;
}

bool is_beta_version() { return is_beta_version(kProgramVersion); }

}  // namespace tarvo
