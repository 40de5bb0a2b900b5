#pragma once
// What the model sends the ImageTask tool: the records it is read into (object or positional array forms,
// snake_case keys with their camelCase aliases), the checks a call passes before anything is read, asked or
// sent, and the file paths the permission pre-check judges.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "common/json_record_decl.h"
#include "runtime/tools/tool_result.h"

namespace tarvo::runtime::tools::builtin::image {

inline constexpr std::string_view kImageTaskToolName = "ImageTask";
// The catalog entry's stand-in when the catalog has no entry of the name.
inline constexpr std::string_view kImageTaskFallbackDescription = "Create or edit images";

// One input image; a JSON null counts as absent for every field.
struct ToolInputImage {
  std::optional<std::string> file_path;
  std::optional<std::string> file_id;
  std::optional<std::string> role;
  std::optional<std::string> mime_type;
  std::optional<double> weight;

  static auto json_record() {
    using I = ToolInputImage;
    using tarvo::field;
    return tarvo::record("ToolInputImage", field("file_path", &I::file_path).alias("filePath").alias("path"),
                         field("file_id", &I::file_id).alias("fileId"), field("role", &I::role),
                         field("mime_type", &I::mime_type).alias("mimeType"), field("weight", &I::weight))
        .accept_array()
        .all_fields_default();
  }
  bool operator==(const ToolInputImage&) const = default;
};

// The output requirements; every field optional, null counts as absent.
struct ImageTaskOutputInput {
  std::optional<std::uint32_t> count;
  std::optional<std::string> aspect_ratio;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::string> format;
  std::optional<std::string> quality;

  static auto json_record() {
    using O = ImageTaskOutputInput;
    using tarvo::field;
    return tarvo::record("ImageTaskOutputInput", field("count", &O::count),
                         field("aspect_ratio", &O::aspect_ratio).alias("aspectRatio"),
                         field("width", &O::width), field("height", &O::height), field("format", &O::format),
                         field("quality", &O::quality))
        .accept_array()
        .all_fields_default();
  }
  bool operator==(const ImageTaskOutputInput&) const = default;
};

// The whole input. A missing "input_images" is an empty list and a missing "output" all defaults; either
// given as null is refused.
struct ImageTaskToolInput {
  std::string action;
  std::string instruction;
  std::vector<ToolInputImage> input_images;
  ImageTaskOutputInput output;

  static auto json_record() {
    using T = ImageTaskToolInput;
    using tarvo::field;
    return tarvo::record("ImageTaskToolInput", field("action", &T::action),
                         field("instruction", &T::instruction),
                         field("input_images", &T::input_images).alias("inputImages").or_default(),
                         field("output", &T::output).or_default())
        .accept_array();
  }
  bool operator==(const ImageTaskToolInput&) const = default;
};

// InputValidation for the tool with this message.
ToolError image_task_input_error(std::string message);

// Reads the input ("invalid input: " + the reader's message on failure), then runs the checks below.
tl::expected<ImageTaskToolInput, ToolError> read_image_task_input(const nlohmann::json& input);

// The checks in their fixed order; the first one broken is the answer.
tl::expected<void, ToolError> validate_image_task_input(const ImageTaskToolInput& input);

// What the pre-check judges for one element of the raw input's image list.
struct PrecheckImageRef {
  std::optional<std::string> path;     // the element's own path text
  std::optional<std::string> file_id;  // else the file id to look up
};
// The elements of "input_images" (else "inputImages") when it is an array, in order; elements that are not
// objects, or name neither a string path nor a string id, give nothing. None when the input is not an
// object or has no such array.
std::optional<std::vector<PrecheckImageRef>> precheck_image_refs(const nlohmann::json& input);

}  // namespace tarvo::runtime::tools::builtin::image
