/*
 * Tests the colour handling for slides from the inside out: single colour conversions, then the
 * two passes over one XML text, then whole packages. rewrite_color_elements turns colours into
 * srgbClr, inherit_default_run_properties copies paragraph defaults into runs, and
 * normalize_pptx_colors must give the same slide as the first followed by the second. Expected
 * results are compared as complete strings, so any unintended change elsewhere in a slide shows up
 * too. The package tests share one deck whose entry order they rely on.
 */
#include "documents/pptx_color.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "documents/office_fixtures.h"

namespace tarvo::documents {
namespace {

// Two digits for each channel, with leading zeros kept: 0, 0, 139 gives 00008B.
std::string hex(const Rgb& c) { return fmt::format("{:02X}{:02X}{:02X}", c[0], c[1], c[2]); }

// The \r\n after the declaration is deliberate: XML parsing turns it into \n, so a result rebuilt
// from parsed text would differ from the expected string.
const std::string kSlideHead =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    "\r\n"
    R"(<p:sld xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main">)";
const std::string kSlideTail = "</p:sld>";

std::string slide(const std::string& body) { return kSlideHead + body + kSlideTail; }

TEST(PptxColors, ColourConversions) {
  struct Case {
    const char* what;
    std::optional<Rgb> got;
    // nullopt means that the name must be refused rather than mapped to a fallback colour.
    std::optional<std::string> want;
  };
  // Hue is in 60,000ths of a degree and percentages are in thousandths: 7200000 is 120 degrees,
  // and with 25% lightness green reaches 0.5 x 255, rounded to 128 or 80 hex. A hue of -60 counts
  // as 300, magenta. scRGB is linear light, so 0.5 becomes 1.055 x 0.5^(1/2.4) - 0.055, about
  // 0.735, or BC hex. Below 0.0031308 the curve is a straight line: 0.001 x 12.92 x 255 is about
  // 3.
  const Case cases[] = {
      {"dkBlue", preset_color_rgb("dkBlue"), "00008B"},
      {"ltGray", preset_color_rgb("ltGray"), "D3D3D3"},
      {"medPurple", preset_color_rgb("medPurple"), "9370DB"},
      {"black", preset_color_rgb("black"), "000000"},
      {"dk alone", preset_color_rgb("dk"), std::nullopt},
      {"dkblue (lower case after the prefix)", preset_color_rgb("dkblue"), std::nullopt},
      {"unknown", preset_color_rgb("notAColor"), std::nullopt},
      {"other CSS notation", preset_color_rgb("#0f0"), "00FF00"},
      {"hsl 0", hsl_to_srgb(0, 100000, 50000), "FF0000"},
      {"hsl 120", hsl_to_srgb(7200000, 100000, 25000), "008000"},
      {"hsl -60", hsl_to_srgb(-3600000, 100000, 50000), "FF00FF"},
      {"hsl 360 wraps", hsl_to_srgb(21600000, 100000, 50000), "FF0000"},
      {"hsl grey, saturation clamped", hsl_to_srgb(0, -5, 50000), "808080"},
      {"scrgb half", scrgb_to_srgb(50000, 50000, 50000), "BCBCBC"},
      {"scrgb clamped", scrgb_to_srgb(250000, -1, 100000), "FF00FF"},
      {"scrgb linear toe", scrgb_to_srgb(100, 0, 0), "030000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // This must be fatal, since the values are dereferenced next. Once both sides agree, testing
    // c.got covers c.want as well.
    ASSERT_EQ(c.got.has_value(), c.want.has_value());
    if (c.got) {
      EXPECT_EQ(hex(*c.got), *c.want);
    }
  }
}

TEST(PptxColors, ColourElementRewrites) {
  struct Case {
    const char* what;
    std::string in;
    std::string out;
  };
  // A rewritten element keeps its prefix, its children and its form, empty or with a closing tag,
  // but val becomes its one attribute. An element whose colour cannot be worked out, through an
  // unknown name, a missing channel or a number like 1e5, must stay as written and is not an
  // error.
  const Case cases[] = {
      {"preset with a modifier child",
       R"(<a:solidFill><a:prstClr val="dkBlue"><a:lumMod val="75000"/></a:prstClr></a:solidFill>)",
       R"(<a:solidFill><a:srgbClr val="00008B"><a:lumMod val="75000"/></a:srgbClr></a:solidFill>)"},
      {"empty scrgb, every other attribute dropped", R"(<a:scrgbClr r="100000" g="0" b="0" extra="1"/>)",
       R"(<a:srgbClr val="FF0000"/>)"},
      {"hsl without prefix", R"(<hslClr hue="7200000" sat="100000" lum="25000"></hslClr>)",
       R"(<srgbClr val="008000"></srgbClr>)"},
      {"signed integers", R"(<a:hslClr hue="+0" sat="+100000" lum="50000"/>)",
       R"(<a:srgbClr val="FF0000"/>)"},
      {"unknown preset stays", R"(<a:prstClr val="blurple"/>)", R"(<a:prstClr val="blurple"/>)"},
      {"hsl without lum stays", R"(<a:hslClr hue="0" sat="100000"/>)", R"(<a:hslClr hue="0" sat="100000"/>)"},
      {"non-numeric channel stays", R"(<a:scrgbClr r="1e5" g="0" b="0"/>)",
       R"(<a:scrgbClr r="1e5" g="0" b="0"/>)"},
      {"scheme colour stays", R"(<a:schemeClr val="accent1"><a:tint val="5000"/></a:schemeClr>)",
       R"(<a:schemeClr val="accent1"><a:tint val="5000"/></a:schemeClr>)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto rewritten = rewrite_color_elements(slide(c.in));
    ASSERT_TRUE(rewritten) << rewritten.error().message();
    EXPECT_EQ(*rewritten, slide(c.out));
  }
}

TEST(PptxColors, DefaultRunPropertiesGoToEachRunOfTheirParagraph) {
  // The defaults in lstStyle lie outside any paragraph and must not reach a run. The first
  // paragraph passes its 2400 size and red fill to both runs, the second has no defaults and must
  // not inherit those of the first, and the last has an empty defRPr element with just an
  // attribute.
  const std::string in = slide(
      R"(<p:txBody><a:lstStyle><a:lvl1pPr><a:defRPr sz="900"/></a:lvl1pPr></a:lstStyle>)"
      R"(<a:p><a:pPr><a:defRPr sz="2400" b="1"><a:solidFill><a:srgbClr val="FF0000"/></a:solidFill></a:defRPr></a:pPr>)"
      R"(<a:r><a:t>one</a:t></a:r><a:r><a:rPr lang="en"/><a:t>two</a:t></a:r></a:p>)"
      R"(<a:p><a:r><a:t>three</a:t></a:r></a:p>)"
      R"(<a:p><a:pPr><a:defRPr i="1"/></a:pPr><a:r><a:t>four</a:t></a:r></a:p></p:txBody>)");
  // The copy takes the name rPr and goes in as the first child of the run. In run two it stands in
  // front of the run's own rPr, which is kept, and the defRPr elements stay where they were.
  const std::string want = slide(
      R"(<p:txBody><a:lstStyle><a:lvl1pPr><a:defRPr sz="900"/></a:lvl1pPr></a:lstStyle>)"
      R"(<a:p><a:pPr><a:defRPr sz="2400" b="1"><a:solidFill><a:srgbClr val="FF0000"/></a:solidFill></a:defRPr></a:pPr>)"
      R"(<a:r><a:rPr sz="2400" b="1"><a:solidFill><a:srgbClr val="FF0000"/></a:solidFill></a:rPr><a:t>one</a:t></a:r>)"
      R"(<a:r><a:rPr sz="2400" b="1"><a:solidFill><a:srgbClr val="FF0000"/></a:solidFill></a:rPr><a:rPr lang="en"/><a:t>two</a:t></a:r></a:p>)"
      R"(<a:p><a:r><a:t>three</a:t></a:r></a:p>)"
      R"(<a:p><a:pPr><a:defRPr i="1"/></a:pPr><a:r><a:rPr i="1"/><a:t>four</a:t></a:r></a:p></p:txBody>)");
  auto out = inherit_default_run_properties(in);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, want);
}

TEST(PptxColors, PassFailures) {
  // The text stops inside defRPr and has no closing tags at all. The same input gives a different
  // message from each pass, so the message tells which one met the fault.
  const std::string open_default = kSlideHead + R"(<a:p><a:pPr><a:defRPr sz="1">)";
  auto second_alone = inherit_default_run_properties(open_default);
  ASSERT_FALSE(second_alone);
  EXPECT_EQ(second_alone.error().message(), "Unclosed DrawingML defRPr element");
  auto first = rewrite_color_elements(open_default);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "Unbalanced DrawingML XML");
  auto mismatched = rewrite_color_elements(slide("<a:p></a:r>"));
  ASSERT_FALSE(mismatched);
  // Just the presence of a byte position is tested, which leaves the rest of the wording free.
  EXPECT_NE(mismatched.error().message().find("at byte"), std::string::npos) << mismatched.error().message();
}

class PptxPackage : public ::testing::Test {
 protected:
  // The slide is the third entry, and tests read it back as index 2, so a new entry must go after
  // it. The image and the other parts stand for content that should pass through unchanged.
  static std::vector<test::ZipItem> deck(const std::string& slide_xml) {
    std::string media(300000, '\0');
    // Multiplying the index spreads the values over many byte patterns, yet gives the same image
    // on every run, so a failure can be repeated.
    for (std::size_t i = 0; i < media.size(); ++i) media[i] = static_cast<char>((i * 2654435761u) >> 13);
    return {
        {"[Content_Types].xml", R"(<Types><Default Extension="xml" ContentType="application/xml"/></Types>)"},
        {"ppt/", ""},
        {"ppt/slides/slide1.xml", slide_xml},
        {"ppt/slides/_rels/slide1.xml.rels", R"(<Relationships><Relationship Id="rId1"/></Relationships>)"},
        {"ppt/media/image1.png", media},
        {"docProps/app.xml", "<Properties/>"},
    };
  }
};

TEST_F(PptxPackage, EntriesKeepTheirOrderAndOnlyDrawingPartsAreWrittenAnew) {
  // The character reference, the entity, the double space and the comment would each be at risk if
  // the slide were parsed and written out again. It holds nothing to convert, so none of them may
  // change.
  const std::string unmarked = slide(R"(<p:cSld>  <a:t>caf&#233; &amp; tea</a:t><!-- note --></p:cSld>)");
  const auto items = deck(unmarked);
  const std::string package = test::make_zip(items);
  auto out = normalize_pptx_colors(package);
  ASSERT_TRUE(out) << out.error().message();
  const auto read = test::read_zip(*out);
  // Fatal on a mismatch, because the loop uses the index of items on read.
  ASSERT_EQ(read.size(), items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(items[i].name);
    EXPECT_EQ(read[i].name, items[i].name);
    EXPECT_EQ(read[i].content, items[i].content);  // the unmarked slide comes out byte for byte
    // The modification time shows how an entry was written. The folder and the slide get a new one
    // even though their content is the same; the .rels entry beside the slide keeps its 2001 time.
    const bool anew = items[i].name == "ppt/" || items[i].name == "ppt/slides/slide1.xml";
    if (anew) {
      EXPECT_NE(read[i].mtime, items[i].mtime);
    } else {
      EXPECT_EQ(read[i].mtime, items[i].mtime);  // copied raw, metadata unchanged
    }
  }
}

TEST_F(PptxPackage, MarkedPartIsRewrittenAndAMarkerInACommentChangesNothing) {
  // The comment holds the name of a colour element and a real preset colour follows it, so the
  // slide is rewritten while the comment must stay as it is.
  const std::string marked = slide(R"(<!-- hslClr --><a:solidFill><a:prstClr val="ltGray"/></a:solidFill>)");
  auto out = normalize_pptx_colors(test::make_zip(deck(marked)));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(test::read_zip(*out)[2].content,
            slide(R"(<!-- hslClr --><a:solidFill><a:srgbClr val="D3D3D3"/></a:solidFill>)"));
  // One walk in the package gives what the two passes give one after the other.
  const std::string both = slide(
      R"(<a:p><a:pPr><a:defRPr b="1"><a:solidFill><a:prstClr val="dkBlue"/></a:solidFill></a:defRPr></a:pPr>)"
      R"(<a:r><a:rPr><a:solidFill><a:scrgbClr r="0" g="100000" b="0"/></a:solidFill></a:rPr><a:t>x</a:t></a:r></a:p>)");
  auto whole = normalize_pptx_colors(test::make_zip(deck(both)));
  ASSERT_TRUE(whole) << whole.error().message();
  // Colours go first, so the defaults copied into the run already hold srgbClr: dkBlue becomes
  // 00008B before the second pass copies it.
  auto first = rewrite_color_elements(both);
  ASSERT_TRUE(first);
  auto second = inherit_default_run_properties(*first);
  ASSERT_TRUE(second);
  EXPECT_EQ(test::read_zip(*whole)[2].content, *second);
  // Comparing the two routes alone would also succeed if neither did anything. This looks for the
  // converted colour at its place in the run.
  EXPECT_NE(second->find(R"(<a:r><a:rPr b="1"><a:solidFill><a:srgbClr val="00008B"/></a:solidFill></a:rPr>)"),
            std::string::npos);
  // Here the name occurs in the comment alone, so the slide must come back unchanged.
  const std::string comment_only = slide(R"(<!-- hslClr --><a:t>x</a:t>)");
  auto same = normalize_pptx_colors(test::make_zip(deck(comment_only)));
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_EQ(test::read_zip(*same)[2].content, comment_only);
}

TEST_F(PptxPackage, BadPackages) {
  const std::string name = "ppt/slides/slide1.xml";
  std::string runs_past = test::make_zip(deck(slide("<a:t>" + std::string(4000, 'x') + "</a:t>")));
  // The slide holds more than 4,000 bytes but now claims 100, so decompression has to notice that
  // the data goes on.
  test::set_declared_size(runs_past, name, 100);
  // One byte over the limit. Blanks compress well, so the package itself stays small and the
  // declared size is what counts.
  std::string big_limit(kPptxXmlEntryLimit + 1, ' ');
  struct Case {
    const char* what;
    std::string package;
    std::string message;
  };
  // The first text starts with PK, so looking at two bytes is not enough to accept a zip. Input
  // that ends inside defRPr must give the message of the colour pass, as that pass comes first.
  // Messages about an entry carry its name.
  const Case cases[] = {
      {"not a zip", "PK but not really a package", "Cannot read PPTX color data: not a zip archive"},
      {"ends inside defRPr", test::make_zip(deck(kSlideHead + R"(<a:p><a:pPr><a:defRPr sz="1">)")),
       "Cannot normalize colors in '" + name + "': Unbalanced DrawingML XML"},
      {"unbalanced", test::make_zip(deck(kSlideHead + R"(<a:p><a:prstClr val="red"/>)")),
       "Cannot normalize colors in '" + name + "': Unbalanced DrawingML XML"},
      {"data past the declared size", runs_past,
       "Cannot read PPTX entry '" + name + "': data runs past the declared size"},
      {"over 32 MiB declared", test::make_zip({{"ppt/slides/slide9.xml", big_limit}}),
       "PPTX XML entry 'ppt/slides/slide9.xml' exceeds the 32 MB preview limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto out = normalize_pptx_colors(c.package);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), c.message);
  }
  // Now exactly at the limit, which must be accepted. The cases above already hold finished
  // packages, so shortening the string does not affect them.
  big_limit.pop_back();
  EXPECT_TRUE(normalize_pptx_colors(test::make_zip({{"ppt/slides/slide9.xml", big_limit}})));
}

}  // namespace
}  // namespace tarvo::documents
