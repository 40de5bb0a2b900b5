#pragma once
// Content blocks of a user turn that carries images, in the block format of the Anthropic messages API:
// text blocks and base64 image blocks, each tagged by its member "type".
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "common/json_record_decl.h"

namespace tarvo::llm {

struct AnthropicBase64Source {
  std::string media_type;
  std::string data;

  bool operator==(const AnthropicBase64Source&) const = default;
  static auto json_record() {
    using tarvo::field;
    return tarvo::record("AnthropicBase64Source", field("media_type", &AnthropicBase64Source::media_type),
                         field("data", &AnthropicBase64Source::data));
  }
};

using AnthropicImageSource = std::variant<AnthropicBase64Source>;
inline auto json_union(AnthropicImageSource*) {
  return tarvo::internally_tagged<AnthropicImageSource>("AnthropicImageSource", "type", {"base64"});
}

struct AnthropicTextBlock {
  std::string text;

  bool operator==(const AnthropicTextBlock&) const = default;
  static auto json_record() {
    using tarvo::field;
    return tarvo::record("AnthropicTextBlock", field("text", &AnthropicTextBlock::text));
  }
};

struct AnthropicImageBlock {
  AnthropicImageSource source;

  bool operator==(const AnthropicImageBlock&) const = default;
  static auto json_record() {
    using tarvo::field;
    return tarvo::record("AnthropicImageBlock", field("source", &AnthropicImageBlock::source));
  }
};

using AnthropicContentBlock = std::variant<AnthropicTextBlock, AnthropicImageBlock>;
inline auto json_union(AnthropicContentBlock*) {
  return tarvo::internally_tagged<AnthropicContentBlock>("AnthropicContentBlock", "type", {"text", "image"});
}

// The images of one user message: the blocks to send, and counts kept for whoever attached them.
struct AnthropicMultimodalTurn {
  std::vector<AnthropicContentBlock> image_blocks;
  std::uint64_t image_count = 0;
  std::uint64_t image_bytes_total = 0;
  std::uint64_t degraded_count = 0;

  bool operator==(const AnthropicMultimodalTurn&) const = default;
  static auto json_record() {
    using tarvo::field;
    return tarvo::record("AnthropicMultimodalTurn",
                         field("image_blocks", &AnthropicMultimodalTurn::image_blocks).or_default(),
                         field("image_count", &AnthropicMultimodalTurn::image_count).or_default(),
                         field("image_bytes_total", &AnthropicMultimodalTurn::image_bytes_total).or_default(),
                         field("degraded_count", &AnthropicMultimodalTurn::degraded_count).or_default());
  }
};

}  // namespace tarvo::llm
