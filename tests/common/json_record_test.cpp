/*
 * Checks how C++ types are read from and written to JSON through the declarations they carry: a
 * static json_record in each struct, and free functions for the enums and the variant. Reading
 * goes two ways. from_json_text takes text and reports errors with a line and column, while decode
 * takes a value that is already parsed and reports them without a position. The writing tests
 * compare exact output, so field order, omitted fields and number formatting are all pinned here,
 * as is the full wording of the error messages.
 */
#include "common/json_record.h"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

namespace tarvo::record_test {

enum class Role { User, Assistant, System };
// The parameter is unnamed because its value does not matter; its type selects the overload.
inline auto json_enum(Role) {
  return enum_names<Role>({{Role::User, "user"}, {Role::Assistant, "assistant"}, {Role::System, "system"}});
}

enum class Mode { Info, Render };
// Info is listed twice, so the order of entries matters. Both names are read, but the first is the
// one written: "information" decodes to Info, which goes out as "info". The refusal text names
// each value once, by that first name.
inline auto json_enum(Mode) {
  return enum_names<Mode>({{Mode::Info, "info"}, {Mode::Render, "render"}, {Mode::Info, "information"}});
}

struct Inner {
  std::string name;
  std::uint8_t level = 0;

  // level may be absent and then stays 0, but name has no default, so an inner object without it
  // is refused even though Message may leave out inner as a whole.
  static auto json_record() {
    return record("Inner", field("name", &Inner::name), field("level", &Inner::level).or_default());
  }
};

// id, conversationId and role have no default, so a text that lacks one of them is refused. The
// other fields may be absent.
struct Message {
  std::string id;
  std::string conversation_id;
  Role role = Role::User;
  std::int64_t seq = 0;
  std::optional<std::string> error;
  std::vector<std::string> tags;
  std::map<std::string, std::int32_t> counts;
  std::optional<Inner> inner;
  // Holds any JSON value. Its default is null, and a null is written out as such rather than left
  // out.
  nlohmann::json metadata;
  // Starts as true, so a missing key that keeps the initialiser can be told apart from one that
  // merely zeroes the field.
  bool cron_enabled = true;
  float score = 0;

  // The order of the fields here is the order of the output. The name given to field is the one
  // written, and alias adds a second spelling for reading, such as enabled for cronEnabled. The
  // skip options leave a field out of the output: an empty tags disappears, while an empty counts,
  // which lacks the option, is written as {}.
  static auto json_record() {
    return record("Message",  //
                  field("id", &Message::id),
                  field("conversationId", &Message::conversation_id).alias("conversation_id"),
                  field("role", &Message::role),  //
                  field("seq", &Message::seq).or_default(), field("error", &Message::error).skip_if_none(),
                  field("tags", &Message::tags).or_default().skip_if_empty(),
                  field("counts", &Message::counts).or_default(),
                  field("inner", &Message::inner).skip_if_none(),
                  field("metadata", &Message::metadata).or_default(),
                  field("cronEnabled", &Message::cron_enabled).alias("enabled").or_default(),
                  field("score", &Message::score).or_default());
  }
};

// Every integer width in one record, to check each range.
struct Numbers {
  std::int8_t i8 = 0;
  std::uint8_t u8 = 0;
  std::int16_t i16 = 0;
  std::uint16_t u16 = 0;
  std::int32_t i32 = 0;
  std::uint32_t u32 = 0;
  std::int64_t i64 = 0;
  std::uint64_t u64 = 0;
  double f64 = 0;

  // all_fields_default lets a text name a single member, as the range table below does, while the
  // others keep their initial zeros.
  static auto json_record() {
    return record("Numbers", field("i8", &Numbers::i8), field("u8", &Numbers::u8),
                  field("i16", &Numbers::i16), field("u16", &Numbers::u16), field("i32", &Numbers::i32),
                  field("u32", &Numbers::u32), field("i64", &Numbers::i64), field("u64", &Numbers::u64),
                  field("f64", &Numbers::f64))
        .all_fields_default();
  }
};

struct Pair {
  std::string key;
  std::int64_t value = 0;
  std::optional<std::string> note;
  // accept_array fills the fields by position, so reordering them changes what an array means:
  // ["k", 7, "n"] sets key, value and note. Since note has a default, ["k", 7] is enough, but
  // ["k"] is not.
  static auto json_record() {
    return record("Pair", field("key", &Pair::key), field("value", &Pair::value),
                  field("note", &Pair::note).or_default())
        .accept_array();
  }
};

struct Strict {
  bool on = false;
  // A key that is not declared is an error here, whereas Message skips it.
  static auto json_record() { return record("Strict", field("on", &Strict::on)).deny_unknown_fields(); }
};

// These are 45 characters, so after an opening brace the next text starts at column 47. Changing
// the string shifts the columns expected in the error table.
const std::string kBase = R"("id":"m1","conversationId":"c1","role":"user")";

// A text that is read without error yields "accepted", so a case that should have failed shows up
// as a plain mismatch of strings.
std::string error_of_text(std::string_view text) {
  auto m = from_json_text<Message>(text);
  return m ? std::string("accepted") : m.error().message();
}

TEST(JsonRecord, ReadsDeclaredFieldsSkipsUnknownKeysAndAppliesDefaults) {
  // The unknown key extra holds nested values that have to be passed over whole. The explicit null
  // for error counts as no value, the same as an absent key.
  auto m =
      from_json_text<Message>("{" + kBase + R"(,"extra":{"deep":[1,{"x":null}]},"error":null,"tags":["a"]})");
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->id, "m1");
  EXPECT_EQ(m->conversation_id, "c1");
  EXPECT_EQ(m->role, Role::User);
  EXPECT_EQ(m->seq, 0);
  EXPECT_FALSE(m->error.has_value());
  EXPECT_EQ(m->tags, std::vector<std::string>{"a"});
  EXPECT_FALSE(m->inner.has_value());
  EXPECT_TRUE(m->metadata.is_null());
  EXPECT_TRUE(m->cron_enabled);  // the initialiser's value when absent

  // Uses the alias spellings conversation_id and enabled. The false matters: true is the default,
  // so an alias that went unrecognised would leave cron_enabled true.
  auto aliased = from_json_text<Message>(
      R"({"id":"m","conversation_id":"c","role":"system","enabled":false,"inner":{"name":"n"},"metadata":{"k":[1]}})");
  ASSERT_TRUE(aliased.has_value()) << aliased.error().message();
  EXPECT_EQ(aliased->conversation_id, "c");
  EXPECT_EQ(aliased->role, Role::System);
  EXPECT_FALSE(aliased->cron_enabled);
  ASSERT_TRUE(aliased->inner.has_value());
  EXPECT_EQ(aliased->inner->name, "n");
  EXPECT_EQ(aliased->metadata, nlohmann::json::parse(R"({"k":[1]})"));
}

// The column of a duplicate depends on how it arises. A repeated role is reported at the end of
// the second key, column 53. conversationId and conversation_id are different keys in the text, so
// that clash is reported after the second value, at column 52. The last case shows that a repeat
// is refused even inside the value of an unknown key.
TEST(JsonRecord, ErrorTextsNameTheProblemAndItsPosition) {
  struct Case {
    std::string text;
    std::string message;
  };
  // A scalar of the wrong type is reported at its last character: null in the second case fills
  // columns 7 to 10, hence 10. A map or sequence is reported just before its opening bracket, so
  // {} at column 7 gives 6, and a sequence at the very start gives 0. A missing field is reported
  // at the closing brace, column 36 in the first case.
  const Case cases[] = {
      {R"({"conversationId":"c","role":"user"})", "missing field `id` at line 1 column 36"},
      {R"({"id":null,"conversationId":"c","role":"user"})",
       "invalid type: null, expected a string at line 1 column 10"},
      {R"({"id":5,"conversationId":"c","role":"user"})",
       "invalid type: integer `5`, expected a string at line 1 column 7"},
      {R"({"id":{},"conversationId":"c","role":"user"})",
       "invalid type: map, expected a string at line 1 column 6"},
      {"{" + kBase + R"(,"role":"user"})", "duplicate field `role` at line 1 column 53"},
      {R"({"id":"a","conversationId":"c","conversation_id":"d","role":"user"})",
       "duplicate field `conversationId` at line 1 column 52"},
      {R"({"id":"a","conversationId":"c","role":"admin"})",
       "unknown variant `admin`, expected one of `user`, `assistant`, `system` at line 1 column 45"},
      {R"({"id":"a","conversationId":"c","role":7})",
       "invalid type: integer `7`, expected string or map at line 1 column 39"},
      {"{" + kBase + R"(,"seq":2.0})",
       "invalid type: floating point `2.0`, expected i64 at line 1 column 56"},
      {"{" + kBase + R"(,"seq":"5"})", "invalid type: string \"5\", expected i64 at line 1 column 56"},
      {"{" + kBase + R"(,"tags":["a",1]})",
       "invalid type: integer `1`, expected a string at line 1 column 60"},
      {"{" + kBase + R"(,"tags":"a"})",
       "invalid type: string \"a\", expected a sequence at line 1 column 57"},
      {"{" + kBase + R"(,"counts":{"x":3000000000}})",
       "invalid value: integer `3000000000`, expected i32 at line 1 column 71"},
      {"{" + kBase + R"(,"inner":{"level":1}})", "missing field `name` at line 1 column 66"},
      {"{" + kBase + R"(,"inner":{"name":"n","level":256}})",
       "invalid value: integer `256`, expected u8 at line 1 column 78"},
      {"{\n  \"id\": 5\n}", "invalid type: integer `5`, expected a string at line 2 column 9"},
      {"[\"m1\"]", "invalid type: sequence, expected struct Message at line 1 column 0"},
      {"\"m1\"", "invalid type: string \"m1\", expected struct Message at line 1 column 4"},
      {"{" + kBase + "} {}", "trailing characters at line 1 column 49"},
      {"{" + kBase + ",\"x\":{\"a\":1,\"a\":2}}", "duplicate field `a` at line 1 column 61"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of_text(c.text), c.message) << c.text;
}

TEST(JsonRecord, IntegerFieldsCheckTheirRanges) {
  struct Case {
    std::string member;
    std::string value;
    std::string message;  // empty: accepted
  };
  // There are two kinds of refusal. A whole number that the parser keeps as an integer but the
  // field cannot hold is an invalid value; one beyond 64 bits has already become a double and is
  // an invalid type. So for i64, 9223372036854775808 gives the first kind, as it still fits an
  // unsigned integer, and -9223372036854775809 the second. 5e0 is a double too, although its value
  // is whole.
  const Case cases[] = {
      {"i8", "127", ""},
      {"i8", "-128", ""},
      {"i8", "128", "invalid value: integer `128`, expected i8"},
      {"i8", "-129", "invalid value: integer `-129`, expected i8"},
      {"u8", "255", ""},
      {"u8", "-1", "invalid value: integer `-1`, expected u8"},
      {"i16", "-32769", "invalid value: integer `-32769`, expected i16"},
      {"u16", "65536", "invalid value: integer `65536`, expected u16"},
      {"u32", "4294967295", ""},
      {"u32", "4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"u32", "5.0", "invalid type: floating point `5.0`, expected u32"},
      {"u32", "5e0", "invalid type: floating point `5.0`, expected u32"},
      {"i32", "true", "invalid type: boolean `true`, expected i32"},
      {"i64", "-9223372036854775808", ""},
      {"i64", "9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64"},
      {"i64", "-9223372036854775809", "invalid type: floating point `-9.223372036854776e18`, expected i64"},
      {"u64", "18446744073709551615", ""},
      {"u64", "18446744073709551616", "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {"f64", "3", ""},
      {"f64", "null", "invalid type: null, expected f64"},
  };
  for (const auto& c : cases) {
    const std::string text = "{\"" + c.member + "\":" + c.value + "}";
    // Decoding a parsed value gives messages without a position. The parse result is dereferenced
    // at once, so the value in each row must be valid JSON.
    auto n = decode<Numbers>(*parse_json(text));
    EXPECT_EQ(n ? std::string() : n.error().message(), c.message) << text;
  }
  // Takes the extremes directly from text. A detour through double, which has 53 bits of
  // precision, would change the unsigned one.
  auto max = from_json_text<Numbers>(R"({"u64":18446744073709551615,"i64":-9223372036854775808})");
  ASSERT_TRUE(max.has_value());
  EXPECT_EQ(max->u64, 18446744073709551615ull);
  EXPECT_EQ(max->i64, INT64_MIN);
}

TEST(JsonRecord, ArrayFormWhereTheRecordAcceptsIt) {
  auto full = from_json_text<Pair>(R"(["k", 7, "n"])");
  ASSERT_TRUE(full.has_value()) << full.error().message();
  EXPECT_EQ(full->key, "k");
  EXPECT_EQ(full->value, 7);
  EXPECT_EQ(full->note, "n");

  auto defaulted = from_json_text<Pair>(R"(["k", 7])");
  ASSERT_TRUE(defaulted.has_value());
  EXPECT_FALSE(defaulted->note.has_value());

  // The message counts the declared fields, 3, although two elements would do. The column is that
  // of the closing bracket: 5 here and 2 for the empty array.
  EXPECT_EQ(from_json_text<Pair>(R"(["k"])").error().message(),
            "invalid length 1, expected struct Pair with 3 elements at line 1 column 5");
  EXPECT_EQ(from_json_text<Pair>(R"([])").error().message(),
            "invalid length 0, expected struct Pair with 3 elements at line 1 column 2");
  EXPECT_EQ(from_json_text<Pair>(R"(["k", "7"])").error().message(),
            "invalid type: string \"7\", expected i64 at line 1 column 9");
  // From text, the surplus element is reported where it begins: the t of true is at column 13.
  EXPECT_EQ(from_json_text<Pair>(R"(["k",7,null,true])").error().message(),
            "trailing characters at line 1 column 13");
  // The same array as a parsed value has a known size, so the message gives its length instead.
  EXPECT_EQ(decode<Pair>(nlohmann::json::parse(R"(["k",7,null,true])")).error().message(),
            "invalid length 4, expected fewer elements in array");
  EXPECT_EQ(decode<Pair>(nlohmann::json(5)).error().message(),
            "invalid type: integer `5`, expected struct Pair");
}

TEST(JsonRecord, DecodeFromValueHasNoPosition) {
  auto bad = decode<Message>(nlohmann::json::parse(R"({"id":"m","role":"user"})"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "missing field `conversationId`");
  EXPECT_EQ(decode<Strict>(nlohmann::json::parse(R"({"on":true,"off":1})")).error().message(),
            "unknown field `off`, expected `on`");
  EXPECT_EQ(decode<Mode>(nlohmann::json("x")).error().message(),
            "unknown variant `x`, expected `info` or `render`");
  EXPECT_EQ(decode<Mode>(nlohmann::json("information")).value(), Mode::Info);
  EXPECT_EQ(to_json_text(Mode::Info), "\"info\"");
}

TEST(JsonRecord, WritesDeclarationOrderAndSkipsWhatTheDeclarationSays) {
  Message m;
  m.id = "m1";
  m.conversation_id = "c1";
  m.role = Role::Assistant;
  // z is inserted first, but std::map puts a before it. The keys in metadata come out sorted too,
  // at both levels, while the fields of the record keep their declared order.
  m.counts = {{"z", 1}, {"a", 2}};
  m.metadata = nlohmann::json::parse(R"({"y":1,"b":{"d":1,"c":2}})");
  // Must come out as 0.1. Printed as a plain double, the same float would read
  // 0.10000000149011612.
  m.score = 0.1f;
  EXPECT_EQ(to_json_text(m),
            R"({"id":"m1","conversationId":"c1","role":"assistant","seq":0,"counts":{"a":2,"z":1},)"
            R"("metadata":{"b":{"c":2,"d":1},"y":1},"cronEnabled":true,"score":0.1})");

  m.error = "boom";
  m.tags = {"t"};
  m.inner = Inner{"n", 3};
  m.metadata = nullptr;
  m.counts.clear();
  EXPECT_EQ(to_json_text(m),
            R"({"id":"m1","conversationId":"c1","role":"assistant","seq":0,"error":"boom","tags":["t"],)"
            R"("counts":{},"inner":{"name":"n","level":3},"metadata":null,"cronEnabled":true,"score":0.1})");

  // What is written reads back to the same record.
  auto again = from_json_text<Message>(to_json_pretty(m));
  ASSERT_TRUE(again.has_value()) << again.error().message();
  // Message defines no equality, so the two records are compared through their texts.
  EXPECT_EQ(to_json_text(*again), to_json_text(m));
  EXPECT_EQ(to_json_pretty(Inner{"n", 3}), "{\n  \"name\": \"n\",\n  \"level\": 3\n}");
}

struct Stamped {
  std::chrono::system_clock::time_point at;
  static auto json_record() { return record("Stamped", field("at", &Stamped::at)); }
};

TEST(JsonRecord, TimesAreRfc3339Texts) {
  auto s = from_json_text<Stamped>(R"({"at":"2024-05-06T09:08:09.5+02:00"})");
  ASSERT_TRUE(s.has_value()) << s.error().message();
  // The offset is folded into UTC, so 09:08:09.5 at +02:00 becomes 07:08:09.500. The offset itself
  // cannot be written back, as a time_point has no place for it.
  EXPECT_EQ(to_json_text(*s), R"({"at":"2024-05-06T07:08:09.500+00:00"})");
  EXPECT_EQ(from_json_text<Stamped>(R"({"at":"2024-05-06"})").error().message(),
            "premature end of input at line 1 column 18");
}

}  // namespace tarvo::record_test

namespace tarvo::record_test {

struct TextPart {
  std::string text;
  static auto json_record() { return record("TextPart", field("text", &TextPart::text)); }
};
struct ImagePart {
  std::string url;
  std::optional<std::uint32_t> width;
  static auto json_record() {
    return record("ImagePart", field("url", &ImagePart::url),
                  field("width", &ImagePart::width).skip_if_none());
  }
};
// Has no fields, so its object consists of the tag alone.
struct Ping {
  static auto json_record() { return record("Ping"); }
};
using Part = std::variant<TextPart, ImagePart, Ping>;
// Names pair with alternatives by position, so this list must follow the order of Part. The
// pointer parameter selects the overload without a Part having to be built.
inline auto json_union(Part*) { return internally_tagged<Part>("Part", "type", {"text", "image", "ping"}); }

struct Post {
  std::vector<Part> parts;
  static auto json_record() { return record("Post", field("parts", &Post::parts)); }
};

TEST(JsonRecord, InternallyTaggedUnionsPickTheAlternativeByTag) {
  // The first part has its tag after its text, so a decoder that expects the tag up front would
  // fail here. On output the tag comes first.
  auto post = from_json_text<Post>(
      R"({"parts":[{"text":"hi","type":"text"},{"type":"image","url":"u","width":3},{"type":"ping"}]})");
  ASSERT_TRUE(post.has_value()) << post.error().message();
  ASSERT_EQ(post->parts.size(), 3u);
  EXPECT_EQ(std::get<TextPart>(post->parts[0]).text, "hi");
  EXPECT_EQ(std::get<ImagePart>(post->parts[1]).width, 3u);
  EXPECT_TRUE(std::holds_alternative<Ping>(post->parts[2]));
  EXPECT_EQ(
      to_json_text(*post),
      R"({"parts":[{"type":"text","text":"hi"},{"type":"image","url":"u","width":3},{"type":"ping"}]})");

  struct Case {
    std::string text;
    std::string message;
  };
  // A missing tag and a missing url are both reported at the closing brace of the part, columns 23
  // and 26. A bad tag is reported at the end of its own value: "video" fills columns 19 to 25.
  const Case cases[] = {
      {R"({"parts":[{"text":"hi"}]})", "missing field `type` at line 1 column 23"},
      {R"({"parts":[{"type":"video"}]})",
       "unknown variant `video`, expected one of `text`, `image`, `ping` at line 1 column 25"},
      {R"({"parts":[{"type":1}]})",
       "invalid type: integer `1`, expected variant identifier at line 1 column 19"},
      {R"({"parts":["text"]})",
       "invalid type: string \"text\", expected internally tagged enum Part at line 1 column 16"},
      {R"({"parts":[{"type":"image"}]})", "missing field `url` at line 1 column 26"},
  };
  for (const auto& c : cases) {
    auto r = from_json_text<Post>(c.text);
    EXPECT_EQ(r ? std::string("accepted") : r.error().message(), c.message) << c.text;
  }
}

}  // namespace tarvo::record_test

namespace tarvo::record_test {

// Keys as the map orders them, each once; thousands of them, inserted out of order, so that an encoder that
// looks keys up as it appends or sorts them its own way shows.
TEST(JsonRecordMaps, EncodedInTheMapsOrderEachKeyOnceAndReadBackEqual) {
  // These include the empty key, keys that are prefixes of others, control characters and a
  // two-byte letter. std::string compares bytes as unsigned, so that letter sorts after \x7F. The
  // keys must be distinct, because expected gets a pair for each one listed while a map holds a
  // key once.
  std::vector<std::string> keys = {"b", "a\n", "a", "ab", "B", "\xC3\xA9", "", "\x7F", "a\nb", "memory\nz"};
  // 7919 and 3000 share no factor, so the remainders run through 0 to 2999 once each, in scrambled
  // order: 1081, 2162, 243 and so on.
  for (int i = 2999; i >= 0; --i) keys.push_back("memory\nnote-" + std::to_string(i * 7919 % 3000) + ".md");
  // ordered_json iterates in insertion order, which exposes the order in which the encoder
  // appended the keys.
  auto pairs_of = [](const nlohmann::ordered_json& object) {
    std::vector<std::pair<std::string, std::int32_t>> out;
    for (auto it = object.begin(); it != object.end(); ++it) out.emplace_back(it.key(), it.value().get<int>());
    return out;
  };
  // The argument arrives empty and serves to pick the container and its comparison. Each value is
  // the key's index in keys, so a value that lands under the wrong key shows.
  auto check = [&](auto map, std::vector<std::string> order) {
    using Map = decltype(map);
    for (std::size_t i = 0; i < keys.size(); ++i) map[keys[i]] = static_cast<std::int32_t>(i);
    std::vector<std::pair<std::string, std::int32_t>> expected;
    for (const auto& k : order) expected.emplace_back(k, map.at(k));
    const nlohmann::ordered_json encoded = encode(map);
    ASSERT_TRUE(encoded.is_object());
    EXPECT_EQ(pairs_of(encoded), expected);
    // nlohmann::json sorts its keys, so the map that is read back has to restore its own order.
    auto back = decode<Map>(nlohmann::json::parse(encoded.dump()));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, map);
  };
  std::vector<std::string> ascending = keys;
  std::sort(ascending.begin(), ascending.end());
  std::vector<std::string> descending(ascending.rbegin(), ascending.rend());
  {
    SCOPED_TRACE("ordered map");
    check(std::map<std::string, std::int32_t>{}, ascending);
  }
  {
    SCOPED_TRACE("ordered map, reversed comparison");
    check(std::map<std::string, std::int32_t, std::greater<>>{}, descending);
  }
  {
    SCOPED_TRACE("hash map, written in byte order");
    // A hash map has no useful order of its own; unsorted output could differ between equal maps.
    check(std::unordered_map<std::string, std::int32_t>{}, ascending);
  }
  {
    SCOPED_TRACE("empty");
    // A default-constructed JSON value is null, so an encoder that merely appends entries could
    // write null here instead of an object.
    const nlohmann::ordered_json encoded = encode(std::unordered_map<std::string, std::int32_t>{});
    EXPECT_EQ(encoded.dump(), "{}");
  }
}

}  // namespace tarvo::record_test
