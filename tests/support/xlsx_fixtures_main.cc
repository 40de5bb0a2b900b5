// Writes the workbooks of the browser tests of the spreadsheet viewer with libxlsxwriter, and a copy of the
// first one whose first sheet part is cut short (the zip itself stays sound, so the server still answers it).
//
// Usage: tarvo_test_xlsx_fixtures OUT_DIR   (writes OUT_DIR/book.xlsx and OUT_DIR/book-cut.xlsx)
#include <archive.h>
#include <archive_entry.h>
#include <xlsxwriter.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// A real PNG of one colour, `side` pixels square, for the anchored picture.
std::vector<unsigned char> solid_png(unsigned side, unsigned char r, unsigned char g, unsigned char b) {
  std::vector<unsigned char> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // PNG stores its integers with the high byte first: 4 becomes 0, 0, 0, 4.
  const auto be32 = [](std::vector<unsigned char>& v, uLong x) {
    for (int shift = 24; shift >= 0; shift -= 8) v.push_back(static_cast<unsigned char>((x >> shift) & 0xff));
  };
  // Appends one PNG chunk: length, type, data, checksum. The length counts the data alone, while
  // the checksum covers type and data, which is why the two are joined in body first.
  const auto chunk = [&](const char* type, const std::vector<unsigned char>& data) {
    be32(out, data.size());
    std::vector<unsigned char> body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    be32(out, crc32(0, body.data(), static_cast<uInt>(body.size())));
  };
  std::vector<unsigned char> header;
  be32(header, side);
  be32(header, side);
  // Eight bits a channel, RGB without alpha, which must agree with the three bytes written per
  // pixel below.
  header.insert(header.end(), {8, 2, 0, 0, 0});
  std::vector<unsigned char> pixels;
  for (unsigned y = 0; y < side; ++y) {
    // Each row starts with a filter byte, 0 for unfiltered. With side 4 the rows take 4 * (1 + 4 *
    // 3) = 52 bytes.
    pixels.push_back(0);
    for (unsigned x = 0; x < side; ++x) pixels.insert(pixels.end(), {r, g, b});
  }
  // The worst-case size on the way in; compress() replaces it with the size really used.
  uLongf packed_size = compressBound(pixels.size());
  std::vector<unsigned char> packed(packed_size);
  if (compress(packed.data(), &packed_size, pixels.data(), pixels.size()) != Z_OK)
    throw std::runtime_error("cannot pack the picture");
  // Without this the unused tail of the buffer would be counted and written as part of IDAT.
  packed.resize(packed_size);
  chunk("IHDR", header);
  chunk("IDAT", packed);
  chunk("IEND", {});
  return out;
}

// Turns a libxlsxwriter error code into an exception that main() prints; `what` tells which step
// failed.
void check(lxw_error error, const char* what) {
  if (error != LXW_NO_ERROR) throw std::runtime_error(std::string(what) + ": " + lxw_strerror(error));
}

// Builds the whole workbook in one call. The library owns the sheets and formats and frees them
// with the workbook, so none is released here. Rows and columns count from 0 in its calls: (1, 7)
// is cell H2.
void write_book(const std::filesystem::path& path) {
  lxw_workbook* book = workbook_new(path.c_str());
  if (book == nullptr) throw std::runtime_error("cannot start the workbook");
  // Must stay the first sheet added: it becomes xl/worksheets/sheet1.xml, the part that
  // write_cut_copy() halves.
  lxw_worksheet* rules = workbook_add_worksheet(book, "Rules");
  lxw_worksheet* summary = workbook_add_worksheet(book, "汇总");
  lxw_worksheet* wide = workbook_add_worksheet(book, "Wide");
  lxw_worksheet* hidden = workbook_add_worksheet(book, "Hidden");

  lxw_format* header = workbook_add_format(book);
  format_set_bold(header);
  format_set_bg_color(header, 0xDDEBF7);
  format_set_bottom(header, LXW_BORDER_MEDIUM);
  format_set_bottom_color(header, 0x1F4E78);
  lxw_format* green = workbook_add_format(book);
  format_set_bg_color(green, 0xC6EFCE);
  format_set_font_color(green, 0x006100);
  lxw_format* money = workbook_add_format(book);
  // An index picks one of the built-in number formats instead of a format string; 4 shows 1234.5
  // as 1,234.50.
  format_set_num_format_index(money, 4);
  lxw_format* percent = workbook_add_format(book);
  format_set_num_format_index(percent, 10);
  lxw_format* date = workbook_add_format(book);
  format_set_num_format_index(date, 14);
  lxw_format* dashed = workbook_add_format(book);
  format_set_border(dashed, LXW_BORDER_MEDIUM_DASHED);
  format_set_border_color(dashed, 0xFF0000);
  lxw_format* rotated = workbook_add_format(book);
  format_set_rotation(rotated, 45);
  format_set_align(rotated, LXW_ALIGN_CENTER);
  lxw_format* bold = workbook_add_format(book);
  format_set_bold(bold);
  lxw_format* blue = workbook_add_format(book);
  format_set_italic(blue);
  format_set_font_color(blue, 0x0070C0);
  lxw_format* centred = workbook_add_format(book);
  format_set_align(centred, LXW_ALIGN_CENTER);
  // Horizontal and vertical alignment are kept apart, so this call adds to the one before it.
  format_set_align(centred, LXW_ALIGN_VERTICAL_CENTER);
  format_set_bg_color(centred, 0xFFF2CC);

  // Rules: a frozen header row over 600 numbered rows; A under a between rule, B with data bars, C with
  // arrows, D under a top-10 rule the preview does not draw.
  worksheet_freeze_panes(rules, 1, 0);
  worksheet_set_row(rules, 0, 24, nullptr);
  worksheet_set_column(rules, 0, 0, 12, nullptr);
  worksheet_set_column(rules, 6, 6, 24, nullptr);
  // F1 has no heading of its own, since the merge of E1:F1 below covers it.
  const char* heads[] = {"Value", "Bar", "Arrow", "Top", "合并标题", nullptr, "Text"};
  for (int c = 0; c < 7; ++c)
    if (heads[c] != nullptr) worksheet_write_string(rules, 0, static_cast<lxw_col_t>(c), heads[c], header);
  check(worksheet_merge_range(rules, 0, 4, 0, 5, "合并标题", header), "merge");
  for (int r = 1; r <= 600; ++r) {
    const auto row = static_cast<lxw_row_t>(r);
    // The values run from 0 to 49 over and over, so the between rule matches in every stretch of
    // 50 rows, far down the sheet too: 11 values in each of 12 rounds, 132 cells.
    worksheet_write_number(rules, row, 0, r % 50, nullptr);
    // B, C and D are filled only in rows 2 to 11, the same range their rules cover: 10 to 100, 1
    // to 10, and 99 down to 90.
    if (r <= 10) {
      worksheet_write_number(rules, row, 1, r * 10, nullptr);
      worksheet_write_number(rules, row, 2, r, nullptr);
      worksheet_write_number(rules, row, 3, 100 - r, nullptr);
    }
  }
  // The braces zero the struct, so that options not set here read as unset. The same holds for the
  // other option structs below.
  lxw_conditional_format between{};
  between.type = LXW_CONDITIONAL_TYPE_CELL;
  between.criteria = LXW_CONDITIONAL_CRITERIA_BETWEEN;
  // Both ends belong to the range: 10 and 20 turn green, 9 and 21 do not.
  between.min_value = 10;
  between.max_value = 20;
  between.format = green;
  check(worksheet_conditional_format_range(rules, 1, 0, 600, 0, &between), "between rule");
  lxw_conditional_format bar{};
  bar.type = LXW_CONDITIONAL_DATA_BAR;
  bar.bar_color = 0x638EC6;
  check(worksheet_conditional_format_range(rules, 1, 1, 10, 1, &bar), "data bar");
  lxw_conditional_format arrows{};
  arrows.type = LXW_CONDITIONAL_TYPE_ICON_SETS;
  arrows.icon_style = LXW_CONDITIONAL_ICONS_3_ARROWS_COLORED;
  check(worksheet_conditional_format_range(rules, 1, 2, 10, 2, &arrows), "icon set");
  lxw_conditional_format top{};
  top.type = LXW_CONDITIONAL_TYPE_TOP;
  // Picks the three largest values of D2:D11, which are 99, 98 and 97 in rows 2 to 4.
  top.value = 3;
  top.format = bold;
  check(worksheet_conditional_format_range(rules, 1, 3, 10, 3, &top), "top rule");
  // A rule the preview does not draw, which its notice names.
  lxw_conditional_format yesterday{};
  yesterday.type = LXW_CONDITIONAL_TYPE_TIME_PERIOD;
  yesterday.criteria = LXW_CONDITIONAL_CRITERIA_TIME_PERIOD_YESTERDAY;
  yesterday.format = bold;
  // Covers the same cells as the top rule; a second rule on a range is added to the first, not put
  // in its place.
  check(worksheet_conditional_format_range(rules, 1, 3, 10, 3, &yesterday), "time period rule");
  // The tags are plain characters of the cell's text. A page that inserted the text as HTML would
  // lose them from view.
  worksheet_write_string(rules, 1, 6, "<b>not bold</b><script>alert(1)</script>", nullptr);
  lxw_rich_string_tuple plain = {nullptr, const_cast<char*>("plain ")};
  lxw_rich_string_tuple strong = {bold, const_cast<char*>("bold ")};
  lxw_rich_string_tuple tinted = {blue, const_cast<char*>("blue")};
  // The null pointer ends the list. The library wants at least two pieces; together these read
  // "plain bold blue" in G3.
  lxw_rich_string_tuple* rich[] = {&plain, &strong, &tinted, nullptr};
  check(worksheet_write_rich_string(rules, 2, 6, rich, nullptr), "rich string");
  worksheet_write_number(rules, 3, 6, 1234.5, money);
  worksheet_write_number(rules, 4, 6, 0.125, percent);
  // A date is stored as a count of days, so only the cell's format tells it from a plain number.
  worksheet_write_number(rules, 5, 6, 45658, date);
  worksheet_write_number(rules, 6, 6, 0.1, dashed);
  worksheet_write_string(rules, 7, 6, "斜排", rotated);
  worksheet_write_boolean(rules, 8, 6, 1, nullptr);
  // Small enough that a cell without a number format shows it in scientific notation, as 1E-07.
  worksheet_write_number(rules, 9, 6, 0.0000001, nullptr);
  // H2:H560, 559 rows in one cell. Scrolled down, most of the merge is in view while its first
  // cell, which holds the text, is not.
  check(worksheet_merge_range(rules, 1, 7, 559, 7, "纵向合并", centred), "tall merge");
  lxw_comment_options note{};
  note.author = const_cast<char*>("Alice");
  // The note hangs on B1, the heading of the data bar column.
  check(worksheet_write_comment_opt(rules, 0, 1, "数据条按值长短", &note), "comment");
  lxw_image_options picture{};
  // Scales the 4-pixel square to 32 by 32 pixels on the sheet.
  picture.x_scale = 8;
  picture.y_scale = 8;
  picture.description = const_cast<char*>("红色方块");
  const std::vector<unsigned char> png = solid_png(4, 220, 40, 40);
  check(worksheet_insert_image_buffer_opt(rules, 2, 8, png.data(), png.size(), &picture), "image");

  // 汇总: a merged block, a row format and a frozen column.
  worksheet_freeze_panes(summary, 0, 1);
  // The format belongs to the row. A4 and B4 are written below without one of their own, so they
  // take this one.
  worksheet_set_row(summary, 3, 30, centred);
  check(worksheet_merge_range(summary, 1, 1, 2, 3, "季度合计", centred), "merge");
  worksheet_write_string(summary, 0, 0, "地区", header);
  worksheet_write_string(summary, 3, 0, "华东", nullptr);
  worksheet_write_number(summary, 3, 1, 42, nullptr);

  // Wide: 600 columns over two rows, beyond what the preview shows, with the first row and column frozen.
  worksheet_freeze_panes(wide, 1, 1);
  for (int c = 0; c < 600; ++c) {
    // Each column holds its own position counted from 1, and the row below holds the negative, so
    // a shifted column shows in its numbers.
    worksheet_write_number(wide, 0, static_cast<lxw_col_t>(c), c + 1, nullptr);
    worksheet_write_number(wide, 1, static_cast<lxw_col_t>(c), -(c + 1), nullptr);
  }

  worksheet_write_string(hidden, 0, 0, "hidden text", nullptr);
  worksheet_hide(hidden);
  // The workbook opens on this sheet; the active sheet has to be a visible one.
  worksheet_activate(rules);
  // The file is written only here, so a bad path or a full disk shows up in this check. The call
  // also frees the workbook, and `book` must not be used after it.
  check(workbook_close(book), "write the workbook");
}

// The same package with the first sheet's part cut to half its length.
void write_cut_copy(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Copies the zip entry by entry through libarchive. The source must already be closed by
  // write_book(), or there is no complete zip to read.
  archive* in = archive_read_new();
  archive_read_support_format_zip(in);
  if (archive_read_open_filename(in, from.c_str(), 65536) != ARCHIVE_OK)
    throw std::runtime_error(archive_error_string(in));
  archive* out = archive_write_new();
  archive_write_set_format_zip(out);
  if (archive_write_open_filename(out, to.c_str()) != ARCHIVE_OK)
    throw std::runtime_error(archive_error_string(out));
  archive_entry* entry = nullptr;
  while (archive_read_next_header(in, &entry) == ARCHIVE_OK) {
    // The entry is gathered whole before anything is written, because its header carries the final
    // size and goes out ahead of the data.
    std::vector<char> data;
    char buffer[65536];
    la_ssize_t n = 0;
    while ((n = archive_read_data(in, buffer, sizeof buffer)) > 0)
      data.insert(data.end(), buffer, buffer + n);
    if (n < 0) throw std::runtime_error(archive_error_string(in));
    const std::string name = archive_entry_pathname(entry);
    // Cut before the size is set below, so the new zip's sizes and checksums fit the shortened
    // data. Unpacking then succeeds, and only the XML, which stops midway without its closing
    // tags, is broken.
    if (name == "xl/worksheets/sheet1.xml") data.resize(data.size() / 2);
    archive_entry* copy = archive_entry_new();
    archive_entry_set_pathname(copy, name.c_str());
    archive_entry_set_filetype(copy, AE_IFREG);
    archive_entry_set_perm(copy, 0644);
    archive_entry_set_size(copy, static_cast<la_int64_t>(data.size()));
    // A fixed time, so the entries of the copy do not carry the time of the run.
    archive_entry_set_mtime(copy, 1735689600, 0);
    if (archive_write_header(out, copy) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(out));
    if (archive_write_data(out, data.data(), data.size()) < 0)
      throw std::runtime_error(archive_error_string(out));
    archive_entry_free(copy);
  }
  // Closing writes the zip's central directory, without which the file is not a complete archive.
  archive_write_close(out);
  archive_write_free(out);
  archive_read_free(in);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT_DIR\n", argv[0]);
    // A wrong call exits with 2, a failure while writing with 1, so a calling script can tell them
    // apart.
    return 2;
  }
  try {
    const std::filesystem::path dir = argv[1];
    // Creates missing parents too and accepts a directory that is already there, so the tool can
    // run again on the same OUT_DIR.
    std::filesystem::create_directories(dir);
    write_book(dir / "book.xlsx");
    // Reads the file that the line above has just finished, so the order matters.
    write_cut_copy(dir / "book.xlsx", dir / "book-cut.xlsx");
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  return 0;
}
