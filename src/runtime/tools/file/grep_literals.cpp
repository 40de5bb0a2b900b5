#include "runtime/tools/file/grep_literals.h"

#include <algorithm>
#include <cctype>

#include <hs/hs.h>

#include "runtime/tools/file/grep_pattern.h"

namespace tarvo::runtime::tools::file {

namespace {

using Texts = std::vector<std::string>;

bool is_meta(char c) { return std::string_view("\\.+*?()|[]{}^$").find(c) != std::string_view::npos; }

// Where the class that opens at `open` ends (the index past its ']').
std::size_t class_end(std::string_view p, std::size_t open) {
  std::size_t j = open + 1;
  if (j < p.size() && p[j] == '^') ++j;
  if (j < p.size() && p[j] == ']') ++j;
  for (; j < p.size() && p[j] != ']'; ++j) {
    if (p[j] == '\\') {
      ++j;
    } else if (p[j] == '[' && j + 1 < p.size() && p[j + 1] == ':') {
      const std::size_t close = p.find(":]", j + 2);
      if (close != std::string_view::npos) j = close + 1;
    }
  }
  return std::min(j + 1, p.size());
}

// Hands each '(', ')' and '|' from `from` on that stands outside escapes and classes to `at` (the
// character's index and the group depth around it: after a '(' is counted, before a ')' is) until `at`
// answers true; that index, or npos at the end.
template <class At>
std::size_t find_structure(std::string_view p, std::size_t from, At&& at) {
  int depth = 0;
  for (std::size_t i = from; i < p.size(); ++i) {
    if (p[i] == '\\') {
      ++i;
    } else if (p[i] == '[') {
      i = class_end(p, i) - 1;
    } else if (p[i] == '(' || p[i] == ')' || p[i] == '|') {
      if (p[i] == '(') ++depth;
      if (at(i, depth)) return i;
      if (p[i] == ')') --depth;
    }
  }
  return std::string_view::npos;
}

// Where the group that opens at `open` ends (the index of its ')'); npos when it is not closed.
std::size_t group_close(std::string_view p, std::size_t open) {
  return find_structure(p, open, [&](std::size_t i, int depth) { return p[i] == ')' && depth == 1; });
}

// The pieces of `p` between the '|' outside every group and class.
std::vector<std::string_view> branches(std::string_view p) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  find_structure(p, 0, [&](std::size_t i, int depth) {
    if (p[i] == '|' && depth == 0) {
      out.push_back(p.substr(start, i - start));
      start = i + 1;
    }
    return false;
  });
  out.push_back(p.substr(start));
  return out;
}

std::size_t utf8_length(std::string_view p, std::size_t i) {
  const auto lead = static_cast<unsigned char>(p[i]);
  const std::size_t n = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  return std::min(n, p.size() - i);
}

// A run of plain characters and escaped punctuation, the whole of `p`; none when anything else is in it.
std::optional<std::string> plain_text(std::string_view p) {
  std::string out;
  for (std::size_t i = 0; i < p.size();) {
    if (p[i] == '\\') {
      if (i + 1 >= p.size() || !std::ispunct(static_cast<unsigned char>(p[i + 1]))) return std::nullopt;
      out += p[i + 1];
      i += 2;
    } else if (is_meta(p[i]) || p[i] == '\n' || p[i] == '\r') {
      return std::nullopt;
    } else {
      const std::size_t n = utf8_length(p, i);
      out.append(p.substr(i, n));
      i += n;
    }
  }
  return out;
}

// The members of a class of plain ASCII characters and ranges ("[cm]", "[A-Fa-f]"); none for a negated
// class, one with escapes of letters, named classes or characters above ASCII, or more than 16 members.
std::optional<Texts> class_members(std::string_view body) {
  if (body.empty() || body[0] == '^') return std::nullopt;
  std::vector<char> members;
  for (std::size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c == '\\') {
      if (i + 1 >= body.size() || !std::ispunct(static_cast<unsigned char>(body[i + 1]))) return std::nullopt;
      c = body[++i];
    } else if (c == '[' || static_cast<unsigned char>(c) >= 0x80 || c == '\n' || c == '\r') {
      return std::nullopt;
    }
    if (i + 2 < body.size() && body[i + 1] == '-' && body[i + 2] != '\\' &&
        static_cast<unsigned char>(body[i + 2]) < 0x80) {
      const char last = body[i + 2];
      if (last < c || last - c > 16) return std::nullopt;
      for (char m = c; m <= last; ++m) members.push_back(m);
      i += 2;
    } else {
      members.push_back(c);
    }
    if (members.size() > 16) return std::nullopt;
  }
  if (members.empty()) return std::nullopt;
  std::sort(members.begin(), members.end());
  members.erase(std::unique(members.begin(), members.end()), members.end());
  Texts out;
  for (const char m : members) out.emplace_back(1, m);
  return out;
}

// How rare the least rare text is expected to be: the scan is as slow as its commonest text.
int rarity(const Texts& texts) {
  int least = 1 << 30;
  for (const auto& t : texts) {
    int score = 0;
    for (std::size_t i = 0; i < t.size(); ++i)
      if (i == 0 || t[i] != t[i - 1]) score += 256 - grep_byte_rank(static_cast<unsigned char>(t[i]));
    least = std::min(least, score);
  }
  return least;
}

Texts product(const Texts& a, const Texts& b) {
  Texts out;
  out.reserve(a.size() * b.size());
  for (const auto& x : a)
    for (const auto& y : b) out.push_back(x + y);
  return out;
}

// The best run of one branch: consecutive atoms with finite sets of texts, crossed; none without one whose
// every text has two bytes at least.
std::optional<Texts> branch_texts(std::string_view p) {
  std::optional<Texts> best;
  int best_score = 0;
  Texts run;
  auto close_run = [&] {
    const bool usable =
        !run.empty() && std::all_of(run.begin(), run.end(), [](const auto& t) { return t.size() >= 2; });
    if (usable && rarity(run) > best_score) best = run, best_score = rarity(run);
    run.clear();
  };
  for (std::size_t i = 0; i < p.size();) {
    std::optional<Texts> atom;
    std::size_t next = i + 1;
    const char c = p[i];
    if (c == '\\') {
      if (i + 1 >= p.size()) return std::nullopt;
      const char e = p[i + 1];
      next = i + 2;
      if (std::ispunct(static_cast<unsigned char>(e))) {
        atom = Texts{std::string(1, e)};
      } else if ((e == 'p' || e == 'P' || e == 'x') && next < p.size() && p[next] == '{') {
        const std::size_t close = p.find('}', next);
        next = close == std::string_view::npos ? p.size() : close + 1;
      } else if (e == 'p' || e == 'P') {
        next += 1;
      } else if (e == 'x') {
        next += 2;
      }
    } else if (c == '[') {
      next = class_end(p, i);
      atom = class_members(p.substr(i + 1, next - i - 2));
    } else if (c == '(') {
      const std::size_t close = group_close(p, i);
      if (close == std::string_view::npos) return std::nullopt;
      std::string_view inner = p.substr(i + 1, close - i - 1);
      if (inner.starts_with("?:")) inner.remove_prefix(2);
      Texts alternatives;
      for (const auto b : branches(inner)) {
        auto text = plain_text(b);
        if (!text || text->empty()) {
          alternatives.clear();
          break;
        }
        alternatives.push_back(std::move(*text));
      }
      if (!alternatives.empty()) atom = std::move(alternatives);
      next = close + 1;
    } else if (!is_meta(c) && c != '\n' && c != '\r') {
      next = i + utf8_length(p, i);
      atom = Texts{std::string(p.substr(i, next - i))};
    }
    // A quantifier makes the atom optional or repeated: it leaves the run, except that `+` holds one.
    char quantifier = next < p.size() ? p[next] : '\0';
    if (quantifier != '*' && quantifier != '+' && quantifier != '?' && quantifier != '{') quantifier = '\0';
    if (quantifier == '{') {
      const std::size_t close = p.find('}', next);
      next = close == std::string_view::npos ? p.size() : close + 1;
    } else if (quantifier != '\0') {
      ++next;
    }
    if (quantifier != '\0' && next < p.size() && (p[next] == '?' || p[next] == '+')) ++next;
    if (atom && (quantifier == '\0' || quantifier == '+')) {
      if (!run.empty() && run.size() * atom->size() > kMaxLiteralSet) close_run();
      run = run.empty() ? std::move(*atom) : product(run, *atom);
      if (quantifier == '+') close_run();
    } else {
      close_run();
    }
    i = next;
  }
  close_run();
  return best;
}

// The texts RE2's case folding matches besides the ASCII cases: 'k' also matches the Kelvin sign and 's'
// the long s, which a caseless ASCII scan would miss.
std::optional<Texts> with_unicode_folds(const Texts& texts) {
  Texts out;
  for (const auto& t : texts) {
    Texts forms{std::string()};
    for (const char c : t) {
      Texts grown;
      for (const auto& f : forms) {
        grown.push_back(f + c);
        if (c == 'k') grown.push_back(f + "\xE2\x84\xAA");
        if (c == 's') grown.push_back(f + "\xC5\xBF");
      }
      forms = std::move(grown);
      if (forms.size() > kMaxLiteralSet) return std::nullopt;
    }
    out.insert(out.end(), forms.begin(), forms.end());
    if (out.size() > kMaxLiteralSet) return std::nullopt;
  }
  return out;
}

}  // namespace

std::optional<LiteralSet> required_literal_set(std::string_view pattern, bool case_insensitive) {
  for (std::size_t at = pattern.find("(?"); at != std::string_view::npos; at = pattern.find("(?", at + 2))
    if (at + 2 >= pattern.size() || pattern[at + 2] != ':') return std::nullopt;
  if (pattern.find("\\Q") != std::string_view::npos) return std::nullopt;
  LiteralSet set;
  set.caseless = case_insensitive;
  for (const auto branch : branches(pattern)) {
    auto texts = branch_texts(branch);
    if (!texts) return std::nullopt;
    if (case_insensitive) {
      for (auto& t : *texts) {
        for (char& c : t) {
          if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
          c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
      }
      texts = with_unicode_folds(*texts);
      if (!texts) return std::nullopt;
    }
    set.texts.insert(set.texts.end(), texts->begin(), texts->end());
  }
  std::sort(set.texts.begin(), set.texts.end());
  set.texts.erase(std::unique(set.texts.begin(), set.texts.end()), set.texts.end());
  if (set.texts.empty() || set.texts.size() > kMaxLiteralSet) return std::nullopt;
  return set;
}

struct LiteralSetFinder::Impl {
  hs_database_t* database = nullptr;
  hs_scratch_t* scratch = nullptr;
  ~Impl() {
    if (scratch) hs_free_scratch(scratch);
    if (database) hs_free_database(database);
  }
};

std::unique_ptr<LiteralSetFinder> LiteralSetFinder::compile(const LiteralSet& set) {
  if (set.texts.empty() || hs_valid_platform() != HS_SUCCESS) return nullptr;
  std::vector<const char*> texts;
  std::vector<std::size_t> lengths;
  std::vector<unsigned> flags, ids;
  for (std::size_t i = 0; i < set.texts.size(); ++i) {
    texts.push_back(set.texts[i].data());
    lengths.push_back(set.texts[i].size());
    // A caseless text folds only ASCII letters; its other bytes (a fold of k or s) are matched exactly.
    flags.push_back(HS_FLAG_SINGLEMATCH | (set.caseless ? HS_FLAG_CASELESS : 0u));
    ids.push_back(static_cast<unsigned>(i));
  }
  auto impl = std::make_unique<Impl>();
  hs_compile_error_t* error = nullptr;
  if (hs_compile_lit_multi(texts.data(), flags.data(), ids.data(), lengths.data(),
                           static_cast<unsigned>(texts.size()), HS_MODE_BLOCK, nullptr, &impl->database,
                           &error) != HS_SUCCESS) {
    hs_free_compile_error(error);
    return nullptr;
  }
  if (hs_alloc_scratch(impl->database, &impl->scratch) != HS_SUCCESS) return nullptr;
  return std::unique_ptr<LiteralSetFinder>(new LiteralSetFinder(std::move(impl)));
}

LiteralSetFinder::LiteralSetFinder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LiteralSetFinder::~LiteralSetFinder() = default;

std::size_t LiteralSetFinder::find(std::string_view text, std::size_t pos) const {
  if (pos >= text.size()) return std::string_view::npos;
  // Matches come in the order of their ends; the first ends the scan.
  unsigned long long end = 0;
  auto on_match = [](unsigned, unsigned long long, unsigned long long to, unsigned, void* context) -> int {
    *static_cast<unsigned long long*>(context) = to;
    return 1;
  };
  const hs_error_t scanned =
      hs_scan(impl_->database, text.data() + pos, static_cast<unsigned>(text.size() - pos), 0, impl_->scratch,
              on_match, &end);
  if (scanned == HS_SUCCESS) return std::string_view::npos;
  // A scan that failed proves nothing: the line at `pos` is checked and the scan tried again after it.
  if (scanned != HS_SCAN_TERMINATED) return pos;
  return pos + static_cast<std::size_t>(end) - 1;
}

}  // namespace tarvo::runtime::tools::file
