/*
 * Checks the steps that shrink a chat history, mostly by calling each one directly on small
 * hand-built message lists. The record tests pin the building blocks, such as notice texts, call
 * ids, sizes and fingerprints. The stage tests then expect long tool results to be swapped for a
 * tag, a head of the original and a closing line, and compare the outcome message by message.
 * Results whose ids are passed in as already decided must come through untouched. The budget tests
 * at the end also keep one state over several runs, to show that a decision, once taken, is
 * repeated.
 */
#include "runtime/chat/preprocess_stages.h"

#include <gtest/gtest.h>

#include "common/json.h"
#include "common/siphash.h"
#include "runtime/chat/preprocess_messages.h"
#include "support/test_home.h"

namespace tarvo::runtime::chat {
namespace {

using namespace testing;

// ---- records and helpers ----

TEST(PreprocessRecords, TrimNoticesAreRecognisedByTagAndClosingLine) {
  struct Case {
    std::string text;
    bool notice;
  };
  // A notice is either the bare tag, or the tag, a line break, a possibly empty body and, as the
  // last line, the closing text belonging to that tag. The size may carry a plus sign but not a
  // minus, and must fit an unsigned 64-bit number: 18446744073709551615 passes and one more fails.
  // A single space before the tag or after the closing bracket turns the text back into ordinary
  // content.
  const Case cases[] = {
      {"[budget-trimmed]", true},
      {"[microcompacted]", true},
      {"[collapsed]", true},
      {"[collapsed]\nany\ntext\n[long tool result hidden: original size +12 chars]", true},
      {"[collapsed]\nx\n[duplicate tool result hidden: original size 7 chars]", true},
      {"[collapsed]\nx\n[long tool result hidden: original size -12 chars]", false},
      {"[collapsed]\nx\n[long tool result hidden: original size + chars]", false},
      {"[collapsed]\nx\n[long tool result hidden: original size 1a chars]", false},
      {"[microcompacted]other text", false},
      {"[microcompacted]\nhead\n[tool result compacted: original size 5 chars]", true},
      {"[microcompacted]\n[tool result compacted: original size 5 chars]", true},
      {"[microcompacted]\nhead\n[tool result compacted: original size 5 chars] ", false},
      {"[budget-trimmed]\nhead\n[trimmed 18446744073709551615 chars to stay within the tool-result budget]",
       true},
      {"[budget-trimmed]\nhead\n[trimmed 18446744073709551616 chars to stay within the tool-result budget]",
       false},
      {"[budget-trimmed]\nhead\n[trimmed 100000000000000000000 chars to stay within the tool-result budget]",
       false},
      // A tag's own closing line only.
      {"[budget-trimmed]\nhead\n[tool result compacted: original size 5 chars]", false},
      {" [budget-trimmed]", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tool_result_trim_notice(c.text), c.notice) << c.text;
}

TEST(PreprocessRecords, ToolCallIdComesFromTheFirstPresentKeyOnly) {
  struct Case {
    json message;
    std::optional<std::string> id;
  };
  // Presence is settled before validity. With toolCallId set to 7 or to an empty string, the
  // usable tool_call_id "b" beside it is not consulted and the message counts as having no id.
  // Values that are not objects give no id either, rather than an error.
  const Case cases[] = {
      {json{{"toolCallId", "a"}, {"tool_call_id", "b"}}, "a"},
      {json{{"tool_call_id", "b"}}, "b"},
      {json{{"toolCallId", 7}, {"tool_call_id", "b"}}, std::nullopt},
      {json{{"toolCallId", ""}, {"tool_call_id", "b"}}, std::nullopt},
      {json{{"toolCallId", nullptr}}, std::nullopt},
      {json::array({"toolCallId"}), std::nullopt},
      {json("a"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(tool_call_id_of(c.message), c.id) << c.message.dump();
}

TEST(PreprocessRecords, ProjectionDefaultsExemptOnlyTheSkillToolAmongBuiltins) {
  const auto defaults = tool_result_projection_defaults();
  EXPECT_EQ(defaults.exempt_tool_names, std::set<std::string>{"Skill"});
  EXPECT_EQ(defaults.min_total_chars, 120000u);
  EXPECT_EQ(defaults.keep_recent, 2u);
  const auto settings = default_preprocess_settings();
  // Compared with the projection defaults instead of a second literal, so that the budget and
  // Microcompact cannot drift apart on which tools they spare.
  EXPECT_EQ(settings.tool_result_budget.exempt_tool_names, defaults.exempt_tool_names);
  EXPECT_EQ(settings.tool_result_budget.per_round_budget, 200000u);
  EXPECT_EQ(settings.tool_result_budget.head_bytes, 160u);
  EXPECT_EQ(settings.microcompact.exempt_tool_names, defaults.exempt_tool_names);
  EXPECT_EQ(settings.collapse.long_threshold, 8000u);
  EXPECT_EQ(settings.context_window_tokens, 200000u);
  EXPECT_EQ(settings.turn_growth_chars, 80000u);
  EXPECT_EQ(settings.max_failures, 3u);
}

TEST(PreprocessRecords, ThresholdOverrideIsAPositiveDecimal) {
  struct Case {
    std::optional<std::string> value;
    std::uint64_t expected;
  };
  // Surrounding white space is dropped, including the ideographic space U+3000, and one leading
  // plus is allowed. Zero, signs without digits, exponents, trailing letters, invalid UTF-8 and
  // values above the unsigned 64-bit maximum are refused as a whole; "12a" does not become 12.
  const Case cases[] = {
      {std::nullopt, 668000},
      {"+42", 42},
      {" \t7\u3000 ", 7},
      {"0", 668000},
      {"", 668000},
      {"+", 668000},
      {"-5", 668000},
      {"12a", 668000},
      {"5e5", 668000},
      {"++5", 668000},
      {"123456789012345678901", 668000},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", 668000},
      {"12\xff", 668000},
  };
  // An unset and a refused value both surface as the 668000 given to value_or, which is why that
  // number stands for "no override" in the table.
  for (const auto& c : cases)
    EXPECT_EQ(parse_autocompact_threshold(c.value).value_or(668000), c.expected) << c.value.value_or("<unset>");
}

TEST(PreprocessRecords, SizesAndFingerprintUseTheCompactJsonText) {
  // The first message mixes a two-byte character, a quote and a line break, so an escape too many
  // or too few changes the size. The expected text also fixes the key order, content before role,
  // and the count is in bytes, with é counting as two.
  const Messages list = {json{{"role", "user"}, {"content", "é\"\n"}},
                         json{{"role", "tool"}, {"content", 1}}};
  // Non-ASCII as itself, only quote, backslash and control characters escaped.
  EXPECT_EQ(json_chars(list[0]), std::string(R"({"content":"é\"\n","role":"user"})").size());
  auto hasher = siphasher13(0, 0);
  // Each message is followed by the byte 0xFF, which cannot occur in UTF-8 text, so the end of one
  // message can never be mistaken for content of the next.
  for (const auto& m : list) hasher.update(to_json_text(m)).update("\xFF");
  EXPECT_EQ(history_fingerprint(list), hasher.finish());
  EXPECT_EQ(history_fingerprint(list), history_fingerprint(Messages(list)));
  // Order is part of the fingerprint: the same two messages swapped must hash differently.
  EXPECT_NE(history_fingerprint(list), history_fingerprint(Messages{list[1], list[0]}));
  // The separator keeps a split message apart from a joined one.
  EXPECT_NE(history_fingerprint(Messages{json("ab")}), history_fingerprint(Messages{json("a"), json("b")}));
}

TEST(PreprocessRecords, ProjectContextIsTrimmedAndWrapped) {
  PreprocessSettings s;
  EXPECT_FALSE(render_project_context(s));
  // A context of white space alone behaves like an unset one. Otherwise the model would be given
  // an empty project_context element.
  s.project_context = " \n\t";
  EXPECT_FALSE(render_project_context(s));
  s.project_context = "\n rules \n";
  auto block = render_project_context(s);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->text, "<project_context>\nrules\n</project_context>");
  EXPECT_FALSE(block->flag);
}

// ---- images, Microcompact and Collapse ----

TEST(CompactionNormalise, PicturesInUserMessagesBecomePlaceholders) {
  const json placeholder = {{"type", "text"}, {"text", "[image]"}};
  struct Case {
    json content;
    json expected;  // null: unchanged
  };
  // A text counts as a picture when, after leading white space and ignoring case, it starts with
  // "data:image/"; without the slash it stays. Inside an array a part is judged by its type, by
  // the mere presence of image_url (even null), by a source media type starting with "image/", or
  // by its text. A bare string inside an array and a content that is an object are left as they
  // are.
  const Case cases[] = {
      {"  DATA:Image/png;base64,AAAA", "[image]"},
      {"data:image", nullptr},
      {"data:image/", "[image]"},
      {json::array({json{{"type", "image_url"}, {"image_url", {{"url", "x"}}}}}), json::array({placeholder})},
      {json::array({json{{"type", "input_image"}}}), json::array({placeholder})},
      {json::array({json{{"type", "doc"}, {"source", {{"media_type", "image/png"}}}}}),
       json::array({placeholder})},
      {json::array({json{{"type", "doc"}, {"source", {{"mediaType", "image/gif"}}}}}),
       json::array({placeholder})},
      {json::array({json{{"type", "doc"}, {"source", {{"media_type", "image"}}}}}), nullptr},
      {json::array({json{{"type", "text"}, {"text", " data:image/jpeg;x"}}}), json::array({placeholder})},
      {json::array({json{{"type", "text"}, {"image_url", nullptr}}}), json::array({placeholder})},
      {json::array({"data:image/png", json{{"type", "text"}, {"text", "hi"}}}), nullptr},
      {json{{"text", "data:image/png"}}, nullptr},
  };
  for (const auto& c : cases) {
    const Messages in = {json{{"role", "user"}, {"content", c.content}}};
    auto out = replace_images_with_placeholders(in);
    // The replaced flag has to agree with the content: it is false exactly for the rows whose
    // expected value is null.
    EXPECT_EQ(out.replaced, !c.expected.is_null()) << c.content.dump();
    EXPECT_EQ(out.messages[0]["content"], c.expected.is_null() ? c.content : c.expected) << c.content.dump();
  }
  // Other roles keep their pictures.
  const Messages assistant = {json{{"role", "assistant"}, {"content", "data:image/png;base64,AA"}}};
  EXPECT_FALSE(replace_images_with_placeholders(assistant).replaced);
}

TEST(CompactionNormalise, ShrinkingIsMeasuredOnJsonLiterals) {
  // The result is the number of bytes saved between the two quoted literals: "abcdef" takes 8 and
  // "abc" takes 5, which gives 3. Saving nothing counts as not shrinking, so equal texts fail. A
  // lone control character also takes 8 bytes once escaped and quoted, the same as "abcdef", and
  // is therefore no gain.
  EXPECT_EQ(shrinks_in_json("abcdef", "abc"), 3u);
  EXPECT_FALSE(shrinks_in_json("abc", "abc"));
  EXPECT_FALSE(shrinks_in_json("abc", "abcd"));
  // Fewer bytes but a longer literal: one control character escapes to six bytes.
  EXPECT_FALSE(shrinks_in_json("abcdef", std::string("\x01", 1)));
  // Four quotes escape to eight bytes and make a literal of 10; "ab" makes one of 4, so 6 bytes
  // are saved although the raw texts differ by 2.
  EXPECT_EQ(shrinks_in_json("\"\"\"\"", "ab"), 6u);
}

// A history whose total JSON length is at least `min`: one large user message, then the tool messages.
Messages padded(std::vector<json> tools, std::size_t pad = 121000) {
  // The user message takes index 0, so the tool messages passed in are found from index 1 on. The
  // default of 121000 filler bytes already lies above the 120000 minimum, whatever the tools add.
  Messages out = {user("u0", bytes(pad, 'p'))};
  for (auto& t : tools) out.push_back(std::move(t));
  return out;
}

// In order: the exempt tool names, the minimum total size, and how many of the latest tool results
// are spared.
MicrocompactSettings microcompact_settings() { return {{"Skill"}, 120000, 2}; }

TEST(CompactionNormalise, MicrocompactNeedsTheMinimumTotalAndSparesTheLastTwo) {
  // Just below the minimum: nothing happens.
  Messages small = {tool("c1", bytes(5000)), tool("c2", "b"), tool("c3", "c")};
  const auto base = json_chars(small);
  small.push_back(user("u", ""));
  // The filler is sized to land one below the minimum. The user message is added with empty
  // content first, so its own JSON frame is already measured, and each filler byte then adds
  // exactly one to the total.
  const std::size_t pad = 119999 - base - json_chars(small.back());
  small.back()["content"] = bytes(pad);
  ASSERT_EQ(json_chars(small), 119999u);
  auto untouched = microcompact_tool_results(small, microcompact_settings(), {});
  EXPECT_FALSE(untouched.changed);
  EXPECT_EQ(untouched.messages, small);

  // One more byte brings the total to exactly 120000, which shows that the minimum itself is
  // enough to start the stage.
  small.back()["content"] = bytes(pad + 1);
  auto r = microcompact_tool_results(small, microcompact_settings(), {});
  EXPECT_TRUE(r.changed);
  const std::string expected =
      "[microcompacted]\n" + bytes(200) + "\n[tool result compacted: original size 5000 chars]";
  EXPECT_EQ(content_of(r.messages, 0), expected);
  // The figure is the JSON saving divided by four, rounded down. The original quotes to 5002
  // bytes; the replacement has 267 bytes and quotes to 271 because its two line breaks are
  // escaped. That gives 4731 / 4 = 1182.
  EXPECT_EQ(r.figure, (json_quote(bytes(5000)).size() - json_quote(expected).size()) / 4);
  EXPECT_EQ(content_of(r.messages, 1), "b");
  EXPECT_EQ(content_of(r.messages, 2), "c");
}

TEST(CompactionNormalise, MicrocompactHeadsShrinkUntilTheJsonFormIsSmaller) {
  auto err = tool("e", bytes(3000));
  err["isError"] = true;
  auto skill = tool("s", bytes(3000));
  skill["name"] = "Skill";
  // Each entry but the first stands for one reason to treat a result specially. The last two are
  // there to use up the spared places; without them "persisted" and "done" would stay unchanged
  // for being recent, and their rows would prove nothing.
  const Messages in = padded({
      tool("q", bytes(83, '"') + bytes(67, 'x')),  // head bytes escape
      tool("short", bytes(40)),                    // shorter than the form with an empty head
      tool("frozen", bytes(3000)),                 // decided earlier in the turn
      skill,                                       // exempt tool
      err,                                         // errors are not spared here
      tool("ref", "fileId: 9 " + bytes(3000)),     // nor file references
      tool("persisted", "\n\n<persisted-tool-result tool_call_id=\"p\">" + bytes(3000)),
      tool("done", "[microcompacted]"),
      tool("r1", bytes(3000)),
      tool("r2", bytes(3000)),
  });
  auto r = microcompact_tool_results(in, microcompact_settings(), {"frozen"});
  ASSERT_TRUE(r.changed);
  // The head starts at min(200, L - M - 1) and is lowered byte by byte while the JSON form is not smaller:
  // a head of escaped quotes costs twice its length.
  const std::string quoted = bytes(83, '"') + bytes(67, 'x');
  auto form = [&](std::size_t h) {
    return "[microcompacted]\n" + quoted.substr(0, h) + "\n[tool result compacted: original size 150 chars]";
  };
  // L is the 150 bytes of the original and M the 66 bytes of the form with an empty head, so the
  // start is min(200, 150 - 66 - 1) = 83. The subtraction needs an original longer than the empty
  // form, which this text is.
  const std::size_t start = std::min<std::size_t>(200, quoted.size() - form(0).size() - 1);
  const std::string q = content_of(r.messages, 1);
  ASSERT_TRUE(q.starts_with("[microcompacted]\n\"")) << q;
  // The head length is read back from the total size. Here it comes to 82: the original quotes to
  // 235 bytes and the form to 70 + 2h, so h = 83 gives 236 and is refused, while h = 82 gives 234
  // and fits.
  const std::size_t head = q.size() - form(0).size();
  EXPECT_LT(head, start);
  EXPECT_EQ(q, form(head));
  EXPECT_TRUE(shrinks_in_json(quoted, form(head)));
  // Proves that the head found is the longest possible one, not just one that works: each longer
  // head up to the start fails to shrink the JSON.
  for (std::size_t h = head + 1; h <= start; ++h) EXPECT_FALSE(shrinks_in_json(quoted, form(h))) << h;
  // The 40-byte result is shorter than even the empty form, so the bare tag takes its place, with
  // no head and no closing line.
  EXPECT_EQ(content_of(r.messages, 2), "[microcompacted]");
  EXPECT_EQ(content_of(r.messages, 3), bytes(3000));
  EXPECT_EQ(content_of(r.messages, 4), bytes(3000));
  EXPECT_TRUE(content_of(r.messages, 5).starts_with("[microcompacted]\n"));
  EXPECT_TRUE(content_of(r.messages, 6).starts_with("[microcompacted]\n"));
  EXPECT_TRUE(content_of(r.messages, 7).starts_with("\n\n<persisted-tool-result"));
  EXPECT_EQ(content_of(r.messages, 8), "[microcompacted]");
  EXPECT_EQ(content_of(r.messages, 9), bytes(3000));
  EXPECT_EQ(content_of(r.messages, 10), bytes(3000));
}

TEST(CompactionNormalise, MicrocompactCutsHeadsOnCharacterBoundaries) {
  // A thousand characters of three bytes each. The "chars" in the closing line is a byte count, so
  // it reads 3000 and not 1000.
  std::string text;
  while (text.size() < 3000) text += "中";
  auto r = microcompact_tool_results(padded({tool("a", text), tool("b", "x"), tool("c", "y")}),
                                     microcompact_settings(), {});
  const std::string out = content_of(r.messages, 1);
  // 200 bytes lowered to 198, a whole number of three-byte characters.
  EXPECT_EQ(out, "[microcompacted]\n" + text.substr(0, 198) + "\n[tool result compacted: original size " +
                     std::to_string(text.size()) + " chars]");
}

TEST(CompactionNormalise, CollapseFoldsDuplicatesAndLongResults) {
  const std::string big = bytes(9000, 'l');
  const std::string mid = bytes(500, 'm');
  auto err = tool("e2", mid);
  err["isError"] = true;
  // This list stays far below 120000 characters, yet three results fold: unlike Microcompact,
  // Collapse does not wait for such a total.
  const Messages in = {
      tool("a1", big),
      tool("a2", big),  // first long, second a duplicate
      tool("m1", mid),
      tool("m2", mid),  // short: only the duplicate folds
      tool("s1", bytes(100, 's')),
      tool("s2", bytes(100, 's')),  // too short to fold at all
      tool("f1", "fileId: 1 " + big),
      err,                                       // file references and errors stay
      json{{"role", "tool"}, {"content", big}},  // no call id
      tool("r1", big),
      tool("r2", big),  // the last two stay
  };
  auto r = collapse_tool_results(in, CollapseSettings{}, {});
  // For this stage the figure is the number of folded results (a1, a2 and m2), not an estimate of
  // what was saved.
  EXPECT_EQ(r.figure, 3u);
  // Both kinds keep a head of up to 200 bytes and differ in one word. A result that is long and
  // also repeats an earlier one is labelled a duplicate, as a2 shows.
  auto form = [](const std::string& content, const char* kind) {
    return "[collapsed]\n" + content.substr(0, 200) + "\n[" + kind + " tool result hidden: original size " +
           std::to_string(content.size()) + " chars]";
  };
  EXPECT_EQ(content_of(r.messages, 0), form(big, "long"));
  EXPECT_EQ(content_of(r.messages, 1), form(big, "duplicate"));
  EXPECT_EQ(content_of(r.messages, 2), mid);
  EXPECT_EQ(content_of(r.messages, 3), form(mid, "duplicate"));
  // Whole messages are compared here, not just their content, so an added or lost key would fail
  // as well.
  for (std::size_t i = 4; i < in.size(); ++i) EXPECT_EQ(r.messages[i], in[i]) << i;

  // Frozen ids are left alone.
  auto frozen = collapse_tool_results(in, CollapseSettings{}, {"a1", "a2", "m2"});
  EXPECT_FALSE(frozen.changed);
  EXPECT_EQ(frozen.messages, in);
}

// ---- the budget and the projection decisions ----

TEST(ToolResultBudget, OnlyTheLongestResultsOfAnOversizedRoundAreTrimmed) {
  // The round adds up to 260000 against a budget of 200000. Cutting c1 to 238 bytes leaves about
  // 110000, so trimming stops there and c2 stays whole although it is large too.
  const Messages in = {assistant("a1", {"c1", "c2", "c3"}), tool("c1", bytes(150000, 'a')),
                       tool("c2", bytes(100000, 'b')), tool("c3", bytes(10000, 'c'))};
  auto r = trim_tool_results_to_budget(in, {{}, 200000, 160}, {});
  ASSERT_TRUE(r.changed);
  const std::string trimmed = "[budget-trimmed]\n" + bytes(160, 'a') +
                              "\n[trimmed 150000 chars to stay within the tool-result budget]";
  EXPECT_EQ(content_of(r.messages, 1), trimmed);
  EXPECT_EQ(content_of(r.messages, 2), bytes(100000, 'b'));
  EXPECT_EQ(content_of(r.messages, 3), bytes(10000, 'c'));
  // The original quotes to 150002 bytes and the 238-byte replacement to 242, so the figure is
  // 149760 / 4 = 37440.
  EXPECT_EQ(r.figure, (150002 - json_quote(trimmed).size()) / 4);
}

TEST(ToolResultBudget, RoundsCountedResultsAndCandidates) {
  auto err = tool("e", bytes(250000));
  err["isError"] = true;
  auto skill = tool("s", bytes(300000));
  skill["name"] = "Skill";
  struct Case {
    const char* name;
    Messages in;
    IdSet full_ids;
    std::vector<std::size_t> trimmed;  // indexes
  };
  // Counting towards the budget and being open to trimming are separate questions. Errors, file
  // references and results decided full do the first but not the second: 190000 kept plus 20000
  // exceeds the budget, so the small result is cut. A round with no candidate stays over budget,
  // and one candidate is cut even when that cannot bring the round below it. Assistant messages
  // with one shared id form a single round of 230000, while two ids give rounds of 120000 and
  // 110000 that both fit.
  const Case cases[] = {
      {"an error is counted but never trimmed", {assistant("a", {"e"}), err}, {}, {}},
      {"a file reference is counted but never trimmed",
       {assistant("a", {"f"}), tool("f", "\"fileId\" " + bytes(250000))},
       {},
       {}},
      {"a result decided full is counted but never trimmed",
       {assistant("a", {"k", "x"}), tool("k", bytes(190000)), tool("x", bytes(20000))},
       {"k"},
       {2}},
      {"an error pushes a round over the budget; the other result is trimmed",
       {assistant("a", {"e", "x"}), err, tool("x", bytes(1000))},
       {},
       {2}},
      {"exempt and already shortened results are not counted",
       {assistant("a", {"s", "t", "x"}), skill, tool("t", "[microcompacted]"), tool("x", bytes(199000))},
       {},
       {}},
      {"a repeated assistant id starts no round",
       {assistant("a", {"x"}), tool("x", bytes(120000)), assistant("a", {"y"}), tool("y", bytes(110000))},
       {},
       {1}},
      {"different ids make two rounds",
       {assistant("a", {"x"}), tool("x", bytes(120000)), assistant("b", {"y"}), tool("y", bytes(110000))},
       {},
       {}},
      {"assistants without a usable id always start a round",
       {json{{"role", "assistant"}, {"id", 5}}, tool("x", bytes(120000)), json{{"role", "assistant"}},
        tool("y", bytes(110000))},
       {},
       {}},
      {"equal lengths go in list order",
       {assistant("a", {"x", "y"}), tool("x", bytes(110000)), tool("y", bytes(110000))},
       {},
       {1}},
  };
  for (const auto& c : cases) {
    auto r = trim_tool_results_to_budget(c.in, {{"Skill"}, 200000, 160}, c.full_ids);
    // The changed positions are collected from the messages themselves, so a rewrite of some other
    // message shows up too. Index 0 is the assistant message that opens the round.
    std::vector<std::size_t> trimmed;
    for (std::size_t i = 0; i < c.in.size(); ++i)
      if (r.messages[i] != c.in[i]) trimmed.push_back(i);
    EXPECT_EQ(trimmed, c.trimmed) << c.name;
    EXPECT_EQ(r.changed, !c.trimmed.empty()) << c.name;
  }
}

TEST(ToolResultBudget, DecisionsHoldForTheRestOfTheTurn) {
  // The state inside Turn outlives each run, and the three runs below depend on it; with a fresh
  // Turn the later ones would decide anew.
  Turn turn;
  Messages history = {user("u1", "go"), assistant("a1", {"c1", "c2", "c3"}), tool("c1", bytes(150000, 'a')),
                      tool("c2", bytes(100000, 'b')), tool("c3", bytes(10000, 'c'))};
  auto first = turn.run_ok(history);
  const std::string trimmed = "[budget-trimmed]\n" + bytes(160, 'a') +
                              "\n[trimmed 150000 chars to stay within the tool-result budget]";
  EXPECT_EQ(content_of(first.messages, 2), trimmed);
  EXPECT_EQ(content_of(first.messages, 3), bytes(100000, 'b'));
  EXPECT_EQ(first.stages, std::vector<PreprocessStage>{PreprocessStage::ToolResultBudget});
  ASSERT_EQ(first.projection_replacements.size(), 1u);
  EXPECT_EQ(first.projection_replacements[0],
            (ToolResultReplacement{"c1", "t-c1", "", bytes(150000, 'a'), trimmed}));
  // Results left whole are recorded as well, not just the trimmed one. That is what protects c2
  // and c3 in the next run.
  EXPECT_EQ(turn.state->projection_decisions.size(), 3u);

  // The driver sends the full history again, with more results in the round: the same text comes back,
  // nothing new is listed, and the results left whole stay whole although the round is now above budget.
  history.push_back(tool("c4", bytes(120000, 'd')));
  // c1 is already cut and no longer counts, but c2, c3 and c4 still make 230000. c2 and c3 are
  // bound by their earlier decision, which leaves c4 to be trimmed.
  auto second = turn.run_ok(history);
  EXPECT_EQ(content_of(second.messages, 2), trimmed);
  EXPECT_EQ(content_of(second.messages, 3), bytes(100000, 'b'));
  // The new result is the only candidate left, and the only replacement listed.
  EXPECT_TRUE(content_of(second.messages, 5).starts_with("[budget-trimmed]\n"));
  ASSERT_EQ(second.projection_replacements.size(), 1u);
  EXPECT_EQ(second.projection_replacements[0].tool_call_id, "c4");

  // Whatever text the message arrives with, the decision's text is put back.
  history[2]["content"] = "something else";
  // The decision is looked up by call id and not by content, so c1 gets its trimmed text back and
  // no new replacement is reported.
  auto third = turn.run_ok(history);
  EXPECT_EQ(content_of(third.messages, 2), trimmed);
  EXPECT_TRUE(third.projection_replacements.empty());
}

TEST(ToolResultBudget, PersistedReferencesAreDecidedReplacedWithoutAReplacementRecord) {
  PreprocessState state;
  const std::string marker =
      "<persisted-tool-result tool_call_id=\"p\" tool_name=\"Read\">\nFull output saved to: x";
  // Three outcomes in one round: a reference to stored output, a plain short result, and a result
  // whose content is an array. The array one gets no decision, hence two entries below for three
  // results.
  const Messages evidence = {assistant("a", {"p", "n", "f"}), tool("p", marker), tool("n", "small"),
                             json{{"role", "tool"}, {"toolCallId", "f"}, {"content", json::array()}}};
  auto replacements = record_tool_result_decisions(state, evidence, evidence);
  EXPECT_TRUE(replacements.empty());
  ASSERT_EQ(state.projection_decisions.size(), 2u);
  EXPECT_EQ(state.projection_decisions.at("p"), ProjectionDecision(ProjectionReplaced{marker}));
  EXPECT_EQ(state.projection_decisions.at("n"), ProjectionDecision(ProjectionFull{}));
  // Kept ids are those decided full, while decided ids cover replaced ones too. Mixing up the two
  // sets would either trim a result promised whole or count a replaced one as kept.
  EXPECT_EQ(kept_tool_result_ids(state), IdSet{"n"});
  EXPECT_EQ(decided_tool_result_ids(state), (IdSet{"n", "p"}));
}

}  // namespace
}  // namespace tarvo::runtime::chat
