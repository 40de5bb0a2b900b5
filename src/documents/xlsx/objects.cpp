/*
 * Collects the pictures and cell comments of one worksheet by following package relationships from
 * the sheet to its drawing, from the drawing to its images, and from the sheet to its comments
 * parts. read_sheet_objects drives this: the drawing is first reduced to anchors, and the anchors
 * are then turned into images embedded as data URLs. Problems are added as (category, message)
 * warnings to the one SheetObjects result, and what was gathered before them stays. The image
 * budget belongs to the caller and shrinks with each accepted picture, so calls given the same
 * budget share its limits.
 */
#include "documents/xlsx/objects.h"

#include <charconv>
#include <cmath>
#include <variant>

#include "common/base64.h"
#include "common/digits.h"
#include "documents/xlsx/cell_style.h"
#include "documents/xlsx/package.h"
#include "documents/xml_pull.h"
#include "plugin/skill/zip_reader.h"

namespace tarvo::documents::xlsx {

namespace {

// Drawing parts measure in EMU, 914400 to the inch; at 96 pixels to the inch that is 9525 per
// pixel, so an extent of 952500 is 100 pixels.
constexpr float kEmuPerPixel = 9525.0f;

using Warnings = std::vector<std::pair<std::string, std::string>>;

bool is_start(const XmlEvent& e) { return e.kind == XmlEventKind::start_tag; }
bool is_end(const XmlEvent& e) { return e.kind == XmlEventKind::end_tag; }

// One corner of an anchor. Row and column are kept as the part writes them, while the offsets are
// already in pixels. A field the part leaves out stays 0.
struct AnchorPosition {
  std::uint32_t row = 0, column = 0;
  float row_offset = 0, column_offset = 0;
};

// What one anchor element says about its picture. `picture` is a relationship id, still to be
// looked up in the drawing's relationships. `to` has meaning only when `two_cell` is set, and
// width and height are filled only when it is not.
struct DrawingAnchor {
  std::optional<std::string> picture;
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<float> width, height;
  AnchorPosition from, to;
  bool two_cell = false;
};

// The anchors of a drawing part that hold a picture, or the "drawing-anchor" message.
std::variant<std::vector<DrawingAnchor>, std::string> read_anchors(std::string_view xml) {
  std::vector<DrawingAnchor> kept;
  std::optional<DrawingAnchor> open;
  // Points into `open`, so it has to be cleared whenever `open` is replaced or reset; otherwise
  // the next number would be written to an anchor that is gone.
  AnchorPosition* position = nullptr;
  std::string_view field;
  // Elements open inside the anchor: its own children sit at depth 0. A picture's `a:ext` in its shape
  // properties is deeper and describes the source image, not the size its author gave the anchor.
  std::size_t depth = 0;
  XmlPullReader reader(xml);
  for (;;) {
    auto e = reader.next();
    // An XML error gives up the whole drawing, including the anchors already kept.
    if (!e) return "Cannot parse drawing anchors: " + e.error().message();
    if (e->kind == XmlEventKind::end_of_document) return kept;
    const std::string_view name = e->local_name();
    // The depth of a tag inside the open anchor, counted before the tag itself opens or closes a level.
    const std::size_t tag_depth = depth;
    if (open && is_start(*e)) ++depth;
    if (open && is_end(*e) && depth > 0) --depth;
    if (is_start(*e) && (name == "twoCellAnchor" || name == "oneCellAnchor")) {
      open = DrawingAnchor{};
      open->two_cell = name == "twoCellAnchor";
      position = nullptr;
      field = {};
      // The anchor's own start tag must not count as a level, so counting begins after it.
      depth = 0;
    } else if (is_end(*e) && (name == "twoCellAnchor" || name == "oneCellAnchor")) {
      // Anchors without an embedded picture are dropped here, which is why read_images can
      // dereference `picture` without a check.
      if (open && open->picture) kept.push_back(std::move(*open));
      open.reset();
      position = nullptr;
      field = {};
    } else if (!open) {
      // Content outside an anchor is ignored; every branch below relies on `open` being set.
      continue;
    } else if (is_start(*e) && (name == "from" || name == "to")) {
      position = name == "from" ? &open->from : &open->to;
    } else if (is_end(*e) && (name == "from" || name == "to")) {
      position = nullptr;
      field = {};
    } else if (is_start(*e) && position &&
               (name == "row" || name == "col" || name == "rowOff" || name == "colOff")) {
      // Literals are stored instead of `name`, so the view does not depend on the current event,
      // which is replaced before the text arrives.
      field = name == "row" ? "row" : name == "col" ? "col" : name == "rowOff" ? "rowOff" : "colOff";
    } else if (is_end(*e) && (name == "row" || name == "col" || name == "rowOff" || name == "colOff")) {
      // Without this, the whitespace after a closing tag would be taken as another value for the
      // field and overwrite the one just read.
      field = {};
    } else if (e->kind == XmlEventKind::text) {
      if (!position || field.empty()) continue;
      auto text = e->decoded_text();
      if (!text) return "Cannot decode drawing anchor: " + text.error().message();
      // A value that does not parse counts as 0 and does not fail the drawing. Offsets are
      // converted on the way in: 19050 becomes 2 pixels.
      if (field == "row")
        position->row = parse_unsigned<std::uint32_t>(*text).value_or(0);
      else if (field == "col")
        position->column = parse_unsigned<std::uint32_t>(*text).value_or(0);
      else if (field == "rowOff")
        position->row_offset = parse_xlsx_number<float>(*text).value_or(0) / kEmuPerPixel;
      else
        position->column_offset = parse_xlsx_number<float>(*text).value_or(0) / kEmuPerPixel;
    } else if (e->is_tag()) {
      // For a one-cell anchor the size is a direct child. After `from` has closed, depth is back
      // at 0 and `ext` matches; an `ext` inside pic, spPr and xfrm is met at depth 3 and is passed
      // over.
      if (name == "ext" && !open->two_cell && tag_depth == 0) {
        const auto cx = e->attribute("cx");
        const auto cy = e->attribute("cy");
        const auto w = cx ? parse_xlsx_number<float>(*cx) : std::nullopt;
        const auto h = cy ? parse_xlsx_number<float>(*cy) : std::nullopt;
        open->width = w ? std::optional<float>(*w / kEmuPerPixel) : std::nullopt;
        open->height = h ? std::optional<float>(*h / kEmuPerPixel) : std::nullopt;
      } else if (name == "blip") {
        // A blip without an embed id clears the field, so a picture that is only linked does not
        // keep its anchor alive.
        open->picture = e->attribute("r:embed");
      } else if (name == "cNvPr") {
        auto id = e->attribute("id");
        // The id is preferred and the name is the fallback; whichever is found becomes the id of
        // the preview image. An empty description counts as none.
        open->name = id ? std::move(id) : e->attribute("name");
        auto descr = e->attribute("descr");
        open->description = descr && !descr->empty() ? std::move(descr) : std::nullopt;
      }
    }
  }
}

// Decides by the leading bytes alone, whatever the entry's name or extension says. Null means the
// picture is not embedded. For WebP the four bytes between "RIFF" and "WEBP" hold a length, hence
// the comparison at offset 8.
const char* media_type(std::string_view b) {
  if (b.size() >= 8 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return "image/png";
  if (b.size() >= 3 && b.substr(0, 3) == "\xFF\xD8\xFF") return "image/jpeg";
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return "image/gif";
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return "image/webp";
  if (b.starts_with("BM")) return "image/bmp";
  return nullptr;
}

// The images of a drawing's kept anchors, in order, within the budget.
void read_images(plugin::skill::ZipReader& archive, const std::string& drawing_entry,
                 const std::vector<DrawingAnchor>& anchors, const Relationships& rels, ImageBudget& budget,
                 SheetObjects& out) {
  for (std::size_t index = 0; index < anchors.size(); ++index) {
    const DrawingAnchor& a = anchors[index];
    // Tested before each anchor, so using up the count exactly gives no warning unless another
    // anchor follows. With a budget spent on earlier sheets, the first anchor already ends the
    // work.
    if (budget.remaining_count == 0) {
      out.warnings.emplace_back("drawing-image-limit", "Only the first " + std::to_string(kImageCountLimit) +
                                                           " spreadsheet images are shown");
      return;
    }
    const auto rel = rels.find(*a.picture);
    if (rel == rels.end()) {
      out.warnings.emplace_back("drawing-image-relationship",
                                "Missing image relationship '" + *a.picture + "'");
      continue;
    }
    // Relationships of other kinds are passed over without a warning.
    if (!rel->second.type.ends_with("/image")) continue;
    const std::string entry = resolve_relationship_target(drawing_entry, rel->second.target);
    const auto unreadable = [&](const std::string& cause) {
      out.warnings.emplace_back("drawing-image", "Cannot read XLSX image '" + entry + "': " + cause);
    };
    // The lookup can fail in two ways, by an archive error or by finding nothing, and each gives
    // its own cause.
    auto found = archive.find(entry);
    if (!found || !*found) {
      unreadable(found ? "no such entry" : found.error().full_text());
      continue;
    }
    // The size declared in the archive is checked first, so an oversized picture is turned down
    // before it is unpacked.
    if ((*found)->uncompressed_size > kImageSizeLimit) {
      out.warnings.emplace_back("drawing-image", "XLSX image '" + entry + "' exceeds the 5 MB preview limit");
      continue;
    }
    auto bytes = read_package_entry(archive, entry);
    if (!bytes) {
      // The entry reader names the entry; the image warning gives its cause alone.
      const std::string& text = bytes.error().message();
      const std::string prefix = "Cannot read XLSX entry '" + entry + "': ";
      unreadable(text.starts_with(prefix) ? text.substr(prefix.size()) : text);
      continue;
    }
    const char* type = media_type(*bytes);
    if (!type) {
      out.warnings.emplace_back("drawing-image-format",
                                "Unsupported or unsafe spreadsheet image format: '" + entry + "'");
      continue;
    }
    // Unlike the limit for a single picture, this one ends the drawing: smaller pictures further
    // on are not tried. Testing before the subtraction keeps the remainder from going below zero,
    // and only accepted pictures are charged.
    if (budget.remaining_bytes < bytes->size()) {
      out.warnings.emplace_back("drawing-image-limit", "Spreadsheet images exceed the 16 MB preview limit");
      return;
    }
    budget.remaining_bytes -= bytes->size();
    budget.remaining_count -= 1;
    PreviewImage image;
    // The fallback id includes the anchor's index, so one picture placed twice gets two ids, such
    // as "xl/drawings/drawing1.xml:rId2:0" and the same text ending in 1.
    image.id = a.name ? *a.name : drawing_entry + ":" + *a.picture + ":" + std::to_string(index);
    image.data_url = std::string("data:") + type + ";base64," + base64_encode(*bytes);
    image.from_row = a.from.row;
    image.from_column = a.from.column;
    image.from_row_offset = a.from.row_offset;
    image.from_column_offset = a.from.column_offset;
    // Left unset for one-cell anchors, whose `to` holds only default zeros that would pass for a
    // real position.
    if (a.two_cell) {
      image.to_row = a.to.row;
      image.to_column = a.to.column;
      image.to_row_offset = a.to.row_offset;
      image.to_column_offset = a.to.column_offset;
    }
    image.width = a.width;
    image.height = a.height;
    image.alt_text = a.description;
    out.images.push_back(std::move(image));
  }
}

// One comments part into `out`; its warnings (a failure discards the part's comments).
void read_comments_part(std::string_view xml, SheetObjects& out) {
  struct OpenComment {
    std::optional<std::string> ref;
    std::optional<std::uint32_t> author_id;
    std::string text;
  };
  // Comments refer to authors by position in this list, so names are added in document order and
  // empty ones keep their place.
  std::vector<std::string> authors;
  // Doubles as a state: it has a value only while the reader is inside an author element.
  std::optional<std::string> author;
  std::optional<OpenComment> comment;
  bool collecting = false, cut = false;
  std::size_t kept_bytes = 0;
  // Kept apart from `out` until the part has been read to its end, so that an error on the way
  // leaves nothing half done.
  std::map<std::string, CellComment> comments;
  const auto discard = [&](std::string message) {
    out.warnings.emplace_back("cell-comment", std::move(message));
  };
  XmlPullReader reader(xml);
  for (;;) {
    auto e = reader.next();
    if (!e) return discard("Cannot parse spreadsheet comments: " + e.error().message());
    if (e->kind == XmlEventKind::end_of_document) break;
    const std::string_view name = e->local_name();
    if (e->kind == XmlEventKind::text) {
      if (!author && !collecting) continue;
      auto text = e->decoded_text();
      if (!text)
        return discard(
            std::string(author ? "Cannot decode comment author: " : "Cannot decode cell comment: ") +
            text.error().message());
      // Text is appended because one comment may consist of several runs: "Hel" and "lo" give
      // "Hello". `collecting` is true only while a comment is open, which makes the dereference
      // below valid.
      if (author)
        *author += *text;
      else
        comment->text += *text;
    } else if (name == "author") {
      if (is_start(*e))
        author = std::string();
      else if (is_end(*e) && author)
        authors.push_back(std::move(*author)), author.reset();
    } else if (name == "comment" && is_start(*e)) {
      const auto id = e->attribute("authorId");
      comment = OpenComment{e->attribute("ref"), id ? parse_unsigned<std::uint32_t>(*id) : std::nullopt, {}};
      // Guards against a text element left open by the comment before.
      collecting = false;
    } else if (name == "t" && comment && comment->ref) {
      if (is_start(*e))
        collecting = true;
      else if (is_end(*e))
        collecting = false;
    } else if (name == "comment" && is_end(*e) && comment) {
      collecting = false;
      if (comment->ref) {
        // Once either limit is reached, later comments are dropped whole and only the flag records
        // it. Both limits apply to each part separately, as the counters are local.
        if (comments.size() >= kCommentCountLimit || kept_bytes >= kCommentBytesLimit) {
          cut = true;
        } else {
          // The tighter of two limits applies: with 10 bytes left for the part, a 30-byte comment
          // keeps at most 10, even if a single comment could be longer.
          const std::string_view kept =
              cut_utf8(comment->text, std::min(kCommentBytesLimit - kept_bytes, kCommentTextLimit));
          if (kept.size() < comment->text.size()) cut = true;
          // An author id that is missing, beyond the list or pointing at an empty name leaves the
          // comment without an author.
          std::optional<std::string> who;
          if (comment->author_id && *comment->author_id < authors.size() &&
              !authors[*comment->author_id].empty())
            who = authors[*comment->author_id];
          kept_bytes += kept.size();
          comments[*comment->ref] = CellComment{std::move(who), std::string(kept)};
        }
      }
      comment.reset();
    }
  }
  // A cell that already has a comment from an earlier part gets the later one.
  for (auto& [ref, c] : comments) out.comments[ref] = std::move(c);
  if (cut)
    out.warnings.emplace_back("cell-comment-limit",
                              "Some spreadsheet comments were truncated for preview safety");
}

}  // namespace

// The result is a view into `text` and lives no longer than it. The bytes 61 C3 A9 ("aé") cut at 2
// give "a": the byte at 2 is a continuation, so the end moves back to 1, where the character
// starts.
std::string_view cut_utf8(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  // Back off continuation bytes to the start of the character that straddles the limit.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

SheetObjects read_sheet_objects(plugin::skill::ZipReader& archive, std::string_view sheet_entry,
                                std::string_view sheet_xml, ImageBudget& budget) {
  SheetObjects out;
  auto rels_xml = read_package_entry(archive, relationships_part_name(sheet_entry));
  // A sheet need not have a relationships part, so its absence is no cause for a warning.
  if (!rels_xml) return out;
  auto rels = read_relationships(*rels_xml);
  if (!rels) {
    // Drawing and comments are both found through these relationships, so without them neither can
    // be read.
    out.warnings.emplace_back("worksheet-object-relationship", rels.error().message());
    return out;
  }
  // The first drawing reference of the worksheet; a read error ends the search silently.
  std::optional<std::string> drawing_id;
  {
    XmlPullReader reader(sheet_xml);
    for (;;) {
      auto e = reader.next();
      if (!e || e->kind == XmlEventKind::end_of_document) break;
      if (e->is_tag() && e->local_name() == "drawing") {
        drawing_id = e->attribute("r:id");
        break;
      }
    }
  }
  // The end iterator stands both for a sheet without a drawing and for an id that is not listed.
  const auto rel = drawing_id ? rels->find(*drawing_id) : rels->end();
  if (rel != rels->end() && rel->second.type.ends_with("/drawing")) {
    // Targets are relative to the part that names them: "../drawings/drawing1.xml" in
    // "xl/worksheets/sheet1.xml" leads to "xl/drawings/drawing1.xml".
    const std::string drawing_entry = resolve_relationship_target(sheet_entry, rel->second.target);
    auto drawing = read_package_entry(archive, drawing_entry);
    if (!drawing) {
      // Each step of this chain needs the one before, and the first failure adds one warning and
      // skips the pictures. The comments below are read all the same.
      out.warnings.emplace_back("drawing", drawing.error().message());
    } else if (auto drawing_rels_xml = read_package_entry(archive, relationships_part_name(drawing_entry));
               !drawing_rels_xml) {
      out.warnings.emplace_back("drawing-relationship", drawing_rels_xml.error().message());
    } else if (auto drawing_rels = read_relationships(*drawing_rels_xml); !drawing_rels) {
      out.warnings.emplace_back("drawing-relationship", drawing_rels.error().message());
    } else {
      auto anchors = read_anchors(*drawing);
      if (auto* message = std::get_if<std::string>(&anchors)) {
        out.warnings.emplace_back("drawing-anchor", *message);
      } else {
        read_images(archive, drawing_entry, std::get<std::vector<DrawingAnchor>>(anchors), *drawing_rels,
                    budget, out);
      }
    }
  }
  // Comments parts in the document order of the worksheet's relationships part, for reproducible results.
  std::vector<std::string> comment_targets;
  // A flag and not a count, so several threaded parts give a single warning.
  bool threaded = false;
  {
    XmlPullReader reader(*rels_xml);
    for (;;) {
      auto e = reader.next();
      if (!e || e->kind == XmlEventKind::end_of_document) break;
      if (!e->is_tag() || e->local_name() != "Relationship") continue;
      const auto id = e->attribute("Id");
      if (!id) continue;
      // The relationships map is keyed by id and has lost the order of the part; this second walk
      // supplies the order, and the map the type and target.
      const auto r = rels->find(*id);
      if (r == rels->end()) continue;
      if (r->second.type.ends_with("/comments")) comment_targets.push_back(r->second.target);
      if (r->second.type.ends_with("/threadedComment")) threaded = true;
    }
  }
  for (const auto& target : comment_targets) {
    auto part = read_package_entry(archive, resolve_relationship_target(sheet_entry, target));
    if (!part) {
      out.warnings.emplace_back("cell-comment", part.error().message());
      // One unreadable part does not keep the others from being read.
      continue;
    }
    read_comments_part(*part, out);
  }
  if (threaded)
    out.warnings.emplace_back("threaded-comment",
                              "Threaded comments are not supported by the spreadsheet preview");
  return out;
}

}  // namespace tarvo::documents::xlsx
