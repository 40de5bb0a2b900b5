/*
 * Returns the text of one workspace file, whole or by line range, or a description without content
 * when the file is binary. run_read drives the steps: it checks the input, resolves the path,
 * tries the text kept from an earlier whole read, and otherwise loads the file. A listed extension
 * or a sample with NUL or many control bytes makes the file binary. Text is turned into valid
 * UTF-8, cut to a byte budget and recorded with the file's modification time, which a later call
 * compares before reusing it. The helpers hold no state; calls are linked through the cache in the
 * context.
 */
#include "runtime/tools/file/read_tool.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <fstream>
#include <iterator>
#include <system_error>

#include "common/unicode.h"
#include "runtime/tools/file/workspace.h"
#include "runtime/tools/file_state_cache.h"
#include "runtime/tools/path_access_policy.h"

namespace tarvo::runtime::tools::file {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Both views point at string literals, so a media type handed out by the lookup stays valid for
// the life of the program.
struct MediaRow {
  std::string_view extension;
  std::string_view media_type;
};

// Extensions are written in lower case without the dot, because the lookup folds its key that way
// before an exact comparison. A row does more than name a type: run_read treats a file with a
// listed extension as binary whatever its bytes are, so adding a text format here would hide its
// content. The declared size has to grow with the list.
constexpr std::array<MediaRow, 47> kMediaTypes{{
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"bmp", "image/bmp"},
    {"ico", "image/x-icon"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"heic", "image/heic"},
    {"avif", "image/avif"},
    {"pdf", "application/pdf"},
    {"zip", "application/zip"},
    {"gz", "application/gzip"},
    {"tgz", "application/gzip"},
    {"bz2", "application/x-bzip2"},
    {"xz", "application/x-xz"},
    {"7z", "application/x-7z-compressed"},
    {"rar", "application/vnd.rar"},
    {"tar", "application/x-tar"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"db", "application/vnd.sqlite3"},
    {"sqlite", "application/vnd.sqlite3"},
    {"sqlite3", "application/vnd.sqlite3"},
    {"parquet", "application/vnd.apache.parquet"},
    {"pyc", "application/x-python-code"},
    {"wasm", "application/wasm"},
    {"exe", "application/octet-stream"},
    {"dll", "application/octet-stream"},
    {"so", "application/octet-stream"},
    {"dylib", "application/octet-stream"},
    {"bin", "application/octet-stream"},
    {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},
    {"m4a", "audio/mp4"},
    {"ogg", "audio/ogg"},
    {"flac", "audio/flac"},
    {"mp4", "video/mp4"},
    {"mov", "video/quicktime"},
    {"avi", "video/x-msvideo"},
    {"mkv", "video/x-matroska"},
    {"webm", "video/webm"},
}};

bool starts_with_bytes(std::string_view bytes, std::string_view prefix) { return bytes.starts_with(prefix); }

ToolError failed(std::string message) { return execution_failed(std::move(message)); }

// Loads the whole file unchanged, with no newline translation; an empty file yields an empty
// string, not a failure.
Result<std::string> read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(std::error_code(errno, std::generic_category()).message());
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail(std::error_code(errno, std::generic_category()).message());
  return bytes;
}

}  // namespace

std::optional<std::string_view> media_type_for_extension(const fs::path& path) {
  // A name that is only a leading dot and a word, such as ".png", has no extension for
  // std::filesystem and gets no type.
  if (!path.has_extension()) return std::nullopt;
  std::string extension = path.extension().string().substr(1);
  // A name ending in a dot leaves nothing after substr(1), and an extension that is not valid
  // UTF-8 is altered by the conversion; neither can match a row.
  if (extension.empty() || unicode::to_valid_utf8_lossy(extension) != extension) return std::nullopt;
  for (char& c : extension) {
    // Folds ASCII letters alone, independent of the locale: "PNG" becomes "png".
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& row : kMediaTypes) {
    if (!row.extension.empty() && row.extension == extension) return row.media_type;
  }
  return std::nullopt;
}

// Signatures win over the name, so PNG bytes in "a.jpg" give image/png. The extension is asked
// when no signature matches, and for zip containers, whose signature says too little.
std::string detect_media_type(const fs::path& path, std::string_view bytes) {
  const auto by_extension = [&](std::string_view otherwise) {
    return std::string(media_type_for_extension(path).value_or(otherwise));
  };
  if (bytes.size() >= 8 && starts_with_bytes(bytes, std::string_view("\x89PNG\r\n\x1a\n", 8)))
    return "image/png";
  // Below two bytes no signature can match, so the name alone decides.
  if (bytes.size() < 2) return by_extension("application/octet-stream");
  if (starts_with_bytes(bytes, "\xff\xd8\xff")) return "image/jpeg";
  if (starts_with_bytes(bytes, "GIF87a") || starts_with_bytes(bytes, "GIF89a")) return "image/gif";
  if (bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP") return "image/webp";
  if (starts_with_bytes(bytes, "%PDF-")) return "application/pdf";
  // The second signature is that of an empty archive, which has no file entry to start with. A
  // ".docx" keeps its Office type here, while an unlisted extension falls back to application/zip.
  if (starts_with_bytes(bytes, "PK\x03\x04") || starts_with_bytes(bytes, "PK\x05\x06")) {
    return by_extension("application/zip");  // an Office document is a zip that keeps its own type
  }
  if (starts_with_bytes(bytes, "\x1f\x8b")) return "application/gzip";
  return by_extension("application/octet-stream");
}

// Judges at most the first kBinaryProbeBytes bytes. One NUL is enough for binary; otherwise the
// share of control bytes decides. Bytes from 0x80 up are not counted, so UTF-8 text in any script
// is not mistaken for binary. An empty file is text.
bool looks_binary_prefix(std::string_view bytes) {
  const std::string_view sample = bytes.substr(0, std::min(bytes.size(), kBinaryProbeBytes));
  if (sample.empty()) return false;
  if (std::memchr(sample.data(), 0, sample.size()) != nullptr) return true;
  // Every searched file passes through here, so eight bytes at a time: a control byte is one below 32
  // other than tab, line feed, form feed and carriage return (no NUL is left at this point).
  constexpr std::uint64_t kLow = 0x7F7F7F7F7F7F7F7Full;
  // Multiplying a small number by this copies it into all eight bytes: 9 * kOnes is
  // 0x0909090909090909, and XOR with that leaves zero just in the bytes that hold a tab.
  // Multiplying the lane counts by it adds all eight of them into the top byte.
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  // 0x80 in each byte of x that is zero, and nothing elsewhere.
  const auto zero_bytes = [](std::uint64_t x) { return ~(((x & kLow) + kLow) | x | kLow); };
  std::size_t control = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  // Sixteen bytes at a time where the processor has them (every x86-64 does).
  {
    // Control bytes are counted per byte lane (a lane's 0xFF mask subtracted is one more) and the lanes
    // summed before any can pass 255: a bit count per block is a library call where the baseline
    // instruction set has none, and nearly every block of text holds a line feed.
    const __m128i bias = _mm_set1_epi8(static_cast<char>(0x80));
    // SSE2 has only a signed byte compare, so both sides have their top bit flipped. 0x1F becomes
    // 0x9F (-97), below the limit 0xA0 (-96); 0x80 becomes 0 and is not below it.
    const __m128i limit = _mm_set1_epi8(static_cast<char>(0x20 ^ 0x80));  // unsigned order, signed compare
    const __m128i zero = _mm_setzero_si128();
    __m128i lanes16 = zero;
    int blocks = 0;
    const auto flush = [&] {
      const __m128i sums = _mm_sad_epu8(lanes16, zero);
      // The sum of absolute differences against zero adds each half's eight lanes into its own
      // 64-bit part; 16-bit word 4 is the low end of the upper part. A half holds at most 8 * 255
      // = 2040, so 16 bits are enough.
      control += static_cast<std::size_t>(_mm_cvtsi128_si32(sums) + _mm_extract_epi16(sums, 4));
      lanes16 = zero;
      blocks = 0;
    };
    for (; i + 16 <= sample.size(); i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sample.data() + i));
      // No branch on whether the block holds any byte below 32: text has a line feed in most blocks, and
      // the mispredictions cost more than the compares.
      const __m128i below = _mm_cmplt_epi8(_mm_xor_si128(v, bias), limit);
      const __m128i allowed = _mm_or_si128(
          _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(9)), _mm_cmpeq_epi8(v, _mm_set1_epi8(10))),
          _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(12)), _mm_cmpeq_epi8(v, _mm_set1_epi8(13))));
      lanes16 = _mm_sub_epi8(lanes16, _mm_andnot_si128(allowed, below));
      // A lane grows by at most one per block, so 255 blocks can just fill it; one more could wrap
      // it to zero and lose the count.
      if (++blocks == 255) flush();
    }
    // Adds the blocks counted since the last full batch; i stays where the blocks ended, and the
    // loops below take up the remaining bytes.
    flush();
  }
#endif
  std::uint64_t lanes = 0;  // one count per byte lane, summed before any lane can pass 31
  int words = 0;
  for (; i + 8 <= sample.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, sample.data() + i, 8);
    const std::uint64_t allowed = zero_bytes(w ^ (9 * kOnes)) | zero_bytes(w ^ (10 * kOnes)) |
                                  zero_bytes(w ^ (12 * kOnes)) | zero_bytes(w ^ (13 * kOnes));
    // A byte is below 32 when its top three bits are clear. 0x1B gives 0x80, shifted down to a
    // count of 1; 0x0A does too but is masked out as allowed; 'A' (0x41) keeps bit 0x40 and gives
    // 0.
    lanes += (zero_bytes(w & 0xE0E0E0E0E0E0E0E0ull) & ~allowed) >> 7;
    // Eight lanes of 31 sum to 248, which fits the top byte; with 32 the sum could reach 256 and
    // wrap to zero.
    if (++words == 31) {
      control += static_cast<std::size_t>((lanes * kOnes) >> 56);
      lanes = 0;
      words = 0;
    }
  }
  control += static_cast<std::size_t>((lanes * kOnes) >> 56);
  for (; i < sample.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(sample[i]);
    if ((c >= 1 && c <= 7) || c == 11 || (c >= 14 && c <= 31)) ++control;
  }
  // Strictly more than a tenth, in whole numbers: of 100 sampled bytes, 10 control bytes are still
  // text and 11 make it binary.
  return 100 * control > 10 * sample.size();
}

// The result is a view into `text`, so the caller must keep that alive; the flag tells whether
// anything was cut off.
std::pair<std::string_view, bool> truncate_at_char_boundary(std::string_view text, std::size_t budget) {
  if (budget >= text.size()) return {text, false};
  // Steps back while the first byte left out is a UTF-8 continuation byte. For "aé" (61 C3 A9) and
  // a budget of 2, text[2] is A9, so the end moves to 1 and "a" is returned.
  std::size_t end = budget;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return {text.substr(0, end), true};
}

ToolCallResult run_read(const json& input, const ToolExecutionContext& context) {
  if (!input.is_object() || !input.contains("file_path") || !input["file_path"].is_string()) {
    return tl::unexpected(failed("Missing required: file_path"));
  }
  const std::string& file_path = input["file_path"].get_ref<const std::string&>();
  std::uint64_t budget = input_unsigned(input, "max_bytes").value_or(kReadDefaultMaxBytes);
  // A cap from the capability context takes the place of the budget in the input.
  if (context.capability_context && context.capability_context->read_size_cap) {
    budget = *context.capability_context->read_size_cap;
  }
  const auto offset = input_unsigned(input, "offset");
  const auto limit = input_unsigned(input, "limit");

  // File access and cache keys use the resolved path from here on, while replies repeat file_path
  // as the caller wrote it.
  auto resolved = check_workspace_path(file_path, context, false);
  if (!resolved) return tl::unexpected(resolved.error());
  const fs::path& path = *resolved;

  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return tl::unexpected(failed("Not a file: " + file_path));
  const std::uint64_t size = fs::file_size(path, ec);
  if (ec) return tl::unexpected(failed(ec.message()));
  // Taken before the bytes are read: if the file changes in between, the record carries the older
  // time, and a later call that sees a different one reads the file again.
  auto modified = file_modified_secs(path);
  if (!modified) return tl::unexpected(failed(modified.error().full_text()));

  const auto media_type = media_type_for_extension(path);
  const auto& cache = context.file_state_cache;
  // Keeps a 64-bit budget from wrapping to a small number where size_t is narrower.
  const std::size_t cut = static_cast<std::size_t>(std::min<std::uint64_t>(budget, SIZE_MAX));

  // A kept record serves only a whole read of an unchanged file, and only if it holds enough: the
  // whole size or the whole budget. With 1000 bytes kept of a 5000-byte file, a budget of 800 is
  // answered from the record and one of 2000 goes to the disk. A record with an offset is part of
  // a file and is passed over.
  if (!media_type && !offset && !limit && cache) {
    if (auto record = get_file_state(cache, path);
        record && !record->offset && record->modified_secs == *modified &&
        (record->content.size() >= size || record->content.size() >= budget)) {
      auto [text, was_cut] = truncate_at_char_boundary(record->content, cut);
      json out = {{"file_path", file_path}, {"content", std::string(text)}, {"size", size}, {"cached", true}};
      if (text.size() < size || was_cut) out["truncated"] = true;
      return workspace_tool_result("Read", out);
    }
  }

  auto bytes = read_all(path);
  if (!bytes) return tl::unexpected(failed(bytes.error().full_text()));

  // The probe runs on the raw bytes, before the conversion below could replace any of them. No
  // file state is recorded on this path, and a requested range is reported as ignored.
  if (media_type || looks_binary_prefix(*bytes)) {
    json out = {{"file_path", file_path},
                {"content", ""},
                {"size", size},
                {"binary", true},
                {"media_type", detect_media_type(path, *bytes)},
                {"message", kReadBinaryMessage}};
    if (offset || limit) out["range_ignored"] = true;
    return workspace_tool_result("Read", out);
  }

  const std::string text = unicode::to_valid_utf8_lossy(*bytes);
  // Size and hash describe the bytes on disk; the converted text can be longer, since each
  // replacement character takes three bytes.
  const std::uint64_t bytes_read = bytes->size();
  const std::uint64_t hash = file_content_hash(*bytes);

  if (!offset && !limit) {
    auto [shown, was_cut] = truncate_at_char_boundary(text, cut);
    const bool truncated = shown.size() < bytes_read || was_cut;
    json out = {{"file_path", file_path}, {"content", std::string(shown)}, {"size", bytes_read}};
    if (truncated) {
      out["truncated"] = true;
      out["message"] = kReadTruncatedMessage;
    }
    FileState state;
    state.content = std::string(shown);
    // For a whole read the limit is a number of bytes kept and the offset stays unset; a range
    // read below stores lines in both fields.
    if (truncated) state.limit = shown.size();
    state.modified_secs = *modified;
    record_file_state(cache, path, std::move(state));
    touch_file_state(cache, path, hash);
    return workspace_tool_result("Read", out);
  }

  // Lines count from 1, and an offset of 0 means the first line too.
  const std::uint64_t start_line = std::max<std::uint64_t>(offset.value_or(1), 1);
  const std::uint64_t line_limit = limit.value_or(kReadDefaultLimit);
  std::uint64_t total_lines = 0, returned = 0;
  // Both ends start at the end of the text, so an offset past the last line or a limit of 0 gives
  // empty content, not an error.
  std::size_t range_begin = text.size(), range_end = text.size();
  // Goes on after the limit is reached, because total_lines covers the whole file. For "a\nb\nc"
  // with offset 2 and limit 1, the range is "b\n", one line returned of three. A final newline
  // starts no further line.
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t next = text.find('\n', pos);
    next = next == std::string::npos ? text.size() : next + 1;
    ++total_lines;
    if (total_lines >= start_line && returned < line_limit) {
      if (returned == 0) range_begin = pos;
      range_end = next;
      ++returned;
    }
    pos = next;
  }
  if (returned == 0) range_begin = range_end = text.size();
  const std::string_view range = std::string_view(text).substr(range_begin, range_end - range_begin);
  auto [shown, was_cut] = truncate_at_char_boundary(range, cut);
  // lines_returned counts the lines chosen before the byte budget was applied, so a truncated
  // reply can show fewer.
  json out = {{"file_path", file_path},   {"content", std::string(shown)}, {"size", bytes_read},
              {"start_line", start_line}, {"lines_returned", returned},    {"total_lines", total_lines}};
  if (was_cut) {
    out["truncated"] = true;
    out["message"] = kReadRangeTruncatedMessage;
  }
  FileState state;
  // The offset is set even when the range covers the whole file, which keeps this record from
  // answering a later whole read.
  state.offset = start_line;
  state.limit = line_limit;
  state.content = std::string(shown);
  state.modified_secs = *modified;
  record_file_state(cache, path, std::move(state));
  touch_file_state(cache, path, hash);
  return workspace_tool_result("Read", out);
}

ReadTool::ReadTool()
    : FileTool({.name = "Read",
                .fallback_description = kReadFallbackDescription,
                .body = &run_read,
                .read_only = true}) {}

}  // namespace tarvo::runtime::tools::file
