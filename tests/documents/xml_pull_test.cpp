/*
 * Checks the pull reader that the styles parser builds on. Events come one at a time from next()
 * until the end event or an error, and each carries its kind, byte offset and raw text. The tests
 * cover the exact split of the input, the wording and offsets of errors, and which entities are
 * decoded.
 */
#include "documents/xml_pull.h"

#include <gtest/gtest.h>

namespace tarvo::documents {
namespace {

TEST(XmlPullReader, EventsTileTheInputInOrder) {
  const std::string xml =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE x [<!ENTITY e \"boom\">]><x:root a='1 > 0' r:id=\"r1\">"
      "text &amp; more<![CDATA[<raw>]]><!-- c --><?pi data?><leaf/></x:root>\n";
  XmlPullReader reader(xml);
  std::string joined;
  std::vector<XmlEventKind> kinds;
  for (;;) {
    auto e = reader.next();
    ASSERT_TRUE(e) << e.error().message();
    if (e->kind == XmlEventKind::end_of_document) break;
    // Each event starts where the one before it ended, so the raw pieces joined together give back
    // the input without gaps or overlaps.
    EXPECT_EQ(e->offset, joined.size());
    joined.append(e->raw);
    kinds.push_back(e->kind);
    if (e->kind == XmlEventKind::start_tag) {
      EXPECT_EQ(e->local_name(), "root");
      EXPECT_EQ(e->prefix(), "x:");
      EXPECT_EQ(e->attribute("a").value_or(""), "1 > 0");
      EXPECT_EQ(e->attribute("r:id").value_or(""), "r1");
      // Attributes match on the full written name, so "id" does not find r:id.
      EXPECT_FALSE(e->attribute("id"));
    }
    if (e->kind == XmlEventKind::text && e->raw.starts_with("text")) {
      EXPECT_EQ(e->decoded_text().value(), "text & more");
    }
    if (e->kind == XmlEventKind::cdata) {
      EXPECT_EQ(e->decoded_text().value(), "<raw>");
    }
  }
  EXPECT_EQ(joined, xml);
  using K = XmlEventKind;
  EXPECT_EQ(kinds,
            (std::vector<K>{K::declaration, K::text, K::doctype, K::start_tag, K::text, K::cdata, K::comment,
                            K::processing_instruction, K::empty_tag, K::end_tag, K::text}));
}

TEST(XmlPullReader, ErrorsNameTheirByteOffset) {
  struct Case {
    std::string xml;
    std::string error;
  };
  // A wrong end tag is reported at its own start, an unfinished tag or comment at its opening, and
  // an unclosed element at the end of the input, here byte 7.
  const Case cases[] = {
      {"<a><b></a>", "end tag </a> does not match start tag <b> at byte 6"},
      {"<a>text", "unclosed element <a> at byte 7"},
      {"<a attr=\"x", "unclosed tag <a> at byte 0"},
      {"<a/></a>", "unexpected end tag </a> at byte 4"},
      {"<a><!-- open", "unclosed comment at byte 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xml);
    XmlPullReader reader(c.xml);
    std::string error;
    // The limit of ten events keeps a reader that stops advancing from hanging the test.
    for (int i = 0; i < 10 && error.empty(); ++i) {
      auto e = reader.next();
      if (!e)
        error = e.error().message();
      else if (e->kind == XmlEventKind::end_of_document)
        break;
    }
    EXPECT_EQ(error, c.error);
  }
}

TEST(XmlPullReader, UnescapingKnowsOnlyPredefinedEntitiesAndCharacterReferences) {
  EXPECT_EQ(xml_unescape("&lt;&gt;&amp;&quot;&apos;&#65;&#x42;").value_or("?"), "<>&\"'AB");
  for (const char* bad : {"&nbsp;", "&#xD800;", "&#;", "a & b", "\xff", "&#0;"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(xml_unescape(bad));
  }
  // An unknown entity does not stop the reader. The attribute reads as absent, and only decoding
  // the text fails.
  XmlPullReader reader("<a v=\"&custom;\">&custom;</a>");
  auto tag = reader.next();
  ASSERT_TRUE(tag);
  EXPECT_FALSE(tag->attribute("v"));
  auto text = reader.next();
  ASSERT_TRUE(text);
  EXPECT_FALSE(text->decoded_text());
}

}  // namespace
}  // namespace tarvo::documents
