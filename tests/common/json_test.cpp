/*
 * Checks the JSON text layer in both directions. The parsing tests fix which documents are
 * refused, with the exact message and position, how deep nesting may go, and which numbers stay
 * integers. The writing tests fix key order, escaping, the repair of invalid UTF-8 and the
 * shortest text for doubles and floats. parse_json yields sorted keys, while parse_json_ordered
 * keeps those of the document, and both refuse repeated keys.
 */
#include "common/json.h"

#include <string>

#include <gtest/gtest.h>

namespace tarvo {
namespace {

// nested(2) gives [[]]. The innermost opening bracket is the character numbered depth, so the
// nesting test can read a column as a level.
std::string nested(int depth) {
  return std::string(static_cast<std::size_t>(depth), '[') +
         std::string(static_cast<std::size_t>(depth), ']');
}

// An accepted text comes back as it would be written, so a failing case shows what the parser made
// of it.
std::string parse_error(std::string_view text) {
  auto parsed = parse_json(text);
  if (parsed) return "accepted: " + to_json_text(*parsed);
  return parsed.error().message();
}

TEST(Json, RefusesMalformedDocumentsWithPositionedMessages) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  ", "EOF while parsing a value at line 1 column 2"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}{}", "trailing characters at line 1 column 3"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {R"({"a":1,"a":2})", "duplicate field `a` at line 1 column 10"},
      {"{\"x\":{\"b\":1,\n\"b\":2}}", "duplicate field `b` at line 2 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1.5e999", "number out of range at line 1 column 7"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"'a'", "expected value at line 1 column 1"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\ud800")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\xC3(\"", "invalid unicode code point at line 1 column 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.message) << c.text;
}

TEST(Json, NestingStopsAt128Levels) {
  EXPECT_TRUE(parse_json(nested(127)).has_value());
  EXPECT_EQ(parse_error(nested(128)), "recursion limit exceeded at line 1 column 128");
  // Objects and arrays count towards the same limit. The object is level 1, so the last of the 127
  // brackets is level 128, and the five characters before them put it at column 132.
  EXPECT_EQ(parse_error("{\"a\":" + nested(127) + "}"), "recursion limit exceeded at line 1 column 132");
  EXPECT_TRUE(parse_json_ordered(nested(127)).has_value());
}

TEST(Json, KeepsIntegersExactAndEverythingElseFloatingPoint) {
  auto max = parse_json("18446744073709551615");
  ASSERT_TRUE(max.has_value());
  EXPECT_TRUE(max->is_number_unsigned());
  EXPECT_EQ(max->get<std::uint64_t>(), 18446744073709551615ull);

  auto min = parse_json("-9223372036854775808");
  ASSERT_TRUE(min.has_value());
  EXPECT_TRUE(min->is_number_integer() && !min->is_number_unsigned());
  EXPECT_EQ(min->get<std::int64_t>(), INT64_MIN);

  // Integers beyond 64 bits become doubles, as does anything with a fraction or an exponent. -0
  // does too, since an integer would lose its sign.
  for (const char* text : {"18446744073709551616", "-9223372036854775809", "2.0", "1e3", "-0"}) {
    auto v = parse_json(text);
    ASSERT_TRUE(v.has_value()) << text;
    EXPECT_TRUE(v->is_number_float()) << text;
  }
  EXPECT_EQ(to_json_text(*parse_json("-0")), "-0.0");
  EXPECT_EQ(to_json_text(*parse_json("18446744073709551616")), "1.8446744073709552e19");
}

TEST(Json, DecodesEscapesAndKeepsOrderWhenAsked) {
  auto v = parse_json(R"({"b":"\u00e9\ud83d\ude00\/\n","a":[true,null]})");
  ASSERT_TRUE(v.has_value());
  // The two surrogate escapes join into one four-byte character, and the escaped slash is read as
  // a plain one, which the writer then leaves unescaped.
  EXPECT_EQ((*v)["b"].get<std::string>(), "\xC3\xA9\xF0\x9F\x98\x80/\n");
  EXPECT_EQ(to_json_text(*v), R"({"a":[true,null],"b":"é😀/\n"})");

  auto ordered = parse_json_ordered(R"({"z":1,"a":{"y":2,"b":3}})");
  ASSERT_TRUE(ordered.has_value());
  EXPECT_EQ(to_json_text(*ordered), R"({"z":1,"a":{"y":2,"b":3}})");
  EXPECT_EQ(parse_json_ordered(R"({"a":1,"b":2,"a":3})").error().message(),
            "duplicate field `a` at line 1 column 16");

  // Large ordered objects switch to a set for the duplicate check: it must still see every earlier key.
  std::string big = "{";
  // The key repeated afterwards, k3, is among the first added, so a set filled only with later
  // keys would miss it.
  for (int i = 0; i < 40; ++i) big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  big += "\"k3\":0}";
  EXPECT_FALSE(parse_json_ordered(big).has_value());
}

TEST(Json, WritersSortGenericKeysByByteAndEscapeOnlyWhatJsonNeeds) {
  nlohmann::json j;
  j["b"] = 1;
  j["B"] = 2;
  j["\xC3\xA9"] = 3;  // é sorts after ASCII by its bytes
  j["a"] = nlohmann::json::array({1, 2.5, "q\"\\/\x01\x7f\t中"});
  EXPECT_EQ(to_json_text(j), "{\"B\":2,\"a\":[1,2.5,\"q\\\"\\\\/\\u0001\x7f\\t中\"],\"b\":1,\"\xC3\xA9\":3}");

  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["z"] = nlohmann::ordered_json::array({1, nlohmann::ordered_json::object()});
  o["e"] = nlohmann::ordered_json::array();
  o["o"] = {{"k", nullptr}};
  EXPECT_EQ(to_json_pretty(o),
            "{\n  \"z\": [\n    1,\n    {}\n  ],\n  \"e\": [],\n  \"o\": {\n    \"k\": null\n  }\n}");
  EXPECT_EQ(to_json_pretty(nlohmann::json::object()), "{}");
  // The literal is split because \xFF would otherwise take the b as another hex digit.
  EXPECT_EQ(to_json_text(nlohmann::json(std::string("a\xFF"
                                                    "b"))),
            "\"a\xEF\xBF\xBD"
            "b\"");
}

TEST(Json, WritersReplaceEachMaximalBadSequenceOnce) {
  struct Case {
    std::string raw;
    std::string written;
  };
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  // A truncated sequence counts once as long as its bytes could still begin a valid character, as
  // E2 82 could. ED cannot be followed by A0, so ED is replaced alone, and A0 and 80, which cannot
  // start a character, are replaced one by one.
  const Case cases[] = {
      {"a\xE2\x82z", "a" + r + "z"},     // a sequence cut short is one bad sequence
      {"\xF0\x9F\x98", r},               // cut short at the end
      {"\xC0\x80", r + r},               // overlong: neither byte starts a sequence
      {"\xED\xA0\x80", r + r + r},       // a surrogate is three bad bytes
      {"\xE0\x80\xAF", r + r + r},       // overlong "/"
      {"\x80\x80", r + r},               // lone continuation bytes
      {r + "\xC3\xA9", r + "\xC3\xA9"},  // valid text, U+FFFD included, is kept
      {"q\"\xFF", "q\\\"" + r},          // escaping still applies after the repair
  };
  for (const auto& c : cases)
    EXPECT_EQ(to_json_text(nlohmann::json(c.raw)), "\"" + c.written + "\"") << c.raw;
}

TEST(Json, FloatTextsAreShortestRoundTrip) {
  struct Case {
    double value;
    const char* text;
  };
  // Plain notation holds up to 1e15 and down to 1e-5; at 1e16 and 1e-6 the exponent form takes
  // over. A whole number in plain form keeps .0, so it reads back as floating point.
  // 12345678901234567 has no exact double, so the text shows its neighbour ending in 8.
  const Case doubles[] = {
      {0.0, "0.0"},         {-0.0, "-0.0"},
      {1.0, "1.0"},         {612.0, "612.0"},
      {0.1, "0.1"},         {-2.5, "-2.5"},
      {123.456, "123.456"}, {1e15, "1000000000000000.0"},
      {1e16, "1e16"},       {1e20, "1e20"},
      {1.5e20, "1.5e20"},   {12345678901234567.0, "1.2345678901234568e16"},
      {1e-5, "0.00001"},    {1.25e-5, "0.0000125"},
      {1e-6, "1e-6"},       {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},   {1.7976931348623157e308, "1.7976931348623157e308"},
  };
  for (const auto& c : doubles) EXPECT_EQ(format_f64(c.value), c.text) << c.text;
  // JSON has no way to write infinity.
  EXPECT_EQ(format_f64(std::numeric_limits<double>::infinity()), "null");

  struct FCase {
    float value;
    const char* text;
  };
  // Floats switch at other points than doubles: 1e12 is still plain and 1e13 is not, while 1e-6 is
  // plain here but takes an exponent as a double.
  const FCase floats[] = {
      {612.0f, "612.0"},
      {0.1f, "0.1"},
      {16777216.0f, "16777216.0"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e13"},
      {1e-6f, "0.000001"},
      {1e-7f, "1e-7"},
      {3.4028235e38f, "3.4028235e38"},
  };
  for (const auto& c : floats) EXPECT_EQ(format_f32(c.value), c.text) << c.text;
  // The float is turned into a double whose shortest text is that of the float; simple widening
  // would print 0.10000000149011612.
  EXPECT_EQ(to_json_text(nlohmann::json(f32_as_json_number(0.1f))), "0.1");
  EXPECT_EQ(to_json_text(nlohmann::json(f32_as_json_number(612.0f))), "612.0");
}

}  // namespace
}  // namespace tarvo
