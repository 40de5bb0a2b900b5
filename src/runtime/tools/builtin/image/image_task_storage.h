#pragma once
// The end of an ImageTask call: every generated image of the answer turned into bytes (inline base64, a
// data URL or a download), its type and extension decided, the file written into the conversation's output
// folder and registered among the conversation's files, and the answer for the model.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "common/async/task_fwd.h"
#include "net/http_client.h"
#include "runtime/tools/builtin/image/image_task_input.h"
#include "runtime/tools/builtin/image/image_task_request.h"
#include "runtime/tools/builtin/image/image_task_state.h"
#include "runtime/tools/path_permission_context.h"
#include "runtime/tools/tool_context.h"
#include "runtime/tools/tool_result.h"
#include "storage/file_store/file_records.h"

namespace tarvo::runtime::tools::builtin::image {

// The image's bytes and the MIME type its source declared (data URL header or Content-Type).
struct OutputBytes {
  std::string bytes;
  std::optional<std::string> declared_mime;
};

// Inline data of an output, already trimmed: a data URL ("data:<type>[;...],<base64>") or plain base64.
tl::expected<OutputBytes, ToolError> decode_output_data(std::string_view data);

// The type a known signature gives: PNG, JPEG, RIFF/WEBP, GIF87a/GIF89a.
std::optional<std::string> sniff_image_mime(std::string_view bytes);

// The declared type of a Content-Type value: the text before ";", trimmed, when the value is printable
// ASCII and tabs only and that text is not empty.
std::optional<std::string> content_type_mime(std::string_view value);

// The first of: sniffed, the output's own, declared, the requested format's.
std::optional<std::string> choose_output_mime(const std::optional<std::string>& sniffed,
                                              const std::optional<std::string>& output_mime,
                                              const std::optional<std::string>& declared,
                                              const std::optional<std::string>& requested_format);
// The first of: the sniffed type's, the output file name's, the chosen type's, the requested format's, "png".
std::string choose_output_extension(const std::optional<std::string>& sniffed,
                                    const std::optional<std::string>& output_file_name,
                                    const std::optional<std::string>& mime,
                                    const std::optional<std::string>& requested_format);

// The task id with every character other than an ASCII letter, digit or "-" made "_", cut to 64
// characters; a new UUID when there is no task id or nothing is left.
std::string image_file_stem(const std::optional<std::string>& task_id);

// Where the images go: the base folder and the root recorded with each file.
struct OutputTarget {
  std::filesystem::path base;
  storage::file_store::FileStorageRoot root;
  // The call's path rules when it has a capability context: a link in the base does not lead the images
  // into the data home.
  std::optional<PathPermissionContext> permissions;
};
// The call's capability context's target when it also has an authorized workspace, else the state's
// target, else the state's workspace path ("workspacePath").
OutputTarget choose_output_target(const CapabilityContext* capability, const ImageTaskState& state);

// "generated/<conversation>/images".
std::string relative_output_folder(std::string_view conversation_id);

// One stored image, kept until the answer is built.
struct SavedOutput {
  std::string file_id;
  std::string file_name;
  std::string stored_path;
  std::string file_type;
  std::uint64_t file_size = 0;
  std::optional<std::string> mime_type;
  std::optional<std::string> source_asset_id;
  storage::file_store::FileStorageRoot storage_root;
  std::filesystem::path file_path;
  ToolResultMedia media;
};

// Writes the bytes under the target's output folder and registers the file; blocking. A folder that leads
// into the data home where the target's path rules keep it shut is refused before anything is made. `n` is
// the output's one-based position.
tl::expected<SavedOutput, ToolError> save_output_image(const ImageTaskState& state,
                                                       const OutputTarget& target,
                                                       const ImageTaskToolInput& input, std::string_view stem,
                                                       std::size_t n, const PiOutputAsset& output,
                                                       OutputBytes bytes);

// The model's answer for the saved images (content text, structured data, the first image's reference).
ToolResult image_task_result(const PiImageTaskResponse& answer, const std::vector<SavedOutput>& saved);

// Every output in order, then the answer; the first failure ends the call (earlier files stay).
async::Task<ToolCallResult> store_image_task_outputs(std::shared_ptr<const ImageTaskState> state,
                                                     net::HttpClient client, ImageTaskToolInput input,
                                                     PiImageTaskResponse answer,
                                                     std::shared_ptr<const CapabilityContext> capability);

}  // namespace tarvo::runtime::tools::builtin::image
