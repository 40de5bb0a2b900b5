#pragma once
// The layers real writers wrap a text in: base64 of either alphabet, padded or not, read at each of the
// four alignments (so a run glued after other base64 characters, "/dl/H4sI…", is read from where it really
// starts); compressed streams (gzip, zlib, raw deflate, bzip2, xz); zip archives, each member inflated; one
// inside another to a bounded depth. Each decoded layer is offered to a look-up; a run one of whose layers
// holds what it looks for, or that could not be read whole within the bounds, is reported. Spellings no
// writer makes (letters rotated, a text reversed) are no layer.
#include <cstddef>
#include <functional>
#include <string_view>

namespace tarvo::logging::redact {

// One layer decoded from a run: its bytes, and whether they read as text (UTF-8 or UTF-16, mostly
// printable) rather than binary.
struct DecodedLayer {
  std::string_view bytes;
  bool text_like = false;
};

// For each run of base64 characters in `text` (16 and more): `found(start, size)` when `holds` answers
// true for one of the layers decoded from it, or when reading it went past a bound (the bytes one text may
// inflate to, the streams and decoder starts it may cost, the depth): such a run is reported as holding.
void for_each_run_holding(std::string_view text, const std::function<bool(const DecodedLayer&)>& holds,
                          const std::function<void(std::size_t start, std::size_t size)>& found);

}  // namespace tarvo::logging::redact
