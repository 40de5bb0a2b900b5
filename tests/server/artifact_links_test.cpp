// Artifact references in stored messages: the one link walk, the link-to-file test, replacing the
// destinations of chosen links, rewriting links to a moved file and removing every reference to a deleted
// artifact, over a real conversation store.
#include "server/artifact_links.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "storage/file_store/file_records.h"
#include "storage/file_store/file_store.h"
#include "storage/file_store/messages.h"
#include "support/test_home.h"

namespace tarvo::server {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Gives each test a fresh home with one real file, ws/out/report.md. base_ plays the workspace
// folder that relative links start from, and file_ is the artifact they may point to.
class ArtifactLinkRefs : public tarvo::testing::FreshHomeTest {
 protected:
  void SetUp() override {
    FreshHomeTest::SetUp();
    base_ = tarvo_home() / "ws";
    fs::create_directories(base_ / "out");
    file_ = base_ / "out" / "report.md";
    tarvo::testing::write_text_file(file_, "r");
    // fs::canonical fails on a path that does not exist, so the folder and file are created first.
    // Resolving symbolic links here keeps the comparisons valid when the temporary home itself
    // lies behind one.
    base_ = fs::canonical(base_);
    file_ = fs::canonical(file_);
  }
  fs::path base_, file_;
};

TEST_F(ArtifactLinkRefs, ExtractsEveryLinkAndImageWithItsRanges) {
  const std::string text = "a [x](p/q.md) ![i](<s p.png> \"t\") \\[no](z) [u](http://e.com/a(b)) [open](x";
  auto links = walk_markdown_links(text);
  // The escaped "\[no](z)" and the unclosed "[open](x" are not links, which leaves three.
  ASSERT_EQ(links.size(), 3u);
  EXPECT_EQ(links[0].destination, "p/q.md");
  // Ranges are byte offsets with an exclusive end, so end minus begin is the length. For an image
  // the range starts at the "!".
  EXPECT_EQ(text.substr(links[0].link_begin, links[0].link_end - links[0].link_begin), "[x](p/q.md)");
  EXPECT_EQ(links[1].destination, "s p.png");
  EXPECT_TRUE(links[1].angle_brackets);
  EXPECT_EQ(text.substr(links[1].link_begin, links[1].link_end - links[1].link_begin),
            "![i](<s p.png> \"t\")");
  // The destination range covers neither the angle brackets nor the title. Code that replaces a
  // destination has to deal with the brackets itself, using the angle_brackets flag.
  EXPECT_EQ(text.substr(links[1].destination_begin, links[1].destination_end - links[1].destination_begin),
            "s p.png");
  // Balanced parentheses belong to the destination; only the unmatched one closes the link.
  EXPECT_EQ(links[2].destination, "http://e.com/a(b)");
  // An image inside a link comes after the link.
  auto nested = walk_markdown_links("[![i](a.png)](b.md)");
  ASSERT_EQ(nested.size(), 2u);
  // Order follows where a link begins, not where its destination lies: the outer link begins at 0
  // but its b.md at 14, while the image begins at 1 and its a.png at 6. Edits made by destination
  // offset cannot assume ascending order here.
  EXPECT_EQ(nested[0].destination, "b.md");
  EXPECT_EQ(nested[1].destination, "a.png");
}

TEST_F(ArtifactLinkRefs, CleanAndEncodeRows) {
  // Only characters that would break a destination in angle brackets are encoded: the brackets and
  // line breaks. The space stays because the brackets allow it.
  EXPECT_EQ(encode_artifact_link_target("a<b>\r\nc d"), "a%3Cb%3E%0D%0Ac d");
  struct Row {
    const char* given;
    std::optional<std::string> cleaned;
  };
  // Cleaning trims blanks, removes the surrounding quotes and brackets, undoes backslash escapes
  // and decodes percent sequences. A web address, a decoded line break or bytes that are not UTF-8
  // (%FF) give nullopt, meaning the target cannot name a local file.
  const Row rows[] = {
      {"  \"<out/a%20b.md>\" ", "out/a b.md"},
      {"out/my\\_file.md", "out/my_file.md"},
      {"a%2Fb", "a%2Fb"},  // an encoded reserved character stays encoded
      {"https://x.y/z", std::nullopt},
      {"a%0Ab", std::nullopt},
      {"a%FFb", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.given);
    EXPECT_EQ(clean_link_target(row.given), row.cleaned);
  }
}

TEST_F(ArtifactLinkRefs, LinkToFileRows) {
  // The first base does not contain the file, so a match under the second shows that the search
  // goes on past a miss.
  const std::vector<fs::path> bases = {tarvo_home() / "elsewhere", base_};
  struct Row {
    std::string target;
    bool matches;
  };
  // A relative target can match in two ways: resolved against a base, or as trailing whole
  // components of the file's path. "report.md" matches in the second way; "x/out/report.md" fails
  // both, since the folder above out is ws.
  const std::vector<Row> rows = {
      {file_.string(), true},
      {(base_ / "out" / "." / "report.md").string(), true},
      {"out/report.md", true},         // under the second base
      {"out/../out/report.md", true},  // resolved inside the base
      {"other/out/report.md", false},  // relative, exists under no base, suffix differs
      {"x/out/report.md", false},
      {"report.md", true},  // suffix of the file's path
      {"./out/report.md", true},
      {"../out/report.md", false},        // ".." never matches by suffix
      {"/nowhere/out/report.md", false},  // absolute and not the file
      {"file://" + file_.string(), false},
      {"out/report.md%0A", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.target);
    EXPECT_EQ(is_link_to_file(row.target, file_, bases), row.matches);
  }
  EXPECT_TRUE(is_link_to_file("out/report.md", file_, {}));  // no bases: by suffix
}

TEST_F(ArtifactLinkRefs, RewriteRows) {
  const std::vector<fs::path> bases = {base_};
  struct Row {
    std::string text;
    std::string new_path;
    std::string expected;  // empty: unchanged
  };
  // A rewritten destination is put in angle brackets and encoded, whether or not it had brackets
  // before, and a title after it survives. The web address ends in the same out/report.md but is
  // left alone.
  const std::vector<Row> rows = {
      {"see [r](out/report.md) and ![i](<out/report.md>)", "/n/new.md",
       "see [r](</n/new.md>) and ![i](</n/new.md>)"},
      {"[r](out/report.md \"title\")", "/n/a<b>\nc.md", "[r](</n/a%3Cb%3E%0Ac.md> \"title\")"},
      {"[other](out/other.md) [web](https://x.y/out/report.md)", "/n/new.md", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    json content{{"text", row.text}, {"keep", 1}};
    // The return value must agree with what happened to the content, because it is the caller's
    // sign that the message changed.
    const bool changed = rewrite_message_artifact_links(content, file_, row.new_path, bases);
    EXPECT_EQ(changed, !row.expected.empty());
    EXPECT_EQ(content["text"], row.expected.empty() ? row.text : row.expected);
    EXPECT_EQ(content["keep"], 1);
  }
  // Content that is a bare string is left as it is, even though its link would match; only the
  // text member of an object is rewritten.
  json plain = "[r](out/report.md)";
  EXPECT_FALSE(rewrite_message_artifact_links(plain, file_, "/n/new.md", bases));
  EXPECT_EQ(plain, "[r](out/report.md)");
}

TEST(LinkDestinations, ChosenLinksGetTheNewDestinationInAngleBrackets) {
  struct Row {
    std::string text;
    std::string expected;  // empty: none chosen
  };
  // The callback sees the destination without brackets, so "<x>" is chosen as "x", and its old
  // brackets are replaced, not doubled. The comparison is exact, so a web address ending in /x is
  // not chosen.
  const std::vector<Row> rows = {
      {"[a](x) and ![c](x \"t\") but [b](y)", "[a](</n/new.md>) and ![c](</n/new.md> \"t\") but [b](y)"},
      {"[a](<x>) tail", "[a](</n/new.md>) tail"},
      {"[b](y) [web](https://e.com/x)", ""},
      {"", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto replaced = replace_link_destinations(
        row.text, "/n/new.md", [](const MarkdownLinkTarget& link) { return link.destination == "x"; });
    if (row.expected.empty()) {
      EXPECT_FALSE(replaced);
    } else {
      ASSERT_TRUE(replaced);
      EXPECT_EQ(*replaced, row.expected);
    }
  }
}

TEST_F(ArtifactLinkRefs, RemovingAnArtifactDropsItsItemsLinksAndGeneratedIndexEntries) {
  auto opened = storage::file_store::FileStore::open(tarvo_home());
  ASSERT_TRUE(opened) << opened.error().full_text();
  auto& store = **opened;
  ASSERT_TRUE(store.ensure_conversation("c1", "t"));
  // The relative link out/report.md in the messages is meant to be resolved against this workspace
  // path.
  ASSERT_TRUE(store.set_config_value("workspacePath", base_.string()));
  // The link and image name the same file, one relative and one absolute, and touch each other, so
  // removal has to handle adjacent ranges. The plain "x" in generatedFiles has no id and must
  // survive.
  const json m1{{"text", "done: [报告](out/report.md)![i](" + file_.string() + ") and [keep](out/keep.md)"},
                {"generatedFiles", {{{"id", "a1"}}, {{"id", "b2"}}, "x"}}};
  const json m2{{"text", "only [报告](out/report.md)"}};
  ASSERT_TRUE(store.insert_message("m1", "c1", "assistant", m1.dump(), std::nullopt));
  ASSERT_TRUE(store.insert_message("m2", "c1", "assistant", m2.dump(), std::nullopt));
  // Two entries share the id a1 and differ only in source, so matching by id alone would remove
  // one too many.
  storage::file_store::FileEntry generated, upload, other;
  generated.id = "a1";
  generated.source = "generated";
  upload.id = "a1";
  upload.source = "upload";
  other.id = "b2";
  other.source = "generated";
  ASSERT_TRUE(
      storage::file_store::FileStore::write_file_index(store.root(), "c1", {generated, upload, other}));

  // Without a local path only the generatedFiles items go.
  ASSERT_TRUE(remove_conversation_artifact_refs(store, tarvo_home(), "c1", "a1", std::nullopt));
  auto stored = storage::file_store::load_conversation_messages(store.root(), "c1").value();
  EXPECT_EQ(stored[0].content["generatedFiles"], (json{{{"id", "b2"}}, "x"}));
  EXPECT_EQ(stored[0].content["text"], m1["text"]);

  ASSERT_TRUE(remove_conversation_artifact_refs(store, tarvo_home(), "c1", "a1", file_));
  stored = storage::file_store::load_conversation_messages(store.root(), "c1").value();
  // Only the link text goes. The blanks on both sides stay, which leaves two spaces after "done:".
  EXPECT_EQ(stored[0].content["text"], "done:  and [keep](out/keep.md)");
  EXPECT_EQ(stored[1].content["text"], "only ");
  auto entries = storage::file_store::FileStore::load_file_entries(store.root(), "c1").value();
  // The generated a1 entry is gone; the upload with the same id and the unrelated b2 keep their
  // order.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].source, "upload");
  EXPECT_EQ(entries[1].id, "b2");
}

}  // namespace
}  // namespace tarvo::server
