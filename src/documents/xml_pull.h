#pragma once
// A pull reader over one XML part held in memory. Every event carries its raw byte span, and the spans of
// all events tile the input, so a pass that writes the untouched events back unchanged reproduces the
// part byte for byte (a tree builder cannot give that). No DTD is read and no entity is ever expanded
// from one: the five predefined entities and character references are all the reader knows.
//
//   XmlPullReader reader(bytes);
//   while (true) {
//     auto event = reader.next();                 // an error names what is wrong and its byte offset
//     if (!event) return fail(event.error());
//     if (event->kind == XmlEventKind::end_of_document) break;
//     if (event->is_tag() && event->local_name() == "c") { auto r = event->attribute("r"); ... }
//   }
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace tarvo::documents {

enum class XmlEventKind {
  start_tag,
  empty_tag,
  end_tag,
  text,
  cdata,
  comment,
  processing_instruction,
  declaration,
  doctype,
  end_of_document,
};

struct XmlAttribute {
  std::string_view name;       // the qualified name as written
  std::string_view raw_value;  // between the quotes, not unescaped
};

// The attribute at `pos` of a tag's attribute text, moving `pos` past it; false at the end or at the first
// malformed attribute.
bool next_xml_attribute(std::string_view text, std::size_t& pos, XmlAttribute& out);

// An attribute's raw value unescaped, without a copy when it holds no reference (else into `scratch`);
// absent when it cannot be unescaped or is not UTF-8.
std::optional<std::string_view> xml_attribute_value(std::string_view raw, std::string& scratch);

struct XmlEvent {
  XmlEventKind kind = XmlEventKind::end_of_document;
  std::string_view raw;    // the event's bytes in the input, markup included
  std::size_t offset = 0;  // where `raw` starts in the input
  std::string_view name;   // tags only: the qualified name
  std::string_view local;  // tags only: the part of the name after its last ":" (the whole name without one)

  bool is_tag() const { return kind == XmlEventKind::start_tag || kind == XmlEventKind::empty_tag; }
  std::string_view local_name() const { return local; }
  // The part up to and including the last ":" (empty without one).
  std::string_view prefix() const;

  // Tags: the attributes in their written order; malformed ones (and everything after them) are left out.
  std::vector<XmlAttribute> attributes() const;
  // The same, one call of `f` per attribute, without a list.
  template <class F>
  void for_each_attribute(F&& f) const {
    const std::string_view text = raw_attribute_text();
    std::size_t pos = 0;
    XmlAttribute a;
    while (next_xml_attribute(text, pos, a)) f(a);
  }
  // Tags: the bytes between the name and the closing ">" or "/>" (leading white space included).
  std::string_view raw_attribute_text() const;
  // The raw value of the first attribute whose qualified name is exactly `qualified_name`.
  std::optional<std::string_view> raw_attribute(std::string_view qualified_name) const;
  // The same value unescaped; absent when it holds an unknown or malformed reference or is not UTF-8.
  std::optional<std::string> attribute(std::string_view qualified_name) const;

  // Text: the unescaped text; CDATA: its content. Error: what cannot be decoded and its byte offset.
  Result<std::string> decoded_text() const;
};

struct XmlPullOptions {
  // Whether input that ends while elements are still open is an error. Passes that report unbalanced
  // markup in their own words turn it off and look at depth() at the end.
  bool unclosed_is_error = true;
};

class XmlPullReader {
 public:
  explicit XmlPullReader(std::string_view input, XmlPullOptions options = {});

  // The next event; end_of_document at the end (again on every later call). Errors (markup that breaks
  // off, an end tag that does not match its start tag, ...) end with " at byte N"; after one, next()
  // answers it again.
  Result<XmlEvent> next();

  // How many elements are open.
  std::size_t depth() const { return open_.size(); }

 private:
  Result<XmlEvent> read_markup();
  Result<XmlEvent> read_declaration_like(std::size_t start);
  tl::unexpected<Error> error_at(std::string_view what, std::size_t offset);

  std::string_view input_;
  XmlPullOptions options_;
  std::size_t pos_ = 0;
  std::vector<std::string_view> open_;
  std::optional<Error> failed_;
};

// Walks a part, giving every event up to the end of the document to `on_event` (which answers whether to
// go on); the reader's error, if one ends the walk.
template <class OnEvent>
Status walk_xml(std::string_view xml, OnEvent&& on_event) {
  XmlPullReader reader(xml);
  for (;;) {
    auto e = reader.next();
    if (!e) return fail(e.error().message());
    if (e->kind == XmlEventKind::end_of_document) return {};
    if (!on_event(*e)) return {};
  }
}

// Unescapes attribute or text bytes: the five predefined entities and decimal or hexadecimal character
// references. Absent on any other reference, a malformed one, a reference to no allowed character, or
// bytes that are not UTF-8.
std::optional<std::string> xml_unescape(std::string_view raw);

}  // namespace tarvo::documents
