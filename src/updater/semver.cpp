/*
 * Parses version texts and orders the results. Parsing cuts the text from its end: build metadata
 * first, then the pre-release, then the three numbers. Comparing relies on what parsing has
 * checked, above all that numeric pre-release identifiers have no leading zeros.
 */
#include "updater/semver.h"

#include <charconv>

namespace tarvo::updater {
namespace {

bool all_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return !s.empty();
}

bool identifier_chars(std::string_view s) {
  for (char c : s) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return !s.empty();
}

// "0" is a number, "01" and "" are not. 18446744073709551616, one above the 64-bit maximum, makes
// from_chars report an error and is refused too.
std::optional<std::uint64_t> number(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Splits at dots and refuses the whole text for one bad part. After a trailing dot the loop meets
// an empty part, so "rc." fails. The flag is set for pre-releases only: "1.0.0-01" is refused,
// "1.0.0+01" is accepted.
std::optional<std::vector<std::string>> identifiers(std::string_view s, bool numeric_without_zeros) {
  std::vector<std::string> out;
  for (;;) {
    const auto dot = s.find('.');
    const auto part = s.substr(0, dot);
    if (!identifier_chars(part)) return std::nullopt;
    if (numeric_without_zeros && all_digits(part) && part.size() > 1 && part.front() == '0')
      return std::nullopt;
    out.emplace_back(part);
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

// Numeric identifiers stay text and so have no 64-bit limit: "9" is below "11" because it is
// shorter. A numeric one ranks below one with letters, as "1" below "alpha".
std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  const bool an = all_digits(a);
  const bool bn = all_digits(b);
  if (an && bn) {
    // Equal lengths without leading zeros compare as numbers do.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::string_view strip_version_prefix(std::string_view text) {
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  return text;
}

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  // The plus must be cut before the dash is sought, since build metadata may hold dashes:
  // "1.2.0+a-b" has no pre-release.
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    const auto build = text.substr(plus + 1);
    if (!identifiers(build, false)) return std::nullopt;
    v.build = std::string(build);
    text = text.substr(0, plus);
  }
  // Only the first dash separates, so "1.0.0-x-y" has the single identifier "x-y".
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    auto pre = identifiers(text.substr(dash + 1), true);
    if (!pre) return std::nullopt;
    v.pre_release = std::move(*pre);
    text = text.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto value = number(text.substr(0, dot));
    if (!value) return std::nullopt;
    *parts[i] = *value;
    text = i < 2 ? text.substr(dot + 1) : std::string_view{};
  }
  return v;
}

std::strong_ordering compare_semver(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A pre-release ranks below its release.
  if (a.pre_release.empty() != b.pre_release.empty())
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  const auto n = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < n; ++i)
    if (auto c = compare_identifier(a.pre_release[i], b.pre_release[i]); c != 0) return c;
  // When all shared identifiers are equal the longer list ranks higher: 1.0.0-beta is below
  // 1.0.0-beta.1.
  if (auto c = a.pre_release.size() <=> b.pre_release.size(); c != 0) return c;
  return a.build.compare(b.build) <=> 0;
}

}  // namespace tarvo::updater
