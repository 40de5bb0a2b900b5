#include "runtime/tools/builtin/skill/market_rank.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <utility>

#include "common/unicode.h"

namespace tarvo::runtime::tools::builtin::skill {

namespace {

constexpr std::string_view kNeverPartialTerm = "分析";
constexpr std::size_t kMaxGram = 6;

enum ReasonBit : unsigned { kName = 1, kDescription = 2, kCategory = 4, kCapability = 8 };

bool is_cjk(char32_t c) { return c >= 0x4E00 && c <= 0x9FFF; }

bool is_word_char(char32_t c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  }
  return is_cjk(c) || unicode::is_alphabetic(c) || unicode::is_numeric(c);
}

// Pairs of neighbouring CJK characters, hashed into a small bit set. A term can only occur in a field
// that holds every such pair of the term, which rules most fields out before any substring search: a long
// CJK task yields hundreds of n-grams.
constexpr std::size_t kPairBits = 2048;
std::size_t pair_hash(char32_t a, char32_t b) {
  std::uint32_t h = (static_cast<std::uint32_t>(a) * 0x9E3779B1u) ^ static_cast<std::uint32_t>(b);
  h *= 0x85EBCA6Bu;
  return h >> (32 - 11);
}

struct Term {
  std::string text;
  std::size_t chars = 0;
  std::vector<std::size_t> pairs;
};

Term make_term(std::string text) {
  Term term;
  std::size_t pos = 0;
  char32_t previous = 0;
  while (pos < text.size()) {
    char32_t c = unicode::next_scalar(text, pos);
    ++term.chars;
    if (is_cjk(c) && is_cjk(previous)) term.pairs.push_back(pair_hash(previous, c));
    previous = c;
  }
  std::sort(term.pairs.begin(), term.pairs.end());
  term.pairs.erase(std::unique(term.pairs.begin(), term.pairs.end()), term.pairs.end());
  term.text = std::move(text);
  return term;
}

struct Field {
  std::string text;
  std::bitset<kPairBits> pairs;

  explicit Field(std::string_view raw) : text(normalize_rank_text(raw)) {
    std::size_t pos = 0;
    char32_t previous = 0;
    while (pos < text.size()) {
      char32_t c = unicode::next_scalar(text, pos);
      if (is_cjk(c) && is_cjk(previous)) pairs.set(pair_hash(previous, c));
      previous = c;
    }
  }
  bool contains(const Term& term) const {
    if (term.text.size() > text.size()) return false;
    for (std::size_t p : term.pairs) {
      if (!pairs.test(p)) return false;
    }
    return text.find(term.text) != std::string::npos;
  }
};

void earn(RankedCandidate& candidate, unsigned& earned, ReasonBit bit, std::int64_t points) {
  candidate.score += points;
  if (earned & bit) return;
  earned |= bit;
  switch (bit) {
    case kName: candidate.reasons.emplace_back("name_match"); break;
    case kDescription: candidate.reasons.emplace_back("description_match"); break;
    case kCategory: candidate.reasons.emplace_back("category_match"); break;
    case kCapability: candidate.reasons.emplace_back("capability_match"); break;
  }
}

}  // namespace

std::string normalize_rank_text(std::string_view text) {
  const std::string lower = unicode::to_lower(text);
  std::string out;
  out.reserve(lower.size());
  std::size_t pos = 0;
  while (pos < lower.size()) {
    const std::size_t start = pos;
    char32_t c = unicode::next_scalar(lower, pos);
    if (is_word_char(c)) out.append(lower, start, pos - start);
  }
  return out;
}

void append_query_terms(std::string_view text, std::vector<std::string>& terms) {
  const std::string lower = unicode::to_lower(text);
  std::size_t word_start = std::string::npos;
  std::vector<std::size_t> cjk;  // byte offsets of the current CJK run's characters
  auto end_cjk_run = [&](std::size_t end) {
    const std::size_t n = cjk.size();
    if (n >= 2) {
      cjk.push_back(end);
      for (std::size_t i = 0; i + 2 <= n; ++i) {
        const std::size_t longest = std::min(kMaxGram, n - i);
        for (std::size_t len = 2; len <= longest; ++len)
          terms.emplace_back(lower.substr(cjk[i], cjk[i + len] - cjk[i]));
      }
    }
    cjk.clear();
  };
  std::size_t pos = 0;
  while (pos < lower.size()) {
    const std::size_t start = pos;
    char32_t c = unicode::next_scalar(lower, pos);
    if (is_cjk(c)) {
      cjk.push_back(start);
    } else {
      end_cjk_run(start);
    }
    if (is_word_char(c)) {
      if (word_start == std::string::npos) word_start = start;
    } else if (word_start != std::string::npos) {
      terms.emplace_back(lower.substr(word_start, start - word_start));
      word_start = std::string::npos;
    }
  }
  end_cjk_run(lower.size());
  if (word_start != std::string::npos) terms.emplace_back(lower.substr(word_start));
}

std::vector<std::string> query_terms(std::string_view task, const std::vector<std::string>& hints) {
  std::vector<std::string> terms;
  append_query_terms(task, terms);
  for (const auto& hint : hints) append_query_terms(hint, terms);
  std::sort(terms.begin(), terms.end());
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
  return terms;
}

MarketplaceSkillItem local_skill_item(const plugin::skill::LoadedSkill& skill) {
  MarketplaceSkillItem item;
  item.id = 0;
  item.plugin_id = skill.id;
  item.name = skill_display_name(skill);
  item.description = skill.frontmatter.description;
  if (skill.frontmatter.when_to_use) {
    std::string_view when = unicode::trim(*skill.frontmatter.when_to_use);
    if (!when.empty()) item.description += " " + *skill.frontmatter.when_to_use;
  }
  item.category = skill.frontmatter.category.value_or("");
  item.version = skill.frontmatter.version.value_or("");
  item.scope = "local";
  return item;
}

std::vector<RankedCandidate> rank_marketplace_candidates(const std::vector<MarketplaceSkillItem>& items,
                                                         std::string_view task,
                                                         const std::vector<std::string>& hints) {
  std::vector<RankedCandidate> ranked;
  if (items.empty()) return ranked;
  std::vector<Term> terms;
  for (auto& text : query_terms(task, hints)) terms.push_back(make_term(std::move(text)));
  std::vector<Term> hint_terms;
  for (const auto& hint : hints) {
    std::string normal = normalize_rank_text(hint);
    if (!normal.empty()) hint_terms.push_back(make_term(std::move(normal)));
  }
  if (terms.empty() && hint_terms.empty()) return ranked;

  for (const auto& item : items) {
    const Field identity(item.plugin_id);
    const Field name(item.name);
    const Field description(item.description);
    const Field category(item.category);
    RankedCandidate candidate;
    unsigned earned = 0;
    for (const Term& t : terms) {
      if (t.text == identity.text || t.text == name.text) {
        earn(candidate, earned, kName, kWholeNameScore);
      } else if (t.text != kNeverPartialTerm && (identity.contains(t) || name.contains(t))) {
        earn(candidate, earned, kName, kPartialNameScore);
      }
      if (t.chars >= 3 && description.contains(t)) earn(candidate, earned, kDescription, kDescriptionScore);
      if (t.chars >= 3 && category.contains(t)) earn(candidate, earned, kCategory, kCategoryScore);
    }
    for (const Term& h : hint_terms) {
      if (identity.contains(h) || name.contains(h) || category.contains(h)) {
        earn(candidate, earned, kCapability, kHintNameScore);
      } else if (h.chars >= 3 && description.contains(h)) {
        earn(candidate, earned, kCapability, kHintDescriptionScore);
      }
    }
    if (item.featured && candidate.score >= 1) candidate.score += 3;
    if (item.downloads >= 1 && candidate.score >= 1) candidate.score += std::min<std::int64_t>(item.downloads / 100, 5);
    if (candidate.score < 1) continue;
    candidate.item = item;
    ranked.push_back(std::move(candidate));
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const RankedCandidate& a, const RankedCandidate& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.item.featured != b.item.featured) return a.item.featured;
    if (a.item.downloads != b.item.downloads) return a.item.downloads > b.item.downloads;
    return a.item.plugin_id < b.item.plugin_id;
  });
  return ranked;
}

}  // namespace tarvo::runtime::tools::builtin::skill
