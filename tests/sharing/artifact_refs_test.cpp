/*
 * Checks how artifact images in message Markdown are found, how tarvo-artifact links are built and
 * read, how a target is matched with a generated-file entry, and which paths count as local. The
 * last test joins these steps: rewrite_generated_file_refs edits a list of messages in place,
 * pointing images at file ids and dropping local paths.
 */
#include "sharing/artifact_refs.h"

#include <gtest/gtest.h>

#include "storage/file_store/stored_message.h"

namespace tarvo::sharing {
namespace {

using nlohmann::json;

// An image counts when its alt text reads exactly "artifact" once inline formatting is removed, so
// emphasis and a code span inside the alt text pass, while a capital letter or spaces around the
// word do not. Links, images inside code and reference-style images give nothing.
TEST(ShareArtifactImages, ExtractionRows) {
  struct Row {
    std::string text;
    std::vector<std::string> targets;
    std::vector<bool> angle;
  };
  // Targets come out with Markdown escapes and entities resolved, so a\_b.png becomes a_b.png.
  // Windows separators survive that step, and a share path keeps both leading backslashes,
  // although two backslashes are themselves a Markdown escape for one.
  const std::vector<Row> rows{
      {"![artifact](out/a.png)", {"out/a.png"}, {false}},
      {"![Artifact](out/a.png)", {}, {}},
      {"[artifact](out/a.png)", {}, {}},
      {"![*artifact*](e.png) ![*arti*fact](f.png)", {"e.png", "f.png"}, {false, false}},
      {"![`artifact`](c.png)", {"c.png"}, {false}},
      {"`![artifact](span.png)`", {}, {}},
      {"```\n![artifact](block.png)\n```", {}, {}},
      {"    ![artifact](indented.png)", {}, {}},
      {"![artifact](<C:\\My Files\\a b.png>)", {"C:\\My Files\\a b.png"}, {true}},
      {"![artifact](C:\\out\\a.png \"the title\")", {"C:\\out\\a.png"}, {false}},
      {"![artifact](\\\\srv\\share\\a.png)", {"\\\\srv\\share\\a.png"}, {false}},
      {"![artifact][ref]\n\n[ref]: out/a.png", {}, {}},
      {"![artifact]( )", {}, {}},
      {"![artifact](a\\_b.png)", {"a_b.png"}, {false}},
      {"![artifact](a&amp;b.png)", {"a&b.png"}, {false}},
      {"![artifact](a(1).png)", {"a(1).png"}, {false}},
      {"![ artifact ](x.png)", {}, {}},
  };
  for (const auto& row : rows) {
    auto refs = extract_markdown_link_targets(row.text);
    ASSERT_EQ(refs.size(), row.targets.size()) << row.text;
    for (std::size_t i = 0; i < refs.size(); ++i) {
      EXPECT_EQ(refs[i].target, row.targets[i]) << row.text;
      EXPECT_EQ(refs[i].angle_bracketed, row.angle[i]) << row.text;
    }
  }
}

TEST(ShareArtifactImages, RangesAreBytesOfTheWholeText) {
  // Multi-byte text before the image, nested emphasis, a paragraph's indented later line, a list item and
  // a quote: every range must cut the exact source.
  const std::string text =
      "中文说明 **粗体 *斜体*** ![**arti**fact](<图 1.png>) 尾\n"
      "   续行 ![artifact](b.png)\n\n"
      "- 项目\n   ![artifact](c%20d.png \"t\")\n\n"
      "> 引用 ![artifact](e.png)\n";
  auto refs = extract_markdown_link_targets(text);
  ASSERT_EQ(refs.size(), 4u);
  // Ranges are half-open and count bytes. The first image starts at byte 33 but at character 17,
  // since each of the eight Chinese characters before it takes three bytes in UTF-8.
  const auto cut = [&](std::size_t a, std::size_t b) { return text.substr(a, b - a); };
  EXPECT_EQ(cut(refs[0].image_start, refs[0].image_end), "![**arti**fact](<图 1.png>)");
  EXPECT_EQ(cut(refs[0].target_start, refs[0].target_end), "图 1.png");
  EXPECT_TRUE(refs[0].angle_bracketed);
  EXPECT_EQ(cut(refs[1].image_start, refs[1].image_end), "![artifact](b.png)");
  EXPECT_EQ(cut(refs[1].target_start, refs[1].target_end), "b.png");
  EXPECT_EQ(cut(refs[2].image_start, refs[2].image_end), "![artifact](c%20d.png \"t\")");
  // A title belongs to the image range but not to the target range, so replacing the target alone
  // would leave the title in place.
  EXPECT_EQ(cut(refs[2].target_start, refs[2].target_end), "c%20d.png");
  EXPECT_EQ(refs[2].target, "c%20d.png");  // escapes and entities resolve; percent-encoding stays
  EXPECT_EQ(cut(refs[3].image_start, refs[3].image_end), "![artifact](e.png)");
}

TEST(ShareArtifactImages, LinksAndTheirEscaping) {
  EXPECT_EQ(artifact_link_target("a b/č~._-"), "tarvo-artifact://a%20b%2F%C4%8D~._-");
  EXPECT_EQ(parse_artifact_link("  tarvo-artifact://a%20b%2F%C4%8D "), std::optional<std::string>("a b/č"));
  EXPECT_EQ(parse_artifact_link("tarvo-artifact://"), std::nullopt);
  EXPECT_EQ(parse_artifact_link("tarvo-artifact://%FF"), std::nullopt);
  EXPECT_EQ(parse_artifact_link("https://x/y"), std::nullopt);
  // Only what would end or break a target in angle brackets is escaped here; the percent sign
  // stays, so a target that is already encoded is not encoded twice.
  EXPECT_EQ(encode_artifact_link_target("a<b>\r\n%c"), "a%3Cb%3E%0D%0A%c");
}

TEST(SharePortableForm, EntryLookupRows) {
  // Entries g3 and g4 share a file name to force ambiguity, g5 has no path, and the last value
  // checks that a non-object is passed over.
  const std::vector<json> entries{
      json{{"id", "g1"}, {"filePath", "c:\\w\\out\\a.png"}, {"fileName", "a.png"}},
      json{{"id", "g2"}, {"storedPath", "out/a b.png"}, {"fileName", "a b.png"}},
      json{{"id", "g3"}, {"filePath", "/x/one/dup.png"}, {"fileName", "dup.png"}},
      json{{"id", "g4"}, {"filePath", "/x/two/dup.png"}, {"fileName", "dup.png"}},
      json{{"id", "g5"}, {"fileName", "only-name.txt"}},
      json("not an object"),
  };
  struct Row {
    std::string target;
    std::optional<std::string> id;
  };
  // dup.png fits the paths of both g3 and g4 and finds nothing; one/dup.png fits only g3. A link
  // compares ids only: a.png is the file name of g1, yet the link with it finds nothing.
  const std::vector<Row> rows{
      {"C:/W/Out/A.PNG", "g1"},   // drive paths compare without case
      {"out/a.png", "g1"},        // a suffix of the stored path
      {"out/a%20b.png", "g2"},    // percent-decoded first
      {"./out/a b.png", "g2"},    // leading "./" dropped
      {"dup.png", std::nullopt},  // two suffix matches: ambiguous
      {"one/dup.png", "g3"},
      {"elsewhere/only-name.txt", "g5"},         // by file name at last
      {"out/%zz.png", std::nullopt},             // invalid escape
      {"https://e.com/a.png", std::nullopt},     // a web address is no local file
      {"tarvo-artifact://g4", "g4"},             // by id
      {"tarvo-artifact://a.png", std::nullopt},  // a link decides even without a match
  };
  for (const auto& row : rows) {
    const json* found = find_generated_file_entry(row.target, entries);
    if (!row.id) {
      EXPECT_EQ(found, nullptr) << row.target;
      continue;
    }
    ASSERT_NE(found, nullptr) << row.target;
    EXPECT_EQ((*found)["id"], *row.id) << row.target;
  }
}

TEST(SharePortableForm, LocalPathRows) {
  struct Row {
    std::string value;
    bool local;
  };
  // A drive needs a separator after the colon, so C: alone is not local, and a backslash inside a
  // relative path does not make it absolute.
  const std::vector<Row> rows{
      {"D:\\proj", true},     {"d:/proj", true},      {"\\\\srv\\s", true}, {"//srv/s", true},
      {"\\\\?\\C:\\x", true}, {"~/notes", true},      {"/home/u/x", true},  {"docs/readme.md", false},
      {"C:", false},          {"relative\\p", false}, {"", false},
  };
  for (const auto& row : rows) EXPECT_EQ(is_local_absolute_path(row.value), row.local) << row.value;
}

TEST(SharePortableForm, RewritesArtifactImagesAndDropsLocalPaths) {
  storage::file_store::StoredMessage m;
  m.id = "m1";
  m.role = "assistant";
  m.content = json{
      {"text", "see ![artifact](/abs/out/a.png) and ![artifact](<tarvo-artifact://g2>)"},
      {"generatedFiles", json::array({json{{"id", "g1"},
                                           {"fileName", "a.png"},
                                           {"filePath", "/abs/out/a.png"},
                                           {"storedPath", "out/a.png"},
                                           {"storageScope", "workspace"},
                                           {"storageRoot", json{{"path", "/abs"}}}},
                                      json{{"id", "g2"}, {"fileName", "b.png"}}})},
      {"nested", json{{"workspace_path", "D:\\proj"}, {"Path", "/home/u/x"}, {"path", "docs/readme.md"}}}};
  m.metadata = json{{"secret", "/abs"}};
  m.tool_calls = std::vector<json>{json{{"input", json{{"file-path", "/abs/out/a.png"}, {"n", 1}}}}};
  m.compact_metadata = json{{"list", json::array({json{{"localPath", "~/x"}}})}};
  storage::file_store::StoredMessage plain;
  plain.id = "m2";
  plain.role = "user";
  plain.content = json{{"text", "![artifact](x.png)"}, {"authorizedWorkspace", "C:/w"}};
  plain.metadata = json::object();
  std::vector<storage::file_store::StoredMessage> messages{m, plain};
  rewrite_generated_file_refs(messages);

  const json& c = messages[0].content;
  EXPECT_EQ(c["text"], "see ![artifact](<tarvo-artifact://g1>) and ![artifact](<tarvo-artifact://g2>)");
  // Only id and file name remain of the entry; even the relative storedPath goes, though a
  // relative path elsewhere in the content is kept.
  EXPECT_EQ(c["generatedFiles"][0], (json{{"id", "g1"}, {"fileName", "a.png"}}));
  EXPECT_EQ(c["nested"], (json{{"path", "docs/readme.md"}}));
  EXPECT_FALSE(messages[0].metadata.has_value());
  EXPECT_EQ((*messages[0].tool_calls)[0], (json{{"input", json{{"n", 1}}}}));
  EXPECT_EQ(*messages[0].compact_metadata, (json{{"list", json::array({json::object()})}}));
  EXPECT_EQ(messages[1].content, (json{{"text", "![artifact](x.png)"}}));
  EXPECT_FALSE(messages[1].metadata.has_value());
  // Last sweep over the serialized message: /abs stood in the text, the file entry, the metadata
  // and the tool input, and must be gone from all of them.
  EXPECT_EQ(storage::file_store::stored_message_json(messages[0]).find("/abs"), std::string::npos);
}

}  // namespace
}  // namespace tarvo::sharing
