/*
 * Turns the ImageTask call's JSON into checked records and pulls out the image references for the
 * permission pre-check. Reading decodes first and then validates, so later code gets input whose
 * action, roles and counts are already in range. The pre-check works on the raw JSON instead and
 * does not depend on that decoding having succeeded. No state is kept between the two.
 */
#include "runtime/tools/builtin/image/image_task_input.h"

#include <array>
#include <utility>

#include "common/json_record.h"
#include "common/unicode.h"

namespace tarvo::runtime::tools::builtin::image {
namespace {

bool is_blank(const std::optional<std::string>& text) { return !text || unicode::trim(*text).empty(); }

bool needs_input_image(std::string_view action) {
  return action == "image.edit" || action == "image.variation";
}

bool known_action(std::string_view action) { return action == "image.create" || needs_input_image(action); }

bool known_format(std::string_view format) {
  return format == "png" || format == "jpeg" || format == "jpg" || format == "webp";
}

bool known_role(std::string_view role) {
  return role == "mask" || role == "source" || role == "reference" || role == "style_reference" ||
         role == "composition_reference";
}

// The value of the first key the object has, in the order given.
const nlohmann::json* first_present(const nlohmann::json& object, std::initializer_list<const char*> keys) {
  // Presence decides, not type: a key holding null or a number is still the one returned, so the
  // caller has to test the value itself.
  for (const char* key : keys)
    if (auto it = object.find(key); it != object.end()) return &*it;
  return nullptr;
}

}  // namespace

ToolError image_task_input_error(std::string message) {
  return ToolError{tool_error::InputValidation{std::string(kImageTaskToolName), std::move(message)}};
}

tl::expected<ImageTaskToolInput, ToolError> read_image_task_input(const nlohmann::json& input) {
  auto read = tarvo::decode<ImageTaskToolInput>(input);
  if (!read) return tl::unexpected(image_task_input_error("invalid input: " + read.error().message()));
  if (auto valid = validate_image_task_input(*read); !valid) return tl::unexpected(std::move(valid.error()));
  return std::move(*read);
}

tl::expected<void, ToolError> validate_image_task_input(const ImageTaskToolInput& input) {
  auto fail = [](std::string message) { return tl::unexpected(image_task_input_error(std::move(message))); };
  if (!known_action(input.action))
    return fail("unsupported action: " + input.action +
                "; expected image.create, image.edit, or image.variation");
  // Trimming here serves the test alone; the stored text keeps its surrounding whitespace until
  // the request body is built.
  if (unicode::trim(input.instruction).empty()) return fail("instruction is required");
  if (needs_input_image(input.action) && input.input_images.empty())
    return fail(input.action + " requires at least one input image");
  const auto& output = input.output;
  // An absent count passes and is sent as 1 later; 0 and 11 are both refused.
  if (output.count && (*output.count < 1 || *output.count > 10)) return fail("output.count must be 1..10");
  // The comparison is case-sensitive, so "PNG" is refused, and "jpg" is passed on as written.
  if (output.format && !known_format(*output.format))
    return fail("output.format must be png, jpeg, jpg, or webp; got " + *output.format);
  if (output.quality && *output.quality != "standard" && *output.quality != "high")
    return fail("output.quality must be standard or high; got " + *output.quality);
  for (std::size_t i = 0; i < input.input_images.size(); ++i) {
    const auto& image = input.input_images[i];
    // The index in messages is zero-based: the second image is reported as input_images[1].
    const std::string at = "input_images[" + std::to_string(i) + "]";
    // One of the two is enough. resolve_input_image relies on this: with a blank file_path it
    // dereferences file_id without another test.
    if (is_blank(image.file_path) && is_blank(image.file_id))
      return fail(at + " requires file_path or file_id");
    if (image.role && !known_role(*image.role)) return fail(at + ".role is unsupported: " + *image.role);
  }
  return {};
}

std::optional<std::vector<PrecheckImageRef>> precheck_image_refs(const nlohmann::json& input) {
  if (!input.is_object()) return std::nullopt;
  const nlohmann::json* list = nullptr;
  // A key whose value is not an array is passed over, so "inputImages" still counts when
  // "input_images" is null. An empty array is a match and yields an empty list, not nullopt.
  for (const char* key : {"input_images", "inputImages"})
    if (auto it = input.find(key); it != input.end() && it->is_array()) {
      list = &*it;
      break;
    }
  if (list == nullptr) return std::nullopt;
  std::vector<PrecheckImageRef> refs;
  for (const auto& element : *list) {
    if (!element.is_object()) continue;
    if (const auto* path = first_present(element, {"file_path", "filePath", "path"});
        path && path->is_string()) {
      // A string path settles the element; its file id, if it has one, is not recorded.
      refs.push_back({path->get<std::string>(), std::nullopt});
      continue;
    }
    if (const auto* id = first_present(element, {"file_id", "fileId"}); id && id->is_string())
      refs.push_back({std::nullopt, id->get<std::string>()});
  }
  return refs;
}

}  // namespace tarvo::runtime::tools::builtin::image
