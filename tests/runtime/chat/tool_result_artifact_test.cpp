/*
 * Stores oversized tool output on disk, replaces it in the chat by a short marker and later puts
 * the text back as evidence for compaction. Each artifact is a text file under the conversation's
 * tool-results directory plus one line in manifest.jsonl, and that manifest decides whether equal
 * content for an id is reused or written anew. Markers carry the file path, which expansion reads
 * back under a limit per artifact and a budget shared by all messages of the call. The tests run
 * in a fixture with its own home and compare exact bytes, since several rules depend on the
 * difference between characters and bytes.
 */
#include "runtime/chat/tool_result_artifact.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.h"
#include "common/json_record.h"
#include "common/sha256.h"
#include "support/log_capture.h"
#include "support/test_home.h"

namespace tarvo::runtime {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tarvo::testing::read_text_file;
using tarvo::testing::write_text_file;

constexpr const char* kLogPrefix = "app_lib::runtime::chat::tool_result_artifact";

// Splits the manifest into lines and also checks that the last one is finished. The check is
// skipped for empty text, where back() would be undefined.
std::vector<std::string> manifest_lines(const fs::path& conv) {
  std::string text = read_text_file(conv / "tool-results" / "manifest.jsonl");
  std::vector<std::string> lines;
  if (!text.empty()) { EXPECT_EQ(text.back(), '\n') << "every line ends with its line feed"; }
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    // This break is needed when the last line has no line feed: npos + 1 wraps to 0 and the loop
    // would start again from the top. The substring above is still right, since substr clamps an
    // overlong count to the end of the text.
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// Parses with the order-keeping variant because the plain json type sorts its keys, which would
// hide the order written in the file.
std::vector<std::string> keys_of(const std::string& line) {
  auto value = parse_json_ordered(line);
  EXPECT_TRUE(value) << line;
  std::vector<std::string> keys;
  if (value)
    for (auto it = value->begin(); it != value->end(); ++it) keys.push_back(it.key());
  return keys;
}

// The name is needed twice, so it is copied first and moved only on its second use; swapping the
// two lines would leave the outer tool_name with a moved-from string.
query_engine::ToolCallOutcome completed(std::string id, std::string name, std::string content, std::uint64_t limit) {
  query_engine::outcome::Completed done;
  done.tool_call_id = std::move(id);
  done.tool_name = name;
  done.result.tool_name = std::move(name);
  done.result.content = std::move(content);
  done.message_id = "tool-1";
  done.result_size_limit = limit;
  return done;
}

// Repeats a two-byte character, so that character and byte counts differ.
std::string chars(std::size_t n, const char* c = "\xC3\xA9") {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += c;
  return out;
}

// Fixture for artifact tests. Its conversation lies five directory levels below root() when
// counted to tool-results, which the path-climbing case further down relies on.
class ToolResultArtifacts : public tarvo::testing::FreshHomeTest {
 protected:
  fs::path conv() const { return root() / "users" / "u1" / "conversations" / "conv-1"; }
  fs::path results_dir() const { return conv() / "tool-results"; }

  // Writes a real artifact and returns the tool message that would stand in for it, so expansion
  // has a file to read. The check is an EXPECT because the ASSERT macros return without a value
  // and cannot be used in a function that returns one.
  json marker_message(const std::string& id, const std::string& content) {
    auto ref = chat::write_tool_result_artifact(conv(), id, "Read", content);
    EXPECT_TRUE(ref);
    return json{{"role", "tool"}, {"toolCallId", id}, {"content", chat::persisted_tool_result_marker(*ref)}};
  }
  // Builds the expected expansion: the original marker is kept in full and the recovered text
  // follows it inside an outer element.
  static std::string wrapped(const json& message, const std::string& evidence) {
    return "<persisted-tool-result-evidence>\nOriginal reference:\n" + message["content"].get<std::string>() +
           "\nRecovered artifact content for compaction:\n" + evidence +
           "\n</persisted-tool-result-evidence>";
  }
};

TEST_F(ToolResultArtifacts, FileNamesKeepSafeCharactersAndHashTheWholeId) {
  const std::string long_id(100, 'a');
  struct Case {
    std::string id;
    std::string stem;
  };
  // The stem is for reading only and may collide; the 12 hash digits of the whole id keep the
  // names apart. The 100-letter id is cut to 80 characters, and an id that is empty or holds
  // nothing but replaced characters falls back to a fixed stem.
  const Case cases[] = {
      {"call:1/x", "call_1_x"},     {"call:1:x", "call_1_x"},   // same stem, other hash
      {"ok-id_09AZ", "ok-id_09AZ"}, {"a b\xC3\xA9z", "a_b_z"},  // one "_" per character, not per byte
      {"://  ", "tool-result"},     {"", "tool-result"},       {long_id, std::string(80, 'a')},
  };
  for (const auto& c : cases)
    EXPECT_EQ(chat::tool_result_artifact_file_name(c.id), c.stem + "-" + sha256_hex(c.id).substr(0, 12) + ".txt")
        << c.id;
  // A literal name, because the loop above computes its expectation with the same hash function
  // and would not notice if that function changed.
  EXPECT_EQ(chat::tool_result_artifact_file_name("call:1/x"), "call_1_x-31391c7f37e2.txt");
  EXPECT_NE(chat::tool_result_artifact_file_name("call:1/x"), chat::tool_result_artifact_file_name("call:1:x"));
}

TEST_F(ToolResultArtifacts, WritesOneFileAndLinePerContentAndReusesEqualContent) {
  // Nine ASCII characters, counting the line feed, plus 3000 two-byte ones make 3009 characters
  // but 6009 bytes.
  const std::string first = "line one\n" + chars(3000);
  auto a = chat::write_tool_result_artifact(conv(), "call:1/x", "Read", first);
  ASSERT_TRUE(a) << a.error().full_text();
  const fs::path file = results_dir() / "call_1_x-31391c7f37e2.txt";
  EXPECT_EQ(a->path, file.string());
  EXPECT_EQ(read_text_file(file), first);
  EXPECT_EQ(a->original_chars, 3009u);
  EXPECT_EQ(a->preview_chars, 2000u);
  // The preview holds 2000 characters: the first 9 take one byte each and the other 1991 take two,
  // so it ends at byte 3991. A cut by bytes would end elsewhere.
  EXPECT_EQ(a->preview, first.substr(0, 9 + 2 * 1991));
  EXPECT_EQ(a->sha256, sha256_hex(first));
  EXPECT_EQ(a->content_type, "text/plain");

  auto lines = manifest_lines(conv());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(keys_of(lines[0]),
            (std::vector<std::string>{"schemaVersion", "toolCallId", "toolName", "path", "contentType",
                                      "originalChars", "previewChars", "preview", "sha256", "createdAtMs",
                                      "digest", "legacyState"}));
  EXPECT_EQ(lines[0].find(": "), std::string::npos) << "compact";
  auto line = parse_json(lines[0]);
  ASSERT_TRUE(line);
  // Unset optional fields are written as null, not left out, so a new line has all twelve keys.
  EXPECT_TRUE((*line)["digest"].is_null());
  EXPECT_TRUE((*line)["legacyState"].is_null());
  EXPECT_EQ((*line)["schemaVersion"], 1);

  // Equal content: the same record, nothing written.
  auto again = chat::write_tool_result_artifact(conv(), "call:1/x", "Read", first);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *a);
  EXPECT_EQ(manifest_lines(conv()).size(), 1u);

  // The id reused for other content: a file and a line of its own, the first file untouched.
  const std::string second = "other output";
  auto b = chat::write_tool_result_artifact(conv(), "call:1/x", "Read", second);
  ASSERT_TRUE(b);
  // The id alone already names the first file, so the second name adds 12 digits of the content's
  // hash. Earlier markers thus keep pointing at the text they were made for.
  const fs::path second_file =
      results_dir() / ("call_1_x-31391c7f37e2-" + sha256_hex(second).substr(0, 12) + ".txt");
  EXPECT_EQ(b->path, second_file.string());
  EXPECT_EQ(read_text_file(second_file), second);
  EXPECT_EQ(b->preview, second);
  EXPECT_EQ(read_text_file(file), first);
  EXPECT_EQ(manifest_lines(conv()).size(), 2u);

  // Each content finds its own record again.
  auto first_again = chat::write_tool_result_artifact(conv(), "call:1/x", "Read", first);
  auto second_again = chat::write_tool_result_artifact(conv(), "call:1/x", "Read", second);
  ASSERT_TRUE(first_again && second_again);
  EXPECT_EQ(*first_again, *a);
  EXPECT_EQ(*second_again, *b);
  EXPECT_EQ(manifest_lines(conv()).size(), 2u);
}

TEST_F(ToolResultArtifacts, AnArtifactWithoutItsLineIsKeptAndGetsTheLine) {
  const fs::path file = results_dir() / chat::tool_result_artifact_file_name("c1");
  // Puts the file in place by hand with no manifest, the state left when work stops between the
  // file and its line. The call must accept the file as it is and add only the missing line.
  write_text_file(file, "written before an interruption");
  auto a = chat::write_tool_result_artifact(conv(), "c1", "Grep", "written before an interruption");
  ASSERT_TRUE(a);
  EXPECT_EQ(read_text_file(file), "written before an interruption");
  EXPECT_EQ(manifest_lines(conv()).size(), 1u);
}

TEST_F(ToolResultArtifacts, ManifestLinesAreReadStrictlyWithBlankLinesAndArraysAllowed) {
  auto a = chat::write_tool_result_artifact(conv(), "c1", "Read", "alpha");
  ASSERT_TRUE(a);
  const fs::path manifest = results_dir() / "manifest.jsonl";
  const std::string good = read_text_file(manifest);
  // The array form lists its values in the order of the object's keys. The digest d and the time 5
  // occur nowhere else, so finding them in the result proves that this line was parsed and reused
  // for c2.
  json as_array = json::array(
      {1, "c2", "Read", a->path, "text/plain", 4, 2000, "beta", sha256_hex("beta"), 5, "d", nullptr});
  write_text_file(manifest, "  \n" + good + "\t\n" + to_json_text(as_array) + "\n");
  auto from_array = chat::write_tool_result_artifact(conv(), "c2", "Read", "beta");
  ASSERT_TRUE(from_array) << from_array.error().full_text();
  EXPECT_EQ(from_array->digest, std::optional<std::string>("d"));
  EXPECT_EQ(from_array->created_at_ms, 5);

  // The two optional keys may be missing; unknown keys are ignored.
  json sparse = json::parse(good);
  // Only the id differs from the stored line; the hash and path of alpha stay. A lookup of c3 with
  // alpha must therefore return the path of the first artifact instead of making a new file.
  sparse.erase("digest");
  sparse.erase("legacyState");
  sparse["toolCallId"] = "c3";
  sparse["futureKey"] = {1, 2};
  write_text_file(manifest, good + to_json_text(sparse) + "\n");
  auto from_sparse = chat::write_tool_result_artifact(conv(), "c3", "Read", "alpha");
  ASSERT_TRUE(from_sparse) << from_sparse.error().full_text();
  EXPECT_FALSE(from_sparse->digest);
  EXPECT_EQ(from_sparse->path, a->path);

  struct Case {
    const char* line;
  };
  // An object lacking required keys, text that is not JSON and an array that is too short. All
  // three are finished lines, which are held to the strict reading; only an unfinished last line
  // is forgiven.
  const Case bad[] = {
      {R"({"schemaVersion":1})"},
      {"not json"},
      {R"([1,"c3"])"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.line);
    // The bad line has nothing to do with c9, yet the write fails: a lookup does not step over a
    // line it cannot parse.
    write_text_file(manifest, good + c.line + "\n");
    auto r = chat::write_tool_result_artifact(conv(), "c9", "Read", "gamma");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "failed to parse tool result manifest line " + manifest.string());
    EXPECT_FALSE(r.error().causes().empty());
    EXPECT_EQ(read_text_file(manifest), good + c.line + "\n") << "nothing already stored is lost";
  }

  // Through the round's persistence: one warning, no marker, full content kept by the caller.
  tarvo::testing::ProcessLog log(kLogPrefix);
  // The manifest still ends with the last bad line of the loop. Six characters are above the limit
  // of 3, so the result does qualify and the failure comes from the manifest, not from the size
  // rule.
  auto markers = chat::persist_tool_result_artifact(
      conv(), std::vector<query_engine::ToolCallOutcome>{completed("c9", "Read", "gamma!", 3)});
  EXPECT_TRUE(markers.empty());
  auto warnings = log.messages_with(
      "[tool_result_artifact] failed to persist tool_call_id=c9 tool=Read: "
      "failed to parse tool result manifest line ");
  EXPECT_EQ(warnings.size(), 1u);
}

TEST_F(ToolResultArtifacts, ATornLastLineIsIgnoredAndCutBeforeTheNextAppend) {
  auto a = chat::write_tool_result_artifact(conv(), "c1", "Read", "alpha");
  ASSERT_TRUE(a);
  const fs::path manifest = results_dir() / "manifest.jsonl";
  const std::string good = read_text_file(manifest);
  struct Case {
    std::string torn;
  };
  // A cut-off line, and a whole record for the id whose line feed never came.
  chat::ToolResultArtifactRef whole = *a;
  whole.tool_call_id = "c2";
  whole.sha256 = sha256_hex("beta");
  const Case cases[] = {{R"({"schemaVersion":1,"toolCa)"}, {to_json_text(whole)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.torn);
    write_text_file(manifest, good + c.torn);
    auto b = chat::write_tool_result_artifact(conv(), "c2", "Read", "beta");
    ASSERT_TRUE(b) << b.error().full_text();
    // An exact comparison of the whole manifest: the torn bytes are gone, the good line is
    // unchanged and the new line starts right after it. Appending without the cut would join the
    // two into one broken line.
    EXPECT_EQ(read_text_file(manifest), good + to_json_text(*b) + "\n");
    EXPECT_EQ(read_text_file(fs::path(b->path)), "beta");
  }
}

TEST_F(ToolResultArtifacts, OnlyCompletedResultsAboveTheirLimitArePersisted) {
  // Content must be larger than its limit, so 11 over 10 is stored and 10 at 10 is not. A limit of
  // 0 switches storing off even for 50,000 bytes. The last entry has 6 characters but 12 bytes
  // against 11, so the limit is measured in bytes although the record counts characters.
  std::vector<chat::RoundToolResult> round{
      completed("over", "Read", "12345678901", 10),
      completed("exact", "Read", "1234567890", 10),
      completed("never", "Read", std::string(50000, 'x'), 0),
      chat::SyntheticToolCompletion{"synthetic", "Read", std::string(9000, 'y'), "tool-2"},
      completed("multi", "Read", chars(6), 11),  // 6 characters, 12 bytes
  };
  query_engine::outcome::AskRequired ask;
  ask.tool_call_id = "ask";
  ask.tool_name = "Write";
  round.push_back(query_engine::ToolCallOutcome{ask});
  auto markers = chat::persist_tool_result_artifact(conv(), round);
  ASSERT_EQ(markers.size(), 2u);
  // Writing the same content again returns the stored record, which gives the expected marker
  // without adding a line; the count of 2 below depends on that.
  auto over = chat::write_tool_result_artifact(conv(), "over", "Read", "12345678901");
  ASSERT_TRUE(over);
  EXPECT_EQ(markers["over"], chat::persisted_tool_result_marker(*over));
  EXPECT_TRUE(markers.count("multi"));
  EXPECT_EQ(manifest_lines(conv()).size(), 2u);
}

TEST_F(ToolResultArtifacts, MarkerEscapesOnlyTheAttributes) {
  // Each field holds characters that XML would escape. The path and the preview must come out raw,
  // since expansion opens the path exactly as the marker's line gives it.
  chat::ToolResultArtifactRef ref;
  ref.tool_call_id = R"(id"&<>)";
  ref.tool_name = "R&<d>";
  ref.path = "/x/<p>&.txt";
  ref.original_chars = 12345;
  ref.sha256 = "ab12";
  ref.preview = "<b>\"&";
  EXPECT_EQ(
      chat::persisted_tool_result_marker(ref),
      "<persisted-tool-result tool_call_id=\"id&quot;&amp;&lt;&gt;\" tool_name=\"R&amp;&lt;d&gt;\">\n"
      "Full output saved to: /x/<p>&.txt\nOriginal chars: 12345\nSha256: ab12\n"
      "Note: Preview is incomplete. If omitted output matters, inspect or search the saved file. If the user "
      "requested a named deliverable, prefer using this evidence to update that deliverable instead of "
      "continuing broad exploratory reads.\nPreview:\n<b>\"&\n</persisted-tool-result>");
}

TEST_F(ToolResultArtifacts, EvidenceCutsArtifactsInTheMiddleWithinTheBudget) {
  // Characters are counted as scalars: every artifact is made of two-byte characters.
  const std::string big = chars(50000, "a") + chars(50000);  // 100,000 characters
  const std::string mid = chars(25000, "b") + chars(25000);  // 50,000 characters
  const std::string small = chars(10);
  std::vector<json> messages{marker_message("m1", big), json{{"role", "user"}, {"content", "hi"}},
                             marker_message("m2", mid), marker_message("m3", small)};
  // The arguments are a limit of 80,000 per artifact and a budget of 110,000 for the whole call.
  // Messages are served in order, so the first takes 80,000 and leaves 30,000 for the second.
  auto out = chat::expand_tool_result_evidence(conv(), messages, 80000, 110000);
  ASSERT_EQ(out.size(), 4u);
  // p = 80,000: 40,000 + notice + last 40,000; the budget falls to 30,000.
  EXPECT_EQ(out[0]["content"],
            wrapped(messages[0], chars(40000, "a") +
                                     "\n[artifact evidence truncated: original chars=100000, "
                                     "omitted middle]\n" +
                                     chars(40000)));
  EXPECT_EQ(out[1], messages[1]);
  // p = 30,000: 15,000 + notice + 15,000; the budget reaches 0 and later markers stay.
  EXPECT_EQ(
      out[2]["content"],
      wrapped(messages[2], chars(15000, "b") +
                               "\n[artifact evidence truncated: original chars=50000, omitted middle]\n" +
                               chars(15000)));
  // Ten characters would fit under the limit, but nothing is left of the budget, so the marker
  // stays unexpanded.
  EXPECT_EQ(out[3], messages[3]);
  EXPECT_EQ(out[0]["toolCallId"], "m1");
  // A search backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(messages[0]["content"].get<std::string>().rfind("<persisted-tool-result ", 0), 0u)
      << "input kept";
}

TEST_F(ToolResultArtifacts, EvidenceOfSmallBudgetsTakesTheHeadAndZeroChangesNothing) {
  const std::string text = chars(1000);
  std::vector<json> messages{marker_message("m1", text)};
  struct Case {
    std::size_t limit, budget;
    std::string evidence;  // empty: unchanged
  };
  // The smaller of limit and budget decides. Up to 512 characters only the head is taken, without
  // a notice; from 513 on the cut goes in the middle, with 513 / 2 = 256 characters at the front
  // and the odd one going to the tail, 257. A text of 1000 characters under the limit is given
  // whole.
  const Case cases[] = {
      {80000, 300, chars(300)},
      {512, 240000, chars(512)},
      {513, 240000,
       chars(256) + "\n[artifact evidence truncated: original chars=1000, omitted middle]\n" + chars(257)},
      {80000, 240000, text},
      {0, 240000, ""},
      {80000, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.limit) + "/" + std::to_string(c.budget));
    auto out = chat::expand_tool_result_evidence(conv(), messages, c.limit, c.budget);
    ASSERT_EQ(out.size(), 1u);
    json expected = messages[0];
    if (!c.evidence.empty()) expected["content"] = wrapped(messages[0], c.evidence);
    EXPECT_EQ(out[0], expected);
  }
}

TEST_F(ToolResultArtifacts, EvidenceIsReadOnlyFromTheConversationsToolResults) {
  const fs::path key = tarvo_home() / "crypto" / "master.key";
  write_text_file(key, "SECRET-KEY-BYTES");
  const fs::path other_conv = conv().parent_path() / "conv-2" / "tool-results" / "x.txt";
  write_text_file(other_conv, "another conversation's output");
  fs::create_directories(results_dir());
  // The link itself lies inside tool-results and only its target is outside, so comparing the path
  // text alone would let it through.
  fs::create_symlink(key, results_dir() / "link.txt");
  auto deleted = marker_message("gone", "soon deleted");
  // The second write of equal content just returns the stored record, used here to learn the path.
  // Removing the file leaves a marker that points at nothing.
  fs::remove(fs::path(chat::write_tool_result_artifact(conv(), "gone", "Read", "soon deleted")->path));

  // Makes a marker by hand with awkward but accepted details: blanks before the tag, a first path
  // line that is empty and must be passed over, and a carriage return after the path that must not
  // become part of it.
  auto crafted = [](const fs::path& path) {
    return json{{"role", "tool"},
                {"content",
                 "  <persisted-tool-result tool_call_id=\"x\" tool_name=\"Read\">\nFull output saved to:   \n"
                 "Full output saved to: " +
                     path.string() + "\r\nOriginal chars: 1\n</persisted-tool-result>"}};
  };
  struct Case {
    json message;
    std::string warned_path;  // empty: no warning expected
  };
  // The first five are real markers whose file may not or cannot be read, so each logs a warning.
  // The last two are not treated as markers at all, one for lack of the opening tag and one for
  // its role, and pass without a word.
  const Case cases[] = {
      {crafted(key), key.string()},
      {crafted(results_dir() / ".." / ".." / ".." / ".." / ".." / "crypto" / "master.key"),
       (results_dir() / ".." / ".." / ".." / ".." / ".." / "crypto" / "master.key").string()},
      {crafted(other_conv), other_conv.string()},
      {crafted(results_dir() / "link.txt"), (results_dir() / "link.txt").string()},
      {deleted, (results_dir() / chat::tool_result_artifact_file_name("gone")).string()},
      {json{{"role", "tool"}, {"content", "Full output saved to: " + key.string()}}, ""},
      {json{{"role", "user"}, {"content", crafted(key)["content"]}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message.dump());
    tarvo::testing::ProcessLog log(kLogPrefix);
    auto out = chat::expand_tool_result_evidence(conv(), std::vector<json>{c.message});
    ASSERT_EQ(out.size(), 1u);
    // A refused or failed read leaves the message exactly as it came, so compaction still has the
    // marker and its preview.
    EXPECT_EQ(out[0], c.message);
    auto warnings = log.messages_with("failed to read compaction evidence artifact");
    if (c.warned_path.empty()) {
      EXPECT_TRUE(warnings.empty());
    } else {
      ASSERT_EQ(warnings.size(), 1u);
      // The warning repeats the path as the marker gives it, with its parent steps unresolved.
      EXPECT_EQ(warnings[0],
                "[tool_result_artifact] failed to read compaction evidence artifact " + c.warned_path);
    }
  }

  // A crafted marker naming a real artifact of this conversation, with leading blanks, is read.
  auto ok = chat::write_tool_result_artifact(conv(), "real", "Read", "real output");
  ASSERT_TRUE(ok);
  // The counterpart to the refused cases: the same hand-made form works once the path lies in this
  // conversation's directory, so the refusals above are due to the path and not to the shape of
  // the marker.
  auto out = chat::expand_tool_result_evidence(conv(), std::vector<json>{crafted(fs::path(ok->path))});
  EXPECT_NE(
      out[0]["content"].get<std::string>().find("Recovered artifact content for compaction:\nreal output\n"),
      std::string::npos);
}

}  // namespace
}  // namespace tarvo::runtime
