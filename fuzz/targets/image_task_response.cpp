// The image-task service's answer over arbitrary bodies: the strict answer reader, then for every output
// the inline-data decoder and the signature sniffer, and the Content-Type reading of the same bytes. None
// may fault, whatever the body holds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/unicode.h"
#include "runtime/tools/builtin/image/image_task_request.h"
#include "runtime/tools/builtin/image/image_task_storage.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace image = tarvo::runtime::tools::builtin::image;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)image::content_type_mime(body);
  (void)image::sniff_image_mime(body);
  auto answer = image::read_image_task_response(body);
  if (!answer) return 0;
  for (const auto& output : answer->outputs) {
    if (!output.data) continue;
    auto decoded = image::decode_output_data(tarvo::unicode::trim(*output.data));
    if (decoded) {
      const auto sniffed = image::sniff_image_mime(decoded->bytes);
      const auto mime =
          image::choose_output_mime(sniffed, output.mime_type, decoded->declared_mime, std::nullopt);
      (void)image::choose_output_extension(sniffed, output.file_name, mime, std::nullopt);
    }
  }
  (void)image::image_file_stem(answer->task_id);
  return 0;
}
