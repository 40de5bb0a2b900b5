/*
 * Works out what the conditional formatting rules of a sheet show at each cell: merged styles,
 * data bars and icons. For one block it collects the cells inside the ranges, sorts their numbers,
 * and turns the rules into plans in priority order, so that thresholds and colours are resolved
 * once. It then runs the plans over each cell, calling a small formula evaluator where a rule has
 * a formula. An empty optional from that evaluator means "unknown", which is kept apart from false
 * so that formulas it could not handle can be reported. Results accumulate in the caller's
 * ConditionalResults, so several blocks can be applied one after another.
 */
#include "documents/conditional_format.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <unordered_map>
#include <variant>

#include <fmt/format.h>

#include "common/unicode.h"
#include "documents/xlsx/cell_style.h"
#include "documents/xlsx/styles.h"

namespace tarvo::documents {

namespace {

std::string_view trim_blank(std::string_view text) { return unicode::trim(text); }

std::optional<double> decimal(std::string_view text) { return xlsx::parse_xlsx_double(text); }

// Folds A to Z alone; bytes outside ASCII must be identical, which suffices for function names and
// TRUE or FALSE.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Trims on both sides of the removal, so " = 5 " becomes "5"; a run of several equals signs goes
// as a whole.
std::string_view strip_equals(std::string_view text) {
  text = trim_blank(text);
  while (!text.empty() && text.front() == '=') text.remove_prefix(1);
  return trim_blank(text);
}

// Accepts a literal number such as "=10"; a formula that would need evaluating gives none.
std::optional<double> formula_number(const std::optional<std::string>& formula) {
  if (!formula) return std::nullopt;
  return decimal(strip_equals(*formula));
}

// ---- the formula evaluator ----

using Value = std::variant<double, std::string, bool>;

// Evaluates a formula written for the anchor cell as if it stood in another cell. The shifts are
// that cell's distance from the anchor: with anchor A1 and cell B3 they are 2 rows and 1 column,
// so A1 reads B3 while $A$1 stays A1. It holds a reference to the lookup and must not outlive it.
struct Evaluator {
  const CfCellLookup& cells;
  std::int64_t row_shift;
  std::int64_t column_shift;

  // The cell a reference names, relative parts moved; none when the text is no reference.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> reference(std::string_view text) const {
    if (const auto bang = text.rfind('!'); bang != std::string_view::npos) text = text.substr(bang + 1);
    text = trim_blank(text);
    std::size_t pos = 0;
    const bool column_fixed = pos < text.size() && text[pos] == '$';
    if (column_fixed) ++pos;
    std::int64_t column = 0;
    const std::size_t letters = pos;
    while (pos < text.size() && std::isalpha(static_cast<unsigned char>(text[pos]))) {
      const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(text[pos])));
      // Letters are base 26 with digits 1 to 26: "AB" is 1 * 26 + 2 = 28. Testing the bound after
      // each letter keeps a long run of letters from overflowing the 64-bit value.
      column = column * 26 + (c - 'A' + 1);
      if (column > 0xFFFFFFFFll) return std::nullopt;
      ++pos;
    }
    if (pos == letters) return std::nullopt;
    const bool row_fixed = pos < text.size() && text[pos] == '$';
    if (row_fixed) ++pos;
    const std::string_view digits = text.substr(pos);
    if (digits.empty()) return std::nullopt;
    std::uint32_t r = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), r);
    // The digits must reach the end of the text, so "A1:B2" and "A1+1" are no references.
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    std::int64_t row = r;
    if (!column_fixed) column += column_shift;
    if (!row_fixed) row += row_shift;
    // Checked after the shift, because a relative part can move off the sheet: row 1 with a shift
    // of -1 would be row 0.
    if (row < 1 || column < 1 || row > 0xFFFFFFFFll || column > 0xFFFFFFFFll) return std::nullopt;
    return std::pair{static_cast<std::uint32_t>(row), static_cast<std::uint32_t>(column)};
  }

  // One side of a comparison: a quoted text, a boolean, a number or a single reference, tried in
  // that order. Arithmetic and nested calls give none, which makes the whole comparison unknown.
  std::optional<Value> operand(std::string_view text) const {
    text = trim_blank(text);
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
      std::string out;
      const std::string_view inner = text.substr(1, text.size() - 2);
      for (std::size_t i = 0; i < inner.size(); ++i) {
        out += inner[i];
        // A doubled quote inside the literal stands for one quote, so the second of the pair is
        // skipped.
        if (inner[i] == '"' && i + 1 < inner.size() && inner[i + 1] == '"') ++i;
      }
      return Value(std::move(out));
    }
    if (ascii_iequals(text, "TRUE")) return Value(true);
    if (ascii_iequals(text, "FALSE")) return Value(false);
    if (auto n = decimal(text)) return Value(*n);
    if (auto ref = reference(text)) {
      const CfCell* cell = cells(ref->first, ref->second);
      // A cell the sheet does not hold makes the operand unknown, neither 0 nor empty text;
      // ISBLANK treats the same case as blank.
      if (!cell) return std::nullopt;
      if (cell->number && std::isfinite(*cell->number)) return Value(*cell->number);
      return Value(cell->text);
    }
    return std::nullopt;
  }

  // The argument texts of a call of `name`, or none when `e` is no such call or its arguments do not close.
  static std::optional<std::optional<std::vector<std::string_view>>> call(std::string_view e,
                                                                          std::string_view name) {
    // The size test comes first because it makes the index of the opening parenthesis valid. The
    // outer optional says whether this is a call of the name at all; the inner one is empty when
    // it looks like one but its parentheses or quotes do not balance.
    if (e.size() < name.size() + 2 || !ascii_iequals(e.substr(0, name.size()), name) ||
        e[name.size()] != '(' || e.back() != ')')
      return std::nullopt;
    const std::string_view inner = e.substr(name.size() + 1, e.size() - name.size() - 2);
    std::vector<std::string_view> args;
    // The depth is held at zero on a surplus closing parenthesis. For "NOT(A1)=NOT(B1)" the inner
    // text is "A1)=NOT(B1": the depth stays 0, then rises to 1 and ends there, so the text is
    // refused. Without the floor it would go to -1 and back to 0 and pass as one argument.
    int depth = 0;
    bool quoted = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i < inner.size(); ++i) {
      const char c = inner[i];
      if (c == '"')
        quoted = !quoted;
      else if (quoted)
        continue;
      else if (c == '(')
        ++depth;
      else if (c == ')')
        depth = std::max(0, depth - 1);
      else if (c == ',' && depth == 0) {
        args.push_back(trim_blank(inner.substr(start, i - start)));
        start = i + 1;
      }
    }
    if (quoted || depth != 0) return std::optional<std::vector<std::string_view>>();
    // The last argument has no comma after it and is added here; the list therefore holds at least
    // one entry, an empty one for "AND()".
    args.push_back(trim_blank(inner.substr(start)));
    return std::optional(std::move(args));
  }

  // Values of different kinds satisfy no operator, not even "<>": comparing the number 1 with the
  // text "1" gives false each way.
  static bool compare(const Value& a, const Value& b, std::string_view op) {
    if (a.index() != b.index()) return false;
    const auto order = [&](int c) {
      if (op == "=") return c == 0;
      if (op == "<>") return c != 0;
      if (op == ">") return c > 0;
      if (op == "<") return c < 0;
      if (op == ">=") return c >= 0;
      return c <= 0;
    };
    if (const auto* x = std::get_if<double>(&a)) {
      const double y = std::get<double>(b);
      return order(*x < y ? -1 : (*x > y ? 1 : 0));
    }
    // Booleans have equality but no order, so the four ordering operators give false.
    if (const auto* x = std::get_if<bool>(&a)) {
      if (op == "=") return *x == std::get<bool>(b);
      if (op == "<>") return *x != std::get<bool>(b);
      return false;
    }
    // Both sides are lower-cased, so "Yes" equals "yes"; the order of texts is that of their
    // lower-cased bytes.
    const std::string left = unicode::to_lower(std::get<std::string>(a));
    const std::string right = unicode::to_lower(std::get<std::string>(b));
    return order(left.compare(right) < 0 ? -1 : (left == right ? 0 : 1));
  }

  // Tries constants, then AND and OR, NOT, ISBLANK, and last a single comparison. The depth grows
  // by one with each nested AND, OR or NOT, and passing the limit gives unknown, which bounds the
  // recursion on hostile or broken nesting.
  std::optional<bool> evaluate(std::string_view formula, int depth) const {
    if (depth > kCfFormulaNestingLimit) return std::nullopt;
    const std::string_view e = strip_equals(formula);
    if (auto n = decimal(e)) return *n != 0;
    if (ascii_iequals(e, "TRUE") || ascii_iequals(e, "TRUE()")) return true;
    if (ascii_iequals(e, "FALSE") || ascii_iequals(e, "FALSE()")) return false;
    for (std::string_view name : {"AND", "OR"}) {
      auto args = call(e, name);
      if (!args) continue;
      if (!*args) return std::nullopt;
      bool all = true, any = false;
      for (const auto& arg : **args) {
        const auto r = evaluate(arg, depth + 1);
        // One unknown argument makes the whole call unknown, even when an earlier one already
        // settles it: AND(FALSE,x) with x unknown is unknown, not false.
        if (!r) return std::nullopt;
        all = all && *r;
        any = any || *r;
      }
      return name == "AND" ? all : any;
    }
    if (auto args = call(e, "NOT")) {
      if (!*args || (*args)->size() != 1) return std::nullopt;
      const auto r = evaluate((**args)[0], depth + 1);
      if (!r) return std::nullopt;
      return !*r;
    }
    if (auto args = call(e, "ISBLANK")) {
      if (!*args || (*args)->size() != 1) return std::nullopt;
      const auto ref = reference((**args)[0]);
      if (!ref) return std::nullopt;
      const CfCell* cell = cells(ref->first, ref->second);
      // A cell that is not stored and one whose text is empty both count as blank.
      return cell == nullptr || cell->text.empty();
    }
    // The first top-level comparison operator.
    int level = 0;
    bool quoted = false;
    for (std::size_t i = 0; i < e.size(); ++i) {
      const char c = e[i];
      if (c == '"') quoted = !quoted;
      // Operators inside a quoted text are not operators: in A1="a>b" the scan must stop at the
      // equals sign and ignore what follows in quotes.
      if (quoted || c == '"') continue;
      if (c == '(') ++level;
      if (c == ')') --level;
      if (level != 0) continue;
      // The two-character operators come first. At the sign in "A1>=5" a test for ">" would match
      // too and leave "=5" as the right operand, which is not a number.
      for (std::string_view op : {">=", "<=", "<>", "=", ">", "<"}) {
        if (e.substr(i, op.size()) != op) continue;
        const auto left = operand(e.substr(0, i));
        const auto right = operand(e.substr(i + op.size()));
        if (!left || !right) return std::nullopt;
        return compare(*left, *right, op);
      }
    }
    return std::nullopt;
  }
};

}  // namespace

// Takes zero-based positions, so (0, 0) is "A1". Column 27 becomes 28, which yields "B" and then
// "A" in front of it: "AB". The sums are made in 64 bits so that adding 1 to the largest column or
// row does not wrap.
std::string cell_key(std::uint32_t row, std::uint32_t column) {
  std::string letters;
  for (std::uint64_t c = std::uint64_t{column} + 1; c > 0; c = (c - 1) / 26)
    letters.insert(letters.begin(), static_cast<char>('A' + (c - 1) % 26));
  return letters + std::to_string(std::uint64_t{row} + 1);
}

// Turns one threshold into a number. The values must be sorted ascending, because the first and
// last serve as minimum and maximum and the percentile indexes by rank; with no values, even a
// fixed "num" gives none.
std::optional<double> resolve_cfvo(std::string_view type, const std::optional<std::string>& value,
                                   const std::vector<double>& v) {
  if (v.empty()) return std::nullopt;
  const double min = v.front(), max = v.back();
  const auto number = [&]() -> std::optional<double> { return value ? decimal(*value) : std::nullopt; };
  if (type == "min") return min;
  if (type == "max") return max;
  if (type == "num") return number();
  if (type == "percent") {
    const auto p = number();
    if (!p) return std::nullopt;
    // With values from 10 to 50, 25 percent is 10 + 40 * 25 / 100 = 20. The percentage is not
    // clamped, so 150 gives 70, beyond the maximum.
    return min + (max - min) * *p / 100;
  }
  if (type == "percentile") {
    const auto p = number();
    if (!p) return std::nullopt;
    // A rank with linear interpolation: for 10, 20, 40 and 75 the position is 2 * 0.75 = 1.5,
    // halfway between 20 and 40, so 30. The clamp keeps both indexes inside the vector.
    const double position = static_cast<double>(v.size() - 1) * std::clamp(*p, 0.0, 100.0) / 100;
    const auto lo = static_cast<std::size_t>(std::floor(position));
    const auto hi = static_cast<std::size_t>(std::ceil(position));
    return v[lo] + (v[hi] - v[lo]) * (position - static_cast<double>(lo));
  }
  return std::nullopt;
}

// Mixes each channel separately and rounds halves up: black to white at 0.5 gives 127.5, then 128,
// so "#808080".
std::string interpolate_color(const CfColor& a, const CfColor& b, double t) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  t = std::clamp(t, 0.0, 1.0);
  std::string out = "#000000";
  for (std::size_t i = 0; i < 3; ++i) {
    const double c = a[i] + (static_cast<double>(b[i]) - a[i]) * t;
    const auto v = static_cast<unsigned>(std::clamp(std::round(c), 0.0, 255.0));
    out[1 + 2 * i] = kHex[v >> 4];
    out[2 + 2 * i] = kHex[v & 15];
  }
  return out;
}

// Needs at least one stop, since the ends are read without a test. Values at or beyond an end take
// that end's colour; with stops at 0, 50 and 100, the value 75 lies in the second segment at t =
// 0.5.
std::string color_scale_color(double v, const std::vector<std::pair<double, CfColor>>& stops) {
  if (v <= stops.front().first) return interpolate_color(stops.front().second, stops.front().second, 0);
  if (v >= stops.back().first) return interpolate_color(stops.back().second, stops.back().second, 0);
  for (std::size_t i = 0; i + 1 < stops.size(); ++i) {
    if (stops[i + 1].first < v) continue;
    const double span = stops[i + 1].first - stops[i].first;
    return interpolate_color(stops[i].second, stops[i + 1].second,
                             span == 0 ? 0 : (v - stops[i].first) / span);
  }
  return interpolate_color(stops.back().second, stops.back().second, 0);
}

// Start and width are percentages of the cell. When the range spans zero, the axis sits where zero
// falls: for -50 to 150 it is at 25, the value 75 starts there with width 75 / 150 * 75 = 37.5,
// and -25 runs from 12.5 to 25.
DataBarGeometry data_bar_geometry(double v, double m, double M) {
  const auto out = [](double start, double width) {
    return DataBarGeometry{static_cast<float>(start), static_cast<float>(width)};
  };
  // An empty or inverted range fills the cell, and leaving here keeps the divisions below away
  // from a zero span.
  if (m >= M) return out(0, 100);
  const double axis = std::clamp(-m / (M - m) * 100, 0.0, 100.0);
  if (m < 0 && M > 0) {
    if (v >= 0) return out(axis, std::min(100 - axis, std::max(0.0, v / M * (100 - axis))));
    const double w = std::min(axis, std::max(0.0, v / m * axis));
    return out(axis - w, w);
  }
  // With no positive part the bar grows leftwards from the right edge and is measured from zero,
  // not from M: for -100 to -20, the value -40 has width 40 and starts at 60.
  if (M <= 0) {
    const double w = std::min(100.0, std::fabs(v / m) * 100);
    return out(100 - w, w);
  }
  // With m at zero or above, the bar is measured from m: for 20 to 120, the value 70 gets width
  // 50, and 20 itself gets width 0.
  return out(0, std::min(100.0, std::max(0.0, (v - m) / (M - m) * 100)));
}

// The last threshold reached decides, so they must be ascending. The first is not tested, as level
// 0 is the floor for lower values too. With 0, 33 and 67, the value 80 has level 2, or 0 when
// reversed with a count of 3.
std::uint8_t icon_level(double v, const std::vector<std::pair<double, bool>>& thresholds, std::uint8_t count,
                        bool reverse) {
  std::size_t level = 0;
  for (std::size_t i = 1; i < thresholds.size(); ++i) {
    const auto& [value, gte] = thresholds[i];
    if (v > value || (gte && v == value)) level = i;
  }
  const std::size_t top = count == 0 ? 0 : count - 1u;
  // Clamped before the reversal, because top - level is unsigned and would wrap if the level
  // exceeded it.
  level = std::min(level, top);
  if (reverse) level = top - level;
  return static_cast<std::uint8_t>(level);
}

// Prefers the rule's own text, trimmed. Otherwise it takes the first quoted literal of the
// formula, untrimmed: SEARCH("ab",A1) gives ab. An empty literal counts as no text, since an empty
// needle would match every cell.
std::optional<std::string> rule_text(const std::optional<std::string>& text,
                                     const std::optional<std::string>& first_formula) {
  if (text) {
    const std::string_view trimmed = trim_blank(*text);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  if (!first_formula) return std::nullopt;
  const std::string& f = *first_formula;
  const std::size_t open = f.find('"');
  if (open == std::string::npos) return std::nullopt;
  std::string literal;
  for (std::size_t i = open + 1; i < f.size(); ++i) {
    if (f[i] != '"') {
      literal += f[i];
      continue;
    }
    if (i + 1 < f.size() && f[i + 1] == '"') {
      literal += '"';
      ++i;
      continue;
    }
    if (literal.empty()) return std::nullopt;
    return literal;
  }
  return std::nullopt;  // unterminated
}

// Compares against literal bounds only; when the first is not a number the rule fails for every
// operator, "notEqual" included.
bool cell_is_holds(std::string_view op, double v, const std::optional<std::string>& first_formula,
                   const std::optional<std::string>& second_formula) {
  const auto f1 = formula_number(first_formula);
  if (!f1) return false;
  const auto f2 = formula_number(second_formula);
  // The bounds may come in either order and belong to the interval: "between" 10 and 5 holds for 5
  // through 10. Without a second bound, neither this nor "notBetween" holds.
  if (op == "between") return f2 && std::min(*f1, *f2) <= v && v <= std::max(*f1, *f2);
  if (op == "notBetween") return f2 && (v < std::min(*f1, *f2) || v > std::max(*f1, *f2));
  if (op == "equal") return v == *f1;
  if (op == "notEqual") return v != *f1;
  if (op == "greaterThan") return v > *f1;
  if (op == "greaterThanOrEqual") return v >= *f1;
  if (op == "lessThanOrEqual") return v <= *f1;
  // These text operators must be caught here, or the fallback below would treat them as
  // "lessThan".
  if (op == "beginsWith" || op == "containsText" || op == "endsWith" || op == "notContains") return false;
  return v < *f1;  // lessThan, and an absent or unknown operator
}

std::optional<bool> evaluate_cf_formula(std::string_view formula, const CfCellLookup& cells,
                                        std::uint32_t row, std::uint32_t column, std::uint32_t anchor_row,
                                        std::uint32_t anchor_column) {
  // The subtraction is done in signed 64 bits, as a cell may lie above or left of its anchor and
  // give a negative shift.
  const Evaluator evaluator{cells, std::int64_t{row} - anchor_row, std::int64_t{column} - anchor_column};
  return evaluator.evaluate(formula, 0);
}

// ---- one block ----

struct SheetCells::Index {
  std::unordered_map<std::uint64_t, CfCell> cells;
};

namespace {

// The row fills the upper 32 bits and the column the lower, so two positions cannot share a key.
std::uint64_t position_key(std::uint32_t row, std::uint32_t column) {
  return (std::uint64_t{row} << 32) | column;
}

bool finite_number(const xlsx::StoredValue& v) {
  return v.kind == xlsx::StoredValue::Kind::number && std::isfinite(v.number);
}

// Both ends are inclusive, and a missing end repeats the start. A range without a start matches
// nothing, which is what lets the block evaluation dereference the anchor's start without a test.
bool range_contains(const xlsx::SqrefRange& r, std::uint32_t row, std::uint32_t column) {
  if (!r.start_row || !r.start_column) return false;
  const std::uint32_t end_row = r.end_row.value_or(*r.start_row);
  const std::uint32_t end_column = r.end_column.value_or(*r.start_column);
  return *r.start_row <= row && row <= end_row && *r.start_column <= column && column <= end_column;
}

std::optional<CfColor> plan_color(const xlsx::ReaderColor& color, const xlsx::ThemeColors& theme) {
  const auto resolved = xlsx::resolve_reader_color(color, theme);
  const auto text = resolved ? xlsx::normalize_color(*resolved) : std::nullopt;
  if (!text) return std::nullopt;
  // Reads three pairs of hex digits after the leading "#", at offsets 1, 3 and 5.
  CfColor out{};
  for (int i = 0; i < 3; ++i)
    std::from_chars(text->data() + 1 + 2 * i, text->data() + 3 + 2 * i, out[static_cast<std::size_t>(i)], 16);
  return out;
}

struct DataBarPlan {
  std::string color;
  double minimum = 0, maximum = 0;
};

struct IconPlan {
  std::string name;
  std::vector<std::pair<double, bool>> thresholds;
  std::uint8_t count = 3;
  bool show_value = true;
  bool reverse = false;
};

// One rule prepared for use on many cells. It points into the block's rules, so the block must
// stay alive and unchanged. A graphic that could not be resolved stays empty, and the rule is then
// handled by its type like a plain one.
struct RulePlan {
  const xlsx::CfRule* rule = nullptr;
  std::optional<std::vector<std::pair<double, CfColor>>> scale;
  std::optional<DataBarPlan> bar;
  std::optional<IconPlan> icons;
  xlsx::CellStyle style;  // the differential style, converted once
  bool has_graphic() const { return scale || bar || icons; }
};

std::optional<std::vector<std::pair<double, CfColor>>> plan_scale(const xlsx::CfScale& s,
                                                                  const std::vector<double>& values,
                                                                  const xlsx::ThemeColors& theme) {
  if (s.values.size() < 2 || s.values.size() > 3 || s.colors.size() != s.values.size()) return std::nullopt;
  std::vector<std::pair<double, CfColor>> stops;
  for (std::size_t i = 0; i < s.values.size(); ++i) {
    const auto v = resolve_cfvo(s.values[i].type, s.values[i].value, values);
    const auto c = plan_color(s.colors[i], theme);
    // One unresolved threshold or colour drops the whole scale, because the remaining stops would
    // paint a different gradient.
    if (!v || !c) return std::nullopt;
    stops.emplace_back(*v, *c);
  }
  return stops;
}

// The first two thresholds are minimum and maximum, and further ones are ignored. An inverted pair
// is accepted here and left to data_bar_geometry.
std::optional<DataBarPlan> plan_bar(const xlsx::CfScale& s, const std::vector<double>& values,
                                    const xlsx::ThemeColors& theme) {
  if (s.values.size() < 2 || s.colors.empty()) return std::nullopt;
  const auto m = resolve_cfvo(s.values[0].type, s.values[0].value, values);
  const auto M = resolve_cfvo(s.values[1].type, s.values[1].value, values);
  const auto resolved = xlsx::resolve_reader_color(s.colors[0], theme);
  const auto color = resolved ? xlsx::normalize_color(*resolved) : std::nullopt;
  if (!m || !M || !color) return std::nullopt;
  return DataBarPlan{*color, *m, *M};
}

std::optional<IconPlan> plan_icons(const xlsx::CfIconSet& s, const std::vector<double>& values) {
  if (values.empty()) return std::nullopt;
  IconPlan plan;
  plan.name = s.name.value_or("3TrafficLights1");
  if (plan.name == "NoIcons") return std::nullopt;
  // Unresolvable thresholds are left out, which can bring the list below the icon count and lead
  // to the even spacing below.
  for (const auto& v : s.values)
    if (const auto t = resolve_cfvo(v.type, v.value, values)) plan.thresholds.emplace_back(*t, v.gte);
  const char first = plan.name.empty() ? '\0' : plan.name.front();
  // The count is read from the leading digit of the name, so "3TrafficLights1" has 3; other names
  // take it from the thresholds, held between 3 and 5.
  if (first == '3' || first == '4' || first == '5')
    plan.count = static_cast<std::uint8_t>(first - '0');
  else
    plan.count = static_cast<std::uint8_t>(std::clamp<std::size_t>(plan.thresholds.size(), 3, 5));
  // Too few thresholds are replaced by equal steps from the minimum: values from 0 to 90 with 3
  // icons give 0, 30 and 60, each reached on equality.
  if (plan.thresholds.size() < plan.count) {
    const double min = values.front(), max = values.back();
    plan.thresholds.clear();
    for (std::uint8_t i = 0; i < plan.count; ++i)
      plan.thresholds.emplace_back(min + i * (max - min) / plan.count, true);
  } else {
    // icon_level relies on ascending order; surplus thresholds are then cut from the upper end.
    std::stable_sort(plan.thresholds.begin(), plan.thresholds.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    plan.thresholds.resize(plan.count);
  }
  plan.show_value = s.show_value;
  plan.reverse = s.reverse;
  return plan;
}

enum class RuleKind { cell_is, contains, not_contains, begins, ends, duplicate, unique, expression, never };

// An absent or unlisted type is treated as an expression. The types mapped to never are listed for
// that reason: without an entry, their formulas would be evaluated as expressions.
RuleKind rule_kind(const std::optional<std::string>& type) {
  static const std::unordered_map<std::string_view, RuleKind> kinds = {
      {"cellIs", RuleKind::cell_is},
      {"containsText", RuleKind::contains},
      {"notContainsText", RuleKind::not_contains},
      {"beginsWith", RuleKind::begins},
      {"endsWith", RuleKind::ends},
      {"duplicateValues", RuleKind::duplicate},
      {"uniqueValues", RuleKind::unique},
      {"expression", RuleKind::expression},
      {"aboveAverage", RuleKind::never},
      {"colorScale", RuleKind::never},
      {"containsBlanks", RuleKind::never},
      {"containsErrors", RuleKind::never},
      {"dataBar", RuleKind::never},
      {"iconSet", RuleKind::never},
      {"notContainsBlanks", RuleKind::never},
      {"notContainsErrors", RuleKind::never},
      {"timePeriod", RuleKind::never},
      {"top10", RuleKind::never}};
  if (!type) return RuleKind::expression;
  const auto found = kinds.find(*type);
  return found == kinds.end() ? RuleKind::expression : found->second;
}

// Must name each kind whose branch reads the cell texts; those vectors stay empty otherwise, and
// indexing them would run out of bounds.
bool needs_text(RuleKind k) {
  return k == RuleKind::contains || k == RuleKind::not_contains || k == RuleKind::begins ||
         k == RuleKind::ends || k == RuleKind::duplicate || k == RuleKind::unique;
}

const std::string* first_formula(const xlsx::CfRule& rule) {
  return rule.formulas.empty() ? nullptr : &rule.formulas.front();
}

std::optional<std::string> optional_formula(const xlsx::CfRule& rule, std::size_t i) {
  if (i >= rule.formulas.size()) return std::nullopt;
  return rule.formulas[i];
}

}  // namespace

namespace {}  // namespace

std::size_t ConditionalStyles::StyleHash::operator()(const xlsx::CellStyle& s) const {
  std::size_t h = 0;
  const auto mix = [&](const auto& field) {
    // An absent field mixes in 0 and a present one its hash plus 1, so an unset flag and a false
    // one are told apart even where false hashes to 0.
    std::size_t v = field ? std::hash<std::decay_t<decltype(*field)>>()(*field) + 1 : 0;
    h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  };
  const auto border = [&](const std::optional<xlsx::StyleBorder>& b) {
    mix(b ? std::optional(b->style) : std::nullopt);
    mix(b ? std::optional(b->color) : std::nullopt);
  };
  mix(s.background_color);
  mix(s.color);
  mix(s.bold);
  mix(s.italic);
  mix(s.underline);
  mix(s.strikethrough);
  mix(s.font_family);
  mix(s.font_size);
  mix(s.vertical_align);
  mix(s.horizontal);
  mix(s.vertical);
  mix(s.wrap_text);
  mix(s.text_rotation);
  mix(s.indent);
  mix(s.shrink_to_fit);
  border(s.border_top);
  border(s.border_right);
  border(s.border_bottom);
  border(s.border_left);
  return h;
}

// Gives equal styles one shared index. The candidate index is the current size, so the map and the
// list must grow together, and entries must not be removed or reordered.
std::uint32_t ConditionalStyles::intern(const xlsx::CellStyle& style) {
  auto [found, added] = distinct_index_.try_emplace(style, static_cast<std::uint32_t>(distinct_.size()));
  if (added) distinct_.push_back(style);
  return found->second;
}

void ConditionalStyles::overlay(std::uint32_t row, std::uint32_t column, const xlsx::CellStyle& style) {
  // The 0 is a placeholder, replaced below in both cases. The packing of row and column must match
  // the one in at and contains.
  const auto [found, added] = cells_.try_emplace((std::uint64_t{row} << 32) | column, 0);
  if (added) {
    found->second = intern(style);
    return;
  }
  // Merges into a copy, since other cells may share the stored style and the map also uses it as a
  // key.
  xlsx::CellStyle merged = distinct_[found->second];
  xlsx::overlay_cell_style(merged, style);
  found->second = intern(merged);
}

// Throws out_of_range both for a key that is no cell position and for a cell without a style;
// contains answers false for the two.
const xlsx::CellStyle& ConditionalStyles::at(std::string_view key) const {
  const auto position = xlsx::read_cell_position(key);
  if (!position) throw std::out_of_range("no conditional style at " + std::string(key));
  return distinct_[cells_.at((std::uint64_t{position->first} << 32) | position->second)];
}

bool ConditionalStyles::contains(std::string_view key) const {
  const auto position = xlsx::read_cell_position(key);
  return position && cells_.contains((std::uint64_t{position->first} << 32) | position->second);
}

SheetCells::SheetCells(const xlsx::ReaderSheet& sheet) : sheet_(sheet) {}
// Defined here because destroying the owned Index needs its complete type, which this source file
// provides.
SheetCells::~SheetCells() = default;

const CfCell* SheetCells::find(std::uint32_t row, std::uint32_t column) const {
  // The index is built on the first lookup and reused, so sheets whose rules read no cells do not
  // pay for it. Nothing locks this step, so a first lookup must not overlap another; changes to
  // the sheet afterwards are not seen.
  if (!index_) {
    index_ = std::make_unique<Index>();
    index_->cells.reserve(sheet_.cells.size());
    for (const auto& c : sheet_.cells) {
      CfCell cell;
      if (finite_number(c.value)) cell.number = c.value.number;
      cell.text = xlsx::stored_value_text(c.value);
      // If a position occurs twice, the later cell wins.
      index_->cells.insert_or_assign(position_key(c.row, c.column), std::move(cell));
    }
  }
  const auto found = index_->cells.find(position_key(row, column));
  return found == index_->cells.end() ? nullptr : &found->second;
}

void evaluate_conditional_formatting_block(const SheetCells& sheet_cells, const xlsx::CfBlock& block,
                                           std::uint32_t row_count, std::uint32_t column_count,
                                           const std::vector<xlsx::DataBarExtension>& data_bar_extensions,
                                           const xlsx::ThemeColors& theme, ConditionalResults& results) {
  struct Member {
    const xlsx::ReaderCell* cell;
    const xlsx::SqrefRange* anchor;
  };
  std::vector<Member> members;
  for (const auto& cell : sheet_cells.sheet().cells) {
    if (cell.row < 1 || cell.column < 1 || cell.row > row_count || cell.column > column_count) continue;
    // The first range that contains the cell becomes its anchor, and the break keeps a cell in
    // overlapping ranges from being taken twice. Relative references shift from that range's
    // start.
    for (const auto& range : block.ranges) {
      if (!range_contains(range, cell.row, cell.column)) continue;
      members.push_back({&cell, &range});
      break;
    }
  }
  if (members.empty()) return;
  results.styles.reserve(results.styles.size() + members.size());

  // The numbers of all ranges go into one list, so minimum, maximum and percentiles refer to the
  // whole block.
  std::vector<double> values;
  for (const auto& m : members)
    if (finite_number(m.cell->value)) values.push_back(m.cell->value.number);
  // A total order on doubles (-0 before +0); values it calls equal are the same bits, so no order among
  // them shows.
  std::sort(values.begin(), values.end(),
            [](double a, double b) { return a < b || (a == b && std::signbit(a) && !std::signbit(b)); });

  std::vector<const xlsx::CfRule*> ordered;
  for (const auto& rule : block.rules) ordered.push_back(&rule);
  // Lower priority numbers come first, and the stable sort keeps the block's order among equals.
  // Pointers are sorted, so the block itself is untouched.
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const auto* a, const auto* b) { return a->priority < b->priority; });

  std::vector<RulePlan> plans;
  bool texts_needed = false;
  for (const auto* rule : ordered) {
    RulePlan& plan = plans.emplace_back();
    plan.rule = rule;
    if (rule->color_scale) plan.scale = plan_scale(*rule->color_scale, values, theme);
    if (rule->data_bar) plan.bar = plan_bar(*rule->data_bar, values, theme);
    if (rule->icon_set) plan.icons = plan_icons(*rule->icon_set, values);
    if (rule->style) plan.style = xlsx::style_from_reader(*rule->style, theme);
    texts_needed = texts_needed || (!plan.has_graphic() && needs_text(rule_kind(rule->type)));
  }

  // Texts (lower-cased for the text rules) and duplicate counts, only when a rule reads them.
  std::vector<std::string> texts, lowered;
  // The keys are views into the texts, which must not change once counting starts. Counting uses
  // the original spelling, so "Ab" and "ab" are different values here, unlike in the text rules.
  std::unordered_map<std::string_view, std::size_t> duplicates;
  if (texts_needed) {
    texts.reserve(members.size());
    for (const auto& m : members) texts.push_back(xlsx::stored_value_text(m.cell->value));
    for (const auto& t : texts) lowered.push_back(unicode::to_lower(t));
    for (const auto& t : texts)
      if (!t.empty()) ++duplicates[t];
  }
  // Runs parallel to the plans, one entry for each, so the same index serves both.
  std::vector<std::optional<std::string>> lowered_rule_texts;
  for (const auto& plan : plans) {
    auto text = rule_text(plan.rule->text, optional_formula(*plan.rule, 0));
    lowered_rule_texts.push_back(text ? std::optional(unicode::to_lower(*text)) : std::nullopt);
  }

  const CfCellLookup lookup = [&](std::uint32_t r, std::uint32_t c) { return sheet_cells.find(r, c); };
  // A formula that reads a cell the sheet does not hold is unknown at that cell only; a rule is reported
  // when its formula evaluated at none of the cells where it was tried (a function the evaluator lacks).
  std::vector<bool> evaluated(plans.size(), false), unevaluated(plans.size(), false);
  for (std::size_t mi = 0; mi < members.size(); ++mi) {
    const xlsx::ReaderCell& cell = *members[mi].cell;
    const std::uint32_t anchor_row = *members[mi].anchor->start_row;
    const std::uint32_t anchor_column = *members[mi].anchor->start_column;
    const bool is_number = finite_number(cell.value);
    const double v = cell.value.number;
    xlsx::CellStyle style;
    std::optional<DataBarFill> bar;
    std::optional<ConditionalIcon> icon;
    for (std::size_t pi = 0; pi < plans.size(); ++pi) {
      const RulePlan& plan = plans[pi];
      const xlsx::CfRule& rule = *plan.rule;
      bool matched = false;
      if (plan.has_graphic()) {
        // On a graphic rule the formula is a precondition: false and unknown both skip the rule
        // for this cell.
        if (const auto* f = first_formula(rule)) {
          const auto holds =
              evaluate_cf_formula(*f, lookup, cell.row, cell.column, anchor_row, anchor_column);
          (holds ? evaluated : unevaluated)[pi] = true;
          if (holds != true) continue;
        }
        if (!is_number) continue;
        if (plan.scale) {
          style.background_color = color_scale_color(v, *plan.scale);
          matched = true;
        }
        if (plan.bar) {
          const auto g = data_bar_geometry(v, plan.bar->minimum, plan.bar->maximum);
          std::string color = plan.bar->color;
          // Negative values take the fill of the first extension range that covers the cell; with
          // none, the rule's own colour stays.
          if (v < 0) {
            for (const auto& ext : data_bar_extensions) {
              const bool inside =
                  std::any_of(ext.ranges.begin(), ext.ranges.end(), [&](const xlsx::CellRange& r) {
                    return r.first_row <= cell.row && cell.row <= r.last_row &&
                           r.first_column <= cell.column && cell.column <= r.last_column;
                  });
              if (!inside) continue;
              color = ext.negative_fill_color;
              break;
            }
          }
          bar = DataBarFill{std::move(color), g.start_percent, g.width_percent};
          matched = true;
        }
        if (plan.icons) {
          const auto level = icon_level(v, plan.icons->thresholds, plan.icons->count, plan.icons->reverse);
          icon = ConditionalIcon{plan.icons->name, level, plan.icons->count, plan.icons->show_value};
          matched = true;
        }
      } else {
        const auto& text_of_rule = lowered_rule_texts[pi];
        switch (rule_kind(rule.type)) {
          case RuleKind::cell_is:
            matched = is_number && cell_is_holds(rule.op.value_or(""), v, optional_formula(rule, 0),
                                                 optional_formula(rule, 1));
            break;
          case RuleKind::contains:
            // Without a rule text the match fails, and the same holds for "not contains", which
            // would otherwise match all cells.
            matched = text_of_rule && lowered[mi].find(*text_of_rule) != std::string::npos;
            break;
          case RuleKind::not_contains:
            matched = text_of_rule && lowered[mi].find(*text_of_rule) == std::string::npos;
            break;
          case RuleKind::begins:
            matched = text_of_rule && lowered[mi].starts_with(*text_of_rule);
            break;
          case RuleKind::ends:
            matched = text_of_rule && lowered[mi].ends_with(*text_of_rule);
            break;
          case RuleKind::duplicate:
            matched = !texts[mi].empty() && duplicates[texts[mi]] >= 2;
            break;
          case RuleKind::unique:
            matched = !texts[mi].empty() && duplicates[texts[mi]] == 1;
            break;
          case RuleKind::expression: {
            const auto* f = first_formula(rule);
            // An expression rule without a formula counts as evaluated and false, so it cannot
            // show up among the unevaluated formulas.
            const auto holds =
                f ? evaluate_cf_formula(*f, lookup, cell.row, cell.column, anchor_row, anchor_column)
                  : std::optional<bool>(false);
            (holds ? evaluated : unevaluated)[pi] = true;
            matched = holds == true;
            break;
          }
          case RuleKind::never:
            break;
        }
      }
      // A rule that did not match neither adds its style nor stops the later ones; a stop ends the
      // rules for this cell alone.
      if (!matched) continue;
      xlsx::overlay_cell_style(style, plan.style);
      if (rule.stop_if_true) break;
    }
    if (!xlsx::cell_style_is_empty(style)) results.styles.overlay(cell.row, cell.column, style);
    if (!bar && !icon) continue;
    // Cell positions are one-based and cell_key expects zero-based ones. The filter on members
    // excludes row and column 0, so the subtraction cannot wrap.
    const std::string key = cell_key(cell.row - 1, cell.column - 1);
    if (bar) results.data_bars[key] = std::move(*bar);
    if (icon) results.icons[key] = std::move(*icon);
  }
  for (std::size_t pi = 0; pi < plans.size(); ++pi) {
    if (!unevaluated[pi] || evaluated[pi]) continue;
    // The dereference is valid because a plan is marked unevaluated only after a formula was
    // tried. Each text is listed once, also across blocks that share the results.
    const std::string& formula = *first_formula(*plans[pi].rule);
    auto& seen = results.unevaluated_formulas;
    if (std::find(seen.begin(), seen.end(), formula) == seen.end()) seen.push_back(formula);
  }
}

}  // namespace tarvo::documents
