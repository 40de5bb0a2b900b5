/*
 * Writes a YamlNode tree as block-style YAML by walking it and handing libyaml's emitter one event
 * after another. The emitter passes its output to collect, which appends it to the Emitter's own
 * string. Quoting is decided scalar by scalar with the same word tests the reader types by, so a
 * string that looks like a number or a null is not written bare. A failed step ends the walk, and
 * the emitter's problem text becomes the error.
 */
#include "plugin/skill/yaml_writer.h"

#include <yaml.h>

#include <string_view>

namespace tarvo::plugin::skill {
namespace {

// Spells out the words of YamlNode::is_null, which cannot be asked here because it answers false
// for a node that is not plain. The two lists must stay the same.
bool null_word(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

// A quoted scalar may be written plain only when the core schema would still read it as a string.
bool plain_reads_as_string(std::string_view s) {
  return !null_word(s) && !is_yaml_bool_word(s) && !is_yaml_number_word(s);
}

// Returning 1 tells libyaml that the write succeeded.
int collect(void* data, unsigned char* buffer, size_t size) {
  static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
  return 1;
}

class Emitter {
 public:
  Emitter() {
    ok_ = yaml_emitter_initialize(&emitter_) != 0;
    if (!ok_) return;
    yaml_emitter_set_output(&emitter_, collect, &out_);
    yaml_emitter_set_unicode(&emitter_, 1);
    yaml_emitter_set_width(&emitter_, -1);
    yaml_emitter_set_indent(&emitter_, 2);
    yaml_emitter_set_break(&emitter_, YAML_LN_BREAK);
  }
  ~Emitter() {
    if (ok_) yaml_emitter_delete(&emitter_);
  }
  // The emitter holds the address of `out_`, so a copy would write into the string of the object
  // it came from.
  Emitter(const Emitter&) = delete;
  Emitter& operator=(const Emitter&) = delete;

  // Meant for one call per Emitter, as `out_` is not cleared. The events must come in this order:
  // stream start, document start, the nodes, document end, stream end.
  Result<std::string> document(const YamlNode& root) {
    if (!ok_) return fail("yaml emitter could not be initialised");
    yaml_event_t event;
    yaml_stream_start_event_initialize(&event, YAML_UTF8_ENCODING);
    if (!emit(event)) return fail(failure());
    yaml_document_start_event_initialize(&event, nullptr, nullptr, nullptr, 1);
    if (!emit(event)) return fail(failure());
    if (!node(root)) return fail(failure());
    yaml_document_end_event_initialize(&event, 1);
    if (!emit(event)) return fail(failure());
    yaml_stream_end_event_initialize(&event);
    if (!emit(event)) return fail(failure());
    if (yaml_emitter_flush(&emitter_) == 0) return fail(failure());
    return out_;
  }

 private:
  // libyaml takes over the event's contents even when it fails, so no event is deleted here and
  // callers may fill the same variable again.
  bool emit(yaml_event_t& event) { return yaml_emitter_emit(&emitter_, &event) != 0; }

  bool node(const YamlNode& n) {
    yaml_event_t event;
    switch (n.kind) {
      case YamlNode::Kind::Scalar: {
        // A quoted "true" gives false here and is written in quotes; a quoted "hello" may lose its
        // quotes, since it still reads back as a string.
        const bool plain_ok = n.plain || plain_reads_as_string(n.text);
        // libyaml's signature lacks const, but it copies the text and does not change it.
        auto* text = reinterpret_cast<yaml_char_t*>(const_cast<char*>(n.text.data()));
        if (yaml_scalar_event_initialize(&event, nullptr, nullptr, text, static_cast<int>(n.text.size()),
                                         plain_ok ? 1 : 0, 1, YAML_ANY_SCALAR_STYLE) == 0)
          return false;
        return emit(event);
      }
      case YamlNode::Kind::Sequence:
        if (yaml_sequence_start_event_initialize(&event, nullptr, nullptr, 1, YAML_BLOCK_SEQUENCE_STYLE) == 0)
          return false;
        if (!emit(event)) return false;
        for (const auto& item : n.items)
          if (!node(item)) return false;
        yaml_sequence_end_event_initialize(&event);
        return emit(event);
      case YamlNode::Kind::Map:
        if (yaml_mapping_start_event_initialize(&event, nullptr, nullptr, 1, YAML_BLOCK_MAPPING_STYLE) == 0)
          return false;
        if (!emit(event)) return false;
        for (const auto& [key, value] : n.entries)
          if (!node(key) || !node(value)) return false;
        yaml_mapping_end_event_initialize(&event);
        return emit(event);
    }
    return false;
  }

  // The event initialisers leave `problem` unset when they fail, for example on text that is not
  // valid UTF-8, hence the fallback message.
  Error failure() const {
    return Error(emitter_.problem ? std::string(emitter_.problem) : std::string("yaml emitter failed"));
  }

  yaml_emitter_t emitter_{};
  bool ok_ = false;
  std::string out_;
};

}  // namespace

YamlNode yaml_string_node(std::string text) {
  YamlNode n;
  n.kind = YamlNode::Kind::Scalar;
  n.text = std::move(text);
  // Marks the text as a string, so "5" is written quoted and does not come back as a number.
  n.plain = false;
  return n;
}

Result<std::string> write_yaml_document(const YamlNode& root) {
  Emitter emitter;
  auto text = emitter.document(root);
  if (!text) return text;
  // Four characters are the three dashes and their line break. The end marker below is cut by four
  // as well, which keeps the line break before it: "a\n...\n" becomes "a\n".
  if (text->starts_with("---\n")) text->erase(0, 4);
  // An open-ended document gets a "..." end marker; the front matter's own delimiter ends it instead.
  if (text->ends_with("\n...\n")) text->resize(text->size() - 4);
  return text;
}

}  // namespace tarvo::plugin::skill
