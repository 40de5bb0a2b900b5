#include "documents/xlsx/package.h"

#include <span>
#include <vector>

#include "documents/xml_pull.h"
#include "plugin/skill/zip_reader.h"

namespace tarvo::documents::xlsx {

namespace {

Error cannot_read(std::string_view name, const Error& cause) {
  return Error("Cannot read XLSX entry '" + std::string(name) + "': " + cause.full_text());
}

Error too_large(std::string_view name) {
  return Error("XLSX entry '" + std::string(name) + "' is too large");
}

// The recorded inflated size of the entry, which the archive then stands at.
Result<std::uint64_t> find_entry(plugin::skill::ZipReader& archive, std::string_view name) {
  auto entry = archive.find(name);
  if (!entry) return fail(cannot_read(name, entry.error()));
  if (!*entry) return fail(cannot_read(name, Error("no such entry")));
  return (*entry)->uncompressed_size;
}

// Whether the entry's data, read to its end, matched its recorded size and checksum.
Status check_data_end(plugin::skill::ZipReader& archive, std::string_view name) {
  switch (archive.end()) {
    case plugin::skill::ZipDataEnd::complete:
      break;
    case plugin::skill::ZipDataEnd::size_mismatch:
      return fail(cannot_read(name, Error("data size differs from the recorded size")));
    case plugin::skill::ZipDataEnd::checksum_mismatch:
      return fail(cannot_read(name, Error("checksum mismatch")));
  }
  return {};
}

// The whole data of the entry find_entry found, `size` its recorded size.
Result<std::string> read_found_entry(plugin::skill::ZipReader& archive, std::string_view name,
                                     std::uint64_t size) {
  if (auto opened = archive.open_data(); !opened) return fail(cannot_read(name, opened.error()));
  // Counted as it is inflated: the recorded size bounds the buffer, and data that goes on past it fails.
  std::string content(static_cast<std::size_t>(size), '\0');
  std::size_t done = 0;
  for (;;) {
    char probe[1];
    std::span<char> into = done < content.size()
                               ? std::span<char>(content.data() + done, content.size() - done)
                               : std::span<char>(probe, 1);
    auto got = archive.read(into);
    if (!got) return fail(cannot_read(name, got.error()));
    if (*got == 0) break;
    done += *got;
  }
  if (auto ended = check_data_end(archive, name); !ended) return fail(ended.error());
  content.resize(done);
  return content;
}

}  // namespace

Result<std::string> read_package_entry(plugin::skill::ZipReader& archive, std::string_view name) {
  auto size = find_entry(archive, name);
  if (!size) return fail(size.error());
  if (*size > kPackageEntryLimit) return fail(too_large(name));
  return read_found_entry(archive, name, *size);
}

namespace {

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.' || c == ':' || static_cast<unsigned char>(c) >= 0x80;
}

// The end of the tag that starts at `open` (one past its ">"), quotes respected; npos when the text stops
// first.
std::size_t tag_end(std::string_view text, std::size_t open) {
  char quote = 0;
  for (std::size_t i = open + 1; i < text.size(); ++i) {
    const char c = text[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// The row number of a row start tag: its `r`, else the one after the last row.
std::uint64_t row_number(std::string_view tag, std::size_t name_end, std::uint64_t last_row) {
  const std::string_view attributes = tag.substr(name_end, tag.size() - name_end - 1);
  std::size_t pos = 0;
  XmlAttribute a;
  while (next_xml_attribute(attributes, pos, a)) {
    if (a.name != "r") continue;
    std::uint64_t n = 0;
    for (const char c : a.raw_value) {
      if (c < '0' || c > '9' || n > 100000000) return last_row + 1;
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
  }
  return last_row + 1;
}

// The local name of an end tag ("</x:sheetData>" gives "sheetData"), empty for any other tag.
std::string_view closing_local_name(std::string_view tag) {
  if (tag.size() < 3 || tag[1] != '/') return {};
  std::size_t name_end = 2;
  while (name_end < tag.size() && is_name_char(tag[name_end])) ++name_end;
  const std::string_view qualified = tag.substr(2, name_end - 2);
  return qualified.substr(qualified.rfind(':') + 1);
}

// Where "</sheetData>" (with any prefix) starts in `text`, or npos.
std::size_t sheet_data_close(std::string_view text) {
  static constexpr std::string_view kName = "sheetData>";
  for (std::size_t at = text.find(kName); at != std::string_view::npos; at = text.find(kName, at + 1)) {
    std::size_t start = at;
    while (start > 0 && is_name_char(text[start - 1]) && text[start - 1] != ':') --start;
    if (start < at) continue;  // a longer name ending in "sheetData"
    if (start > 0 && text[start - 1] == ':') {
      --start;
      while (start > 0 && is_name_char(text[start - 1])) --start;
    }
    if (start >= 2 && text[start - 2] == '<' && text[start - 1] == '/') return start - 2;
  }
  return std::string_view::npos;
}

}  // namespace

Result<WorksheetText> read_worksheet_entry(plugin::skill::ZipReader& archive, std::string_view name,
                                           std::uint32_t keep_rows) {
  auto size = find_entry(archive, name);
  if (!size) return fail(size.error());
  if (*size <= kPackageEntryLimit) {
    auto whole = read_found_entry(archive, name, *size);
    if (!whole) return fail(whole.error());
    return WorksheetText{std::move(*whole), false};
  }
  if (auto opened = archive.open_data(); !opened) return fail(cannot_read(name, opened.error()));
  enum class Phase { rows, skip, tail } phase = Phase::rows;
  WorksheetText out;
  std::string window;    // skip: the bytes not yet searched for the end of the sheet data
  std::size_t scan = 0;  // rows, tail: where the next tag may start in out.xml
  std::uint64_t last_row = 0;
  // tail: where the merged ranges being dropped start in out.xml. Nothing here reads them (the front end
  // takes them from the workbook itself), and a million of them would not fit the bound. npos: none (an
  // optional here draws a false may-be-uninitialized warning from the optimiser).
  constexpr std::size_t kNone = std::string::npos;
  std::size_t dropping = kNone;
  std::vector<char> chunk(1 << 16);
  for (;;) {
    auto got = archive.read(std::span<char>(chunk.data(), chunk.size()));
    if (!got) return fail(cannot_read(name, got.error()));
    if (*got == 0) break;
    const std::string_view data(chunk.data(), *got);
    if (phase == Phase::skip) {
      window.append(data);
    } else {
      out.xml.append(data);
    }
    while (phase == Phase::rows) {
      const std::size_t open = out.xml.find('<', scan);
      if (open == std::string::npos) {
        scan = out.xml.size();
        break;
      }
      const std::size_t end = tag_end(out.xml, open);
      if (end == std::string::npos) {
        scan = open;  // the tag goes on in the next chunk
        break;
      }
      scan = end;
      const std::string_view tag = std::string_view(out.xml).substr(open, end - open);
      std::size_t name_end = 1;
      while (name_end < tag.size() && is_name_char(tag[name_end])) ++name_end;
      std::string_view qualified = tag.substr(1, name_end - 1);
      const std::string_view local = qualified.substr(qualified.rfind(':') + 1);
      if (closing_local_name(tag) == "sheetData") {
        // Every row was within the ones kept: what follows is the tail.
        scan = open;
        phase = Phase::tail;
        break;
      }
      if (local != "row") continue;
      last_row = row_number(tag, name_end, last_row);
      // Rows whose text would not fit the bound are cut off like those past `keep_rows`, so that the rows
      // before them keep their styles (a row starting within a MiB of the bound still fits, unless it is
      // longer than that).
      if (last_row <= keep_rows && open <= kPackageEntryLimit - (1u << 20)) continue;
      window = out.xml.substr(open);
      out.xml.resize(open);
      out.rows_cut = true;
      phase = Phase::skip;
    }
    if (phase == Phase::skip) {
      const std::size_t close = sheet_data_close(window);
      if (close != std::string::npos) {
        scan = out.xml.size();
        out.xml.append(window, close);
        window.clear();
        window.shrink_to_fit();
        phase = Phase::tail;
      } else if (window.size() > 256) {
        window.erase(0, window.size() - 256);  // enough for a prefixed closing tag across two chunks
      }
    }
    while (phase == Phase::tail) {
      const std::size_t open = out.xml.find('<', scan);
      if (open == std::string::npos) {
        scan = out.xml.size();
        break;
      }
      const std::size_t end = tag_end(out.xml, open);
      if (end == std::string::npos) {
        scan = open;
        break;
      }
      scan = end;
      const std::string_view tag = std::string_view(out.xml).substr(open, end - open);
      if (closing_local_name(tag) == "mergeCells" && dropping != kNone) {
        out.xml.erase(dropping, end - dropping);
        scan = dropping;
        dropping = kNone;
        continue;
      }
      std::size_t name_end = 1;
      while (name_end < tag.size() && is_name_char(tag[name_end])) ++name_end;
      const std::string_view qualified = tag.substr(1, name_end - 1);
      if (qualified.substr(qualified.rfind(':') + 1) != "mergeCells" || dropping != kNone) continue;
      if (tag.ends_with("/>")) {
        out.xml.erase(open, end - open);
        scan = open;
      } else {
        dropping = open;
      }
    }
    if (dropping != kNone && scan > dropping) {
      out.xml.erase(dropping, scan - dropping);
      scan = dropping;
    }
    if (out.xml.size() > kPackageEntryLimit) return fail(too_large(name));
  }
  if (auto ended = check_data_end(archive, name); !ended) return fail(ended.error());
  return out;
}

std::string relationships_part_name(std::string_view part) {
  const std::size_t slash = part.rfind('/');
  if (slash == std::string_view::npos) return "_rels/" + std::string(part) + ".rels";
  return std::string(part.substr(0, slash)) + "/_rels/" + std::string(part.substr(slash + 1)) + ".rels";
}

Result<Relationships> read_relationships(std::string_view xml) {
  Relationships map;
  XmlPullReader reader(xml);
  for (;;) {
    auto e = reader.next();
    if (!e) return fail("Cannot parse package relationships: " + e.error().message());
    if (e->kind == XmlEventKind::end_of_document) return map;
    if (!e->is_tag() || e->local_name() != "Relationship") continue;
    auto id = e->attribute("Id");
    auto target = e->attribute("Target");
    if (!id || !target) continue;
    map[*id] = Relationship{std::move(*target), e->attribute("Type").value_or("")};
  }
}

std::string resolve_relationship_target(std::string_view source_part, std::string_view target) {
  const auto slashes = [](std::string_view text) {
    std::string out(text);
    for (char& c : out)
      if (c == '\\') c = '/';
    return out;
  };
  std::string path = slashes(target);
  if (!path.empty() && path.front() == '/') {
    path.erase(0, path.find_first_not_of('/'));
  } else {
    const std::string source = slashes(source_part);
    const std::size_t slash = source.rfind('/');
    if (slash != std::string::npos) path = source.substr(0, slash + 1) + path;
  }
  std::vector<std::string_view> kept;
  std::string_view rest = path;
  while (true) {
    const std::size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    if (segment == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (!segment.empty() && segment != ".") {
      kept.push_back(segment);
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) out += '/';
    out.append(kept[i]);
  }
  return out;
}

}  // namespace tarvo::documents::xlsx
