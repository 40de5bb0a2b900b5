#include "plugin/skill/yaml_json.h"

#include <yaml-cpp/yaml.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <set>
#include <string>

namespace tarvo::plugin::skill {

namespace {

bool all_of(std::string_view s, std::string_view allowed) {
  return !s.empty() && s.find_first_not_of(allowed) == std::string_view::npos;
}

struct DuplicateKey {
  std::string key;
};

// Integers of the core schema, in their widest JSON form; a value beyond 64 bits becomes a float.
nlohmann::json integer_value(std::string_view s) {
  int base = 10;
  bool negative = false;
  std::string_view digits = s;
  if (digits.starts_with("0x")) {
    base = 16;
    digits.remove_prefix(2);
  } else if (digits.starts_with("0o")) {
    base = 8;
    digits.remove_prefix(2);
  } else if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  const std::string text(digits);
  errno = 0;
  const unsigned long long magnitude = std::strtoull(text.c_str(), nullptr, base);
  if (errno == ERANGE)
    return negative ? -std::strtod(text.c_str(), nullptr) : std::strtod(text.c_str(), nullptr);
  if (!negative) return static_cast<std::uint64_t>(magnitude);
  constexpr unsigned long long kMinMagnitude = 9223372036854775808ULL;
  if (magnitude > kMinMagnitude) return -static_cast<double>(magnitude);
  if (magnitude == kMinMagnitude) return std::numeric_limits<std::int64_t>::min();
  return -static_cast<std::int64_t>(magnitude);
}

bool is_integer_word(std::string_view s) {
  if (s.starts_with("0x")) return all_of(s.substr(2), "0123456789abcdefABCDEF");
  if (s.starts_with("0o")) return all_of(s.substr(2), "01234567");
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  return all_of(s, "0123456789");
}

nlohmann::json scalar_value(const YAML::Node& n) {
  const std::string& s = n.Scalar();
  if (n.Tag() != "?") return s;  // quoted or block: always text
  if (is_yaml_bool_word(s)) return s[0] == 't' || s[0] == 'T';
  if (is_integer_word(s)) return integer_value(s);
  if (is_yaml_number_word(s)) {
    std::string t = s;
    if (t.find("inf") != std::string::npos || t.find("Inf") != std::string::npos ||
        t.find("INF") != std::string::npos)
      return t[0] == '-' ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    if (t.find("nan") != std::string::npos || t.find("NaN") != std::string::npos ||
        t.find("NAN") != std::string::npos)
      return std::numeric_limits<double>::quiet_NaN();
    return std::strtod(t.c_str(), nullptr);
  }
  return s;
}

nlohmann::json typed(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Sequence: {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& item : n) out.push_back(typed(item));
      return out;
    }
    case YAML::NodeType::Map: {
      nlohmann::json out = nlohmann::json::object();
      for (const auto& kv : n) {
        // Keys are texts as JSON has them; a non-scalar key has no text form and is dropped.
        if (!kv.first.IsScalar()) continue;
        const std::string key = kv.first.Scalar();
        if (out.contains(key)) throw DuplicateKey{key};
        out[key] = typed(kv.second);
      }
      return out;
    }
    case YAML::NodeType::Scalar:
      return scalar_value(n);
    default:
      return nullptr;
  }
}

}  // namespace

bool is_yaml_bool_word(std::string_view s) {
  static constexpr std::array<std::string_view, 6> kWords = {"true",  "True",  "TRUE",
                                                             "false", "False", "FALSE"};
  for (auto w : kWords)
    if (s == w) return true;
  return false;
}

bool is_yaml_number_word(std::string_view s) {
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf" || s == "+.Inf" || s == "+.INF" ||
      s == "-.inf" || s == "-.Inf" || s == "-.INF" || s == ".nan" || s == ".NaN" || s == ".NAN")
    return true;
  if (s.starts_with("0x")) return all_of(s.substr(2), "0123456789abcdefABCDEF");
  if (s.starts_with("0o")) return all_of(s.substr(2), "01234567");
  std::string_view t = s;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) t.remove_prefix(1);
  std::size_t i = 0, digits = 0;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!all_of(t.substr(i), "0123456789")) return false;
    i = t.size();
  }
  return i == t.size();
}

Result<nlohmann::json> yaml_to_typed_json(std::string_view yaml) {
  try {
    // Load reads the first document only; what follows a "---" or "..." line is not looked at.
    return typed(YAML::Load(std::string(yaml)));
  } catch (const DuplicateKey& d) {
    return fail("duplicate field `" + d.key + "`");
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace tarvo::plugin::skill
