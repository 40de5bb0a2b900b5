/*
 * Builds minimal XLSX packages as ZIP files in a temporary folder and checks which pictures,
 * comments and warnings come out of them. Most tests go through the fixture, which adds the sheet
 * part, writes and reopens the archive and calls read_sheet_objects with a budget the test can
 * inspect afterwards. Objects are reached by following relationships: from the sheet to its
 * drawing or comments, and from the drawing to the media parts. The last test runs
 * parse_xlsx_extensions on a whole workbook instead, because the picture budget is shared between
 * sheets.
 */
#include "documents/xlsx/objects.h"

#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "plugin/skill/zip_reader.h"
#include "documents/office_fixtures.h"
#include "documents/xlsx/extensions.h"

namespace tarvo::documents::xlsx {
namespace {

// The test pictures are one of these signatures plus filler, which is enough because the reader
// goes by the leading bytes and does not decode the image.
const std::string kPng("\x89PNG\r\n\x1a\n", 8);
const std::string kJpeg("\xFF\xD8\xFF\xE0", 4);
constexpr const char* kImageType =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/image";
constexpr const char* kDrawingType =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/drawing";
constexpr const char* kCommentsType =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/comments";

// Each tuple is id, type, target. The values go into the XML unescaped, so they must not contain
// quotes, ampersands or angle brackets.
std::string rels(const std::vector<std::tuple<std::string, std::string, std::string>>& list) {
  std::string xml = "<Relationships>";
  for (const auto& [id, type, target] : list)
    xml += fmt::format(R"(<Relationship Id="{}" Type="{}" Target="{}"/>)", id, type, target);
  return xml + "</Relationships>";
}

// The fixed size is 100 x 50 pixels at 9525 units per pixel (952500 / 9525 and 476250 / 9525). An
// empty position means cell A1; `nv` and `position` are raw XML.
std::string one_cell(const std::string& embed, const std::string& nv, const std::string& position = "") {
  return fmt::format(
      R"(<xdr:oneCellAnchor><xdr:from>{}</xdr:from><xdr:ext cx="952500" cy="476250"/><xdr:pic>)"
      R"(<xdr:nvPicPr>{}</xdr:nvPicPr><xdr:blipFill><a:blip r:embed="{}"/></xdr:blipFill></xdr:pic>)"
      R"(</xdr:oneCellAnchor>)",
      position.empty() ? "<xdr:col>0</xdr:col><xdr:row>0</xdr:row>" : position, nv, embed);
}

class XlsxSheetObjects : public ::testing::Test {
 protected:
  // The sheet text is used twice, as a part of the archive and as the argument of the reader, so
  // both stay in step. The budget is taken by reference because the reader draws it down and tests
  // check what remains.
  SheetObjects read(std::vector<test::ZipItem> items, ImageBudget& budget,
                    const std::string& sheet = R"(<worksheet><drawing r:id="rId1"/></worksheet>)") {
    // The counter gives each call its own file, so a test that reads several packages does not
    // overwrite one it opened before.
    const auto path = temp_.path() / ("book" + std::to_string(++count_) + ".xlsx");
    items.push_back({"xl/worksheets/sheet1.xml", sheet});
    // The stream is a temporary, destroyed at the end of this statement; the file is therefore
    // flushed and closed before the reader opens it.
    std::ofstream(path, std::ios::binary) << test::make_zip(items);
    auto archive = plugin::skill::ZipReader::open(path);
    // Throws because the ASSERT macros of GoogleTest work only in functions returning void.
    if (!archive) throw std::runtime_error(archive.error().full_text());
    return read_sheet_objects(**archive, "xl/worksheets/sheet1.xml", sheet, budget);
  }
  // Supplies the chain from sheet1 to drawing1 to the media. The first target is written with
  // backslashes, so every test using this helper also relies on the reader accepting them as
  // separators.
  static std::vector<test::ZipItem> drawing(
      const std::string& anchors, std::vector<std::tuple<std::string, std::string, std::string>> image_rels,
      std::vector<test::ZipItem> media) {
    std::vector<test::ZipItem> items = {
        {"xl/worksheets/_rels/sheet1.xml.rels", rels({{"rId1", kDrawingType, "..\\drawings\\drawing1.xml"}})},
        {"xl/drawings/drawing1.xml",
         "<xdr:wsDr xmlns:xdr=\"x\" xmlns:a=\"a\" xmlns:r=\"r\">" + anchors + "</xdr:wsDr>"},
        {"xl/drawings/_rels/drawing1.xml.rels", rels(image_rels)},
    };
    for (auto& m : media) items.push_back(std::move(m));
    return items;
  }
  test::TempFolder temp_{"tarvo-xlsx-objects"};
  int count_ = 0;
};

// Seven anchors, of which two give pictures. The first has a row that is not a number, which reads
// as 0; the second is a two-cell anchor whose `ext` must be ignored; the third is a shape without
// a picture. The other four fail in different ways: an unsupported format, an id with no
// relationship, a relationship of another type and a part that is absent.
TEST_F(XlsxSheetObjects, AnchorsAndFormats) {
  const std::string anchors =
      one_cell("rId1", R"(<xdr:cNvPr name="Logo" descr="Company logo"/>)",
               "<xdr:col>2</xdr:col><xdr:colOff>95250</xdr:colOff><xdr:row>x</xdr:row><xdr:rowOff>0</"
               "xdr:rowOff>") +
      R"(<xdr:twoCellAnchor><xdr:from><xdr:col>1</xdr:col><xdr:row>3</xdr:row></xdr:from><xdr:to><xdr:col>4</xdr:col>)"
      R"(<xdr:row>9</xdr:row><xdr:rowOff>19050</xdr:rowOff></xdr:to><xdr:ext cx="1" cy="1"/><xdr:pic><xdr:nvPicPr>)"
      R"(<xdr:cNvPr descr=""/></xdr:nvPicPr><a:blip r:embed="rId2"/></xdr:pic></xdr:twoCellAnchor>)"
      R"(<xdr:twoCellAnchor><xdr:sp><xdr:cNvPr id="9" name="Shape"/></xdr:sp></xdr:twoCellAnchor>)" +
      one_cell("rId3", R"(<xdr:cNvPr id="7"/>)") + one_cell("rId4", "") + one_cell("rId5", "") +
      one_cell("rId6", "");
  ImageBudget budget;
  const auto objects = read(drawing(anchors,
                                    {{"rId1", kImageType, "../media/image1.png"},
                                     {"rId2", kImageType, "/xl/media/image2.png"},
                                     {"rId3", kImageType, "../media/image3.svg"},
                                     {"rId5", "http://example.com/chart", "../charts/chart1.xml"},
                                     {"rId6", kImageType, "../media/missing.png"}},
                                    {{"xl/media/image1.png", kPng + "data"},
                                     {"xl/media/image2.png", kJpeg + "jpeg data named png"},
                                     {"xl/media/image3.svg", "<svg/>"}}),
                            budget);
  ASSERT_EQ(objects.images.size(), 2u);
  const PreviewImage& logo = objects.images[0];
  EXPECT_EQ(logo.id, "Logo");
  // rfind with position 0 tests for a prefix. Ten base64 characters cover 60 bits, so this prefix
  // depends on the 8-byte signature alone and not on the filler.
  EXPECT_EQ(logo.data_url.rfind("data:image/png;base64,iVBORw0KGg", 0), 0u);
  EXPECT_EQ(logo.from_column, 2u);
  EXPECT_EQ(logo.from_row, 0u);
  // 95250 / 9525 = 10 pixels.
  EXPECT_EQ(logo.from_column_offset, 10.0f);
  EXPECT_EQ(logo.width, 100.0f);
  EXPECT_EQ(logo.height, 50.0f);
  EXPECT_FALSE(logo.to_row);
  EXPECT_EQ(logo.alt_text, "Company logo");
  const PreviewImage& photo = objects.images[1];
  // With neither a name nor an id in the picture's properties, the id is composed of the drawing
  // part, the relationship id and a number that is 1 for this second picture.
  EXPECT_EQ(photo.id, "xl/drawings/drawing1.xml:rId2:1");
  // The type comes from the content: the part is called image2.png but starts with the JPEG
  // signature.
  EXPECT_EQ(photo.data_url.rfind("data:image/jpeg;base64,", 0), 0u);
  EXPECT_EQ(photo.to_row, 9u);
  EXPECT_EQ(photo.to_column, 4u);
  EXPECT_EQ(photo.to_row_offset, 2.0f);
  // A two-cell anchor takes its extent from its end cell, so no width is reported even though the
  // XML has an `ext`. The empty `descr` likewise counts as no alternative text.
  EXPECT_FALSE(photo.width);
  EXPECT_FALSE(photo.alt_text);
  // Warnings follow the order of the anchors. The plain shape and rId5, whose relationship is not
  // an image, are passed over without one.
  const std::vector<std::pair<std::string, std::string>> warnings = {
      {"drawing-image-format", "Unsupported or unsafe spreadsheet image format: 'xl/media/image3.svg'"},
      {"drawing-image-relationship", "Missing image relationship 'rId4'"},
      {"drawing-image", "Cannot read XLSX image 'xl/media/missing.png': no such entry"},
  };
  EXPECT_EQ(objects.warnings, warnings);
  // Only the pictures returned are charged: 64 - 2 = 62. Their sizes are 8 + 4 = 12 and 4 + 19 =
  // 23 bytes; the rejected SVG costs nothing.
  EXPECT_EQ(budget.remaining_count, 62u);
  EXPECT_EQ(budget.remaining_bytes, kImageBytesLimit - 12 - 23);
}

// The size its author gave a one-cell anchor is the anchor's own `ext`; the `a:ext` in the picture's shape
// properties (0x0 from some writers, the image's natural size from others) comes later and must not win.
TEST_F(XlsxSheetObjects, OneCellAnchorSizeIsTheAnchorsOwnExt) {
  // Every case expects the anchor's own size, 2857500 / 9525 = 300 by 476250 / 9525 = 50. If the
  // later `a:ext` won, the first case would give 0 x 0 and the second 120 x 80.
  const struct {
    const char* spr;
    float width, height;
  } cases[] = {
      {R"(<xdr:spPr><a:xfrm><a:off x="0" y="0"/><a:ext cx="0" cy="0"/></a:xfrm></xdr:spPr>)", 300, 50},
      {R"(<xdr:spPr><a:xfrm><a:ext cx="1143000" cy="762000"/></a:xfrm></xdr:spPr>)", 300, 50},
      // An extension list's `a:ext` carries no size at all and must not drop the anchor's.
      {R"(<xdr:spPr><a:extLst><a:ext uri="{FF2B5EF4-FFF2-40B4-BE49-F238E27FC236}"/></a:extLst></xdr:spPr>)",
       300, 50},
      {"", 300, 50},
  };
  for (const auto& c : cases) {
    const std::string anchor = fmt::format(
        R"(<xdr:oneCellAnchor><xdr:from><xdr:col>1</xdr:col><xdr:row>2</xdr:row></xdr:from>)"
        R"(<xdr:ext cx="2857500" cy="476250"/><xdr:pic><xdr:nvPicPr><xdr:cNvPr id="2" name="P"/></xdr:nvPicPr>)"
        R"(<xdr:blipFill><a:blip r:embed="rId1"/></xdr:blipFill>{}</xdr:pic><xdr:clientData/></xdr:oneCellAnchor>)",
        c.spr);
    // A new budget for each case keeps the cases independent of one another.
    ImageBudget budget;
    const auto objects = read(drawing(anchor, {{"rId1", kImageType, "../media/image1.png"}},
                                      {{"xl/media/image1.png", kPng + "data"}}),
                              budget);
    ASSERT_EQ(objects.images.size(), 1u) << c.spr;
    EXPECT_EQ(objects.images[0].width, c.width) << c.spr;
    EXPECT_EQ(objects.images[0].height, c.height) << c.spr;
  }
}

TEST_F(XlsxSheetObjects, SizeAndBudgetBoundaries) {
  // Pads the signature with zeros to exactly `size` bytes, so `size` must be at least 8.
  const auto image = [](std::size_t size) { return kPng + std::string(size - kPng.size(), '\0'); };
  std::string anchors;
  for (int i = 1; i <= 6; ++i) anchors += one_cell(fmt::format("rId{}", i), "");
  std::vector<std::tuple<std::string, std::string, std::string>> image_rels;
  for (int i = 1; i <= 6; ++i)
    image_rels.emplace_back(fmt::format("rId{}", i), kImageType, fmt::format("../media/i{}.png", i));
  // The sizes are tied to the two limits: 5242880 + 5000000 + 5000000 + 1534336 = 16777216.
  // Changing either limit means working out the fifth size again.
  ImageBudget budget;
  const auto objects = read(drawing(anchors, image_rels,
                                    {{"xl/media/i1.png", image(kImageSizeLimit)},
                                     {"xl/media/i2.png", image(kImageSizeLimit + 1)},
                                     {"xl/media/i3.png", image(5000000)},
                                     {"xl/media/i4.png", image(5000000)},
                                     {"xl/media/i5.png", image(1534336)},  // exactly what is left
                                     {"xl/media/i6.png", image(100)}}),
                            budget);
  // Pictures 1, 3, 4 and 5 are kept. The second is one byte over the limit for a single picture
  // and is refused without using up any of the total, otherwise the fifth would not fit. The sixth
  // is tiny but finds nothing left.
  EXPECT_EQ(objects.images.size(), 4u);
  const std::vector<std::pair<std::string, std::string>> warnings = {
      {"drawing-image", "XLSX image 'xl/media/i2.png' exceeds the 5 MB preview limit"},
      {"drawing-image-limit", "Spreadsheet images exceed the 16 MB preview limit"},
  };
  EXPECT_EQ(objects.warnings, warnings);
  EXPECT_EQ(budget.remaining_bytes, 0u);
}

TEST_F(XlsxSheetObjects, CommentsAndTheirLimits) {
  // 1200 comments on A1 to A1200 with texts c0 to c1199, so the text number is one less than the
  // row.
  std::string many;
  for (int i = 0; i < 1200; ++i)
    many += fmt::format(R"(<comment ref="A{}" authorId="0"><text><t>c{}</t></text></comment>)", i + 1, i);
  // The three-byte character takes up bytes 65536 to 65538, so a limit that falls inside it has to
  // drop the whole character rather than leave half a UTF-8 sequence.
  const std::string long_text = std::string(65535, 'x') + "\xE2\x82\xAC" + std::string(5000, 'y');
  // Covers, in order: text split into runs with an entity, an author with an empty name, an author
  // index past the list, a comment without a cell, and one without an author index. The comment
  // without a cell has nowhere to go and is left out.
  const std::string first =
      R"(<comments><authors><author>Ann</author><author></author></authors><commentList>)"
      R"(<comment ref="B2" authorId="0"><text><r><t>Hello </t></r><r><t>&amp; bye</t></r></text></comment>)"
      R"(<comment ref="B3" authorId="1"><text><t>empty author</t></text></comment>)"
      R"(<comment ref="B4" authorId="5"><text><t>no such author</t></text></comment>)"
      R"(<comment authorId="0"><text><t>no ref</t></text></comment>)"
      R"(<comment ref="B5"><text><t>)" +
      long_text + R"(</t></text></comment></commentList></comments>)";
  ImageBudget budget;
  // The targets mix relative and absolute paths. The threaded comment part is not in the archive,
  // yet only its presence in the relationships is reported. The broken part leaves `text` unclosed
  // after a comment has already begun.
  const auto objects =
      read({{"xl/worksheets/_rels/sheet1.xml.rels",
             rels({{"rId1", kCommentsType, "../comments1.xml"},
                   {"rId2", kCommentsType, "/xl/comments2.xml"},
                   {"rId3", "http://schemas.microsoft.com/office/2017/10/relationships/threadedComment",
                    "../t.xml"},
                   {"rId4", kCommentsType, "../broken.xml"}})},
            {"xl/comments1.xml", first},
            {"xl/comments2.xml", "<comments><authors/><commentList>" + many + "</commentList></comments>"},
            {"xl/broken.xml", R"(<comments><commentList><comment ref="Z9"><text><t>x</t></comment>)"}},
           budget, "<worksheet/>");
  EXPECT_EQ(objects.comments.at("B2"), (CellComment{"Ann", "Hello & bye"}));
  EXPECT_EQ(objects.comments.at("B3"), (CellComment{std::nullopt, "empty author"}));
  EXPECT_EQ(objects.comments.at("B4"), (CellComment{std::nullopt, "no such author"}));
  EXPECT_EQ(objects.comments.at("B5").text, std::string(65535, 'x'));  // cut before the straddling character
  // A part that fails to parse contributes nothing, and does not cost the sheet the comments of
  // its other parts.
  EXPECT_EQ(objects.comments.count("Z9"), 0u);
  // The second part keeps its first 1000 comments; A1..A1000 plus the first part's four.
  EXPECT_EQ(objects.comments.size(), 1004u);
  EXPECT_EQ(objects.comments.at("A1000").text, "c999");
  EXPECT_EQ(objects.comments.count("A1001"), 0u);
  std::vector<std::string> categories;
  for (const auto& [category, message] : objects.warnings) categories.push_back(category);
  // The first limit warning is for the shortened text of B5, the second for the 200 comments past
  // the thousandth. The threaded comment is reported last although its relationship precedes the
  // broken one.
  EXPECT_EQ(categories, (std::vector<std::string>{"cell-comment-limit", "cell-comment-limit", "cell-comment",
                                                  "threaded-comment"}));
  EXPECT_EQ(objects.warnings[2].second.rfind("Cannot parse spreadsheet comments: ", 0), 0u);
}

// The default sheet names a drawing by rId1, but there is no relationships part to resolve it;
// that counts as a sheet without objects and not as a problem.
TEST_F(XlsxSheetObjects, NoRelationshipsNoObjects) {
  ImageBudget budget;
  const auto objects = read({}, budget);
  EXPECT_TRUE(objects.images.empty());
  EXPECT_TRUE(objects.comments.empty());
  EXPECT_TRUE(objects.warnings.empty());
  // The text is 5 bytes long: a limit of 4 would split the last character, so it is removed whole,
  // while a limit of 5 keeps everything.
  EXPECT_EQ(cut_utf8("ab\xE2\x82\xAC", 4), "ab");
  EXPECT_EQ(cut_utf8("ab\xE2\x82\xAC", 5), "ab\xE2\x82\xAC");
}

TEST_F(XlsxSheetObjects, ImageCountLimitAcrossSheets) {
  // Produces the parts of one numbered sheet. All its relationships lead to the same small media
  // part, so the number of pictures grows while the bytes stay far below the byte limit.
  const auto sheet_drawing = [](int sheet, int pictures) {
    std::vector<test::ZipItem> items;
    std::string anchors;
    std::vector<std::tuple<std::string, std::string, std::string>> image_rels;
    for (int i = 1; i <= pictures; ++i) {
      anchors += one_cell(fmt::format("rId{}", i), "");
      image_rels.emplace_back(fmt::format("rId{}", i), kImageType, "../media/p.png");
    }
    items.push_back({fmt::format("xl/worksheets/sheet{}.xml", sheet),
                     R"(<worksheet><drawing r:id="rId1"/></worksheet>)"});
    items.push_back({fmt::format("xl/worksheets/_rels/sheet{}.xml.rels", sheet),
                     rels({{"rId1", kDrawingType, fmt::format("../drawings/drawing{}.xml", sheet)}})});
    items.push_back({fmt::format("xl/drawings/drawing{}.xml", sheet), "<wsDr>" + anchors + "</wsDr>"});
    items.push_back({fmt::format("xl/drawings/_rels/drawing{}.xml.rels", sheet), rels(image_rels)});
    return items;
  };
  std::vector<test::ZipItem> items = {
      {"xl/workbook.xml",
       R"(<workbook><sheets><sheet name="A" r:id="rId1"/><sheet name="B" r:id="rId2"/></sheets></workbook>)"},
      {"xl/_rels/workbook.xml.rels",
       R"(<Relationships><Relationship Id="rId1" Target="worksheets/sheet1.xml"/>)"
       R"(<Relationship Id="rId2" Target="worksheets/sheet2.xml"/></Relationships>)"},
      {"xl/media/p.png", kPng + "pixels"},
  };
  for (auto& i : sheet_drawing(1, 70)) items.push_back(std::move(i));
  for (auto& i : sheet_drawing(2, 2)) items.push_back(std::move(i));
  const auto path = temp_.path() / "pictures.xlsx";
  std::ofstream(path, std::ios::binary) << test::make_zip(items);
  auto ext = parse_xlsx_extensions(path);
  ASSERT_TRUE(ext) << ext.error().message();
  // The first sheet has 70 pictures and uses up all 64 places, so the second gets none and has no
  // entry in the map at all.
  EXPECT_EQ(ext->images.at("A").size(), 64u);
  EXPECT_EQ(ext->images.count("B"), 0u);
  std::vector<std::pair<std::string, std::string>> limits;
  // Other categories are ignored here. Each sheet reports the limit once, however many pictures it
  // lost: six on A, two on B.
  for (const auto& w : ext->warnings)
    if (w.category == "drawing-image-limit") limits.emplace_back(*w.sheet, w.message);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"A", "Only the first 64 spreadsheet images are shown"},
      {"B", "Only the first 64 spreadsheet images are shown"}};
  EXPECT_EQ(limits, want);
}

}  // namespace
}  // namespace tarvo::documents::xlsx
