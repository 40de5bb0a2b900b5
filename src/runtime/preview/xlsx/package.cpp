/*
 * Takes single parts out of an XLSX zip archive and follows the relationships that link them. For
 * a given part, relationships_part_name gives the entry that lists its links, read_package_entry
 * inflates it, read_relationships parses it, and resolve_relationship_target turns a target into
 * an entry name. The functions share no state beyond the archive reader that the caller passes in.
 */
#include "runtime/preview/xlsx/package.h"

#include <vector>

#include "plugin/skill/zip_reader.h"
#include "runtime/preview/xml_pull.h"

namespace tarvo::runtime::preview::xlsx {

Result<std::string> read_package_entry(plugin::skill::ZipReader& archive, std::string_view name) {
  const std::string quoted = "'" + std::string(name) + "'";
  const auto cannot_read = [&](const Error& cause) {
    return fail("Cannot read XLSX entry " + quoted + ": " + cause.full_text());
  };
  auto entry = archive.find(name);
  if (!entry) return cannot_read(entry.error());
  if (!*entry) return cannot_read(Error("no such entry"));
  if ((*entry)->uncompressed_size > kPackageEntryLimit) return fail("XLSX entry " + quoted + " is too large");
  if (auto opened = archive.open_data(); !opened) return cannot_read(opened.error());
  // Counted as it is inflated: the recorded size bounds the buffer, and data that goes on past it fails.
  std::string content(static_cast<std::size_t>((*entry)->uncompressed_size), '\0');
  std::size_t done = 0;
  // Once the buffer is full the one-byte probe takes over, so the loop ends on a read of zero
  // bytes and not on a full buffer. An entry with a recorded size of 0 starts with the probe.
  for (;;) {
    char probe[1];
    std::span<char> into = done < content.size()
                               ? std::span<char>(content.data() + done, content.size() - done)
                               : std::span<char>(probe, 1);
    auto got = archive.read(into);
    if (!got) return cannot_read(got.error());
    if (*got == 0) break;
    done += *got;
  }
  switch (archive.end()) {
    case plugin::skill::ZipDataEnd::complete:
      break;
    case plugin::skill::ZipDataEnd::size_mismatch:
      return cannot_read(Error("data size differs from the recorded size"));
    case plugin::skill::ZipDataEnd::checksum_mismatch:
      return cannot_read(Error("checksum mismatch"));
  }
  content.resize(done);
  return content;
}

// xl/workbook.xml gives xl/_rels/workbook.xml.rels; a name without a slash, such as a.xml, gives
// _rels/a.xml.rels.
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
    // An entry without both an Id and a Target is skipped and is no error; with a repeated Id the
    // later entry wins.
    if (!id || !target) continue;
    map[*id] = Relationship{std::move(*target), e->attribute("Type").value_or("")};
  }
}

// With source xl/worksheets/sheet1.xml, the target ../drawings/d.xml is joined to
// xl/worksheets/../drawings/d.xml and folds to xl/drawings/d.xml.
std::string resolve_relationship_target(std::string_view source_part, std::string_view target) {
  const auto slashes = [](std::string_view text) {
    std::string out(text);
    for (char& c : out)
      if (c == '\\') c = '/';
    return out;
  };
  std::string path = slashes(target);
  if (!path.empty() && path.front() == '/') {
    // A leading slash means the package root, so the source folder is left out.
    path.erase(0, path.find_first_not_of('/'));
  } else {
    const std::string source = slashes(source_part);
    const std::size_t slash = source.rfind('/');
    if (slash != std::string::npos) path = source.substr(0, slash + 1) + path;
  }
  // The segments are views into path, which must stay unchanged until they are joined below.
  std::vector<std::string_view> kept;
  std::string_view rest = path;
  while (true) {
    const std::size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    if (segment == "..") {
      // A .. above the root is dropped: ../../a.xml from xl/b.xml gives a.xml.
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

}  // namespace tarvo::runtime::preview::xlsx
