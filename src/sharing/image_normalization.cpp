/*
 * Converts a JPEG or PNG into a freshly encoded image held in memory, or only reports what its
 * header says. Both entry points share one opening step that picks the format from the leading
 * bytes, starts the matching decoder and enforces the size limits before pixels are allocated.
 * Conversion then reads the orientation, decodes to tightly packed rows, rearranges them if needed
 * and encodes into a capped sink. Library errors jump back to small functions returning bool, and
 * their text waits in the reader or writer struct for the caller to wrap. Orientation must be read
 * before decoding.
 */
#include "sharing/image_normalization.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>

#include <jpeglib.h>
#include <png.h>

namespace tarvo::sharing {

namespace {

// Loading polls for cancellation once per chunk, so this bounds how much is read between two
// checks.
constexpr std::size_t kReadChunk = 65536;
// The sink checks cancellation and the cap on each write, so this slice size sets how soon an
// encoder notices either.
constexpr std::size_t kEncodeChunk = 4096;

// libjpeg and libpng report errors by longjmp: every call that may fail runs in a small frame of its own
// that holds no C++ object, and the message is kept for the cause.
struct JpegError {
  // Must stay the first member: libjpeg hands back a pointer to this field, and jpeg_error_exit
  // casts it to the whole JpegError.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// libjpeg requires that error_exit does not return. The message is formatted before the jump so
// that the caller can still read it from the struct.
void jpeg_error_exit(j_common_ptr info) {
  auto* err = reinterpret_cast<JpegError*>(info->err);
  (*info->err->format_message)(info, err->message);
  std::longjmp(err->jump, 1);
}

void jpeg_silent(j_common_ptr, int) {}

// The standard error manager, but an error jumps back to the caller's setjmp and warnings say nothing.
jpeg_error_mgr* jpeg_quiet_errors(JpegError& err) {
  jpeg_error_mgr* mgr = jpeg_std_error(&err.mgr);
  // The overrides must follow jpeg_std_error, which fills in every callback with its default.
  err.mgr.error_exit = jpeg_error_exit;
  err.mgr.emit_message = jpeg_silent;
  return mgr;
}

struct PngError {
  std::jmp_buf jump;
  char message[256];
};

void png_error_fn(png_structp png, png_const_charp text) {
  auto* err = static_cast<PngError*>(png_get_error_ptr(png));
  // Longer texts are cut to 255 characters plus the terminator. The copy is needed because the
  // text need not outlive the jump.
  std::snprintf(err->message, sizeof err->message, "%s", text ? text : "png error");
  std::longjmp(err->jump, 1);
}

void png_warning_fn(png_structp, png_const_charp) {}

// ---- JPEG reading ----

struct JpegReader {
  // After jpeg_open this points at err in the same object, so a reader must not be copied or moved
  // once it is open.
  jpeg_decompress_struct cinfo{};
  JpegError err{};
  // Set once creation has succeeded, so the destructor does not destroy a decoder that was never
  // set up.
  bool created = false;
  ~JpegReader() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }
};

// Takes either an open file or a memory block; data and size are ignored when file is set. The
// block must outlive the reader, which reads from it again while decoding.
bool jpeg_open(JpegReader* r, const std::uint8_t* data, std::size_t size, std::FILE* file) {
  r->cinfo.err = jpeg_quiet_errors(r->err);
  if (setjmp(r->err.jump)) return false;
  jpeg_create_decompress(&r->cinfo);
  r->created = true;
  // Can only be set after creation, which builds the memory manager that mem points to.
  r->cinfo.mem->max_memory_to_use = static_cast<long>(kShareImageMemoryLimit);
  if (file)
    jpeg_stdio_src(&r->cinfo, file);
  else
    jpeg_mem_src(&r->cinfo, data, static_cast<unsigned long>(size));
  // Must precede jpeg_read_header, because libjpeg discards APP1 segments it was not told to keep.
  // The limit 0xffff covers the longest possible segment, so none is cut short.
  jpeg_save_markers(&r->cinfo, JPEG_APP0 + 1, 0xffff);
  jpeg_read_header(&r->cinfo, TRUE);
  // Set after the header is read, since jpeg_read_header chooses a default output space. Grey
  // images therefore also come out with three components.
  r->cinfo.out_color_space = JCS_RGB;
  // Fills in the output width, height and component count without starting decompression, which is
  // what open_image reads.
  jpeg_calc_output_dimensions(&r->cinfo);
  return true;
}

// Needs a successful jpeg_open and a buffer of output_width * output_height * output_components
// bytes. Rows are packed without padding: at 100 pixels wide the stride is 300, so row 2 starts at
// byte 600.
bool jpeg_decode(JpegReader* r, std::uint8_t* pixels) {
  if (setjmp(r->err.jump)) return false;
  jpeg_start_decompress(&r->cinfo);
  const std::size_t stride = static_cast<std::size_t>(r->cinfo.output_width) * r->cinfo.output_components;
  while (r->cinfo.output_scanline < r->cinfo.output_height) {
    JSAMPROW row = pixels + static_cast<std::size_t>(r->cinfo.output_scanline) * stride;
    // Advances output_scanline, which both ends the loop and selects the next row's address.
    jpeg_read_scanlines(&r->cinfo, &row, 1);
  }
  jpeg_finish_decompress(&r->cinfo);
  return true;
}

// The TIFF block of the first APP1 segment that begins "Exif\0\0".
std::string_view jpeg_exif_block(const JpegReader& r) {
  for (auto* m = r.cinfo.marker_list; m; m = m->next) {
    // The length test keeps the comparison below within the segment. APP1 also carries other data
    // such as XMP, hence the prefix check.
    if (m->marker != JPEG_APP0 + 1 || m->data_length < 6) continue;
    if (std::memcmp(m->data, "Exif\0\0", 6) != 0) continue;
    // The view points into memory owned by libjpeg, which is released when decompression finishes,
    // so it must be used before jpeg_decode.
    return {reinterpret_cast<const char*>(m->data) + 6, m->data_length - 6};
  }
  return {};
}

// ---- PNG reading ----

struct PngMemory {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::size_t offset = 0;
};

void png_read_memory(png_structp png, png_bytep out, png_size_t length) {
  auto* src = static_cast<PngMemory*>(png_get_io_ptr(png));
  // offset never exceeds size, so the subtraction cannot wrap, whereas offset + length might.
  // png_error does not return.
  if (src->size - src->offset < length) png_error(png, "unexpected end of image data");
  std::memcpy(out, src->data + src->offset, length);
  src->offset += length;
}

struct PngReader {
  png_structp png = nullptr;
  png_infop info = nullptr;
  PngError err{};
  // libpng keeps the address of this member as its read state, so the reader must stay in place
  // while in use.
  PngMemory memory;
  ~PngReader() {
    if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
  }
};

bool png_open(PngReader* r, const std::uint8_t* data, std::size_t size, std::FILE* file) {
  r->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &r->err, png_error_fn, png_warning_fn);
  if (!r->png) return false;
  r->info = png_create_info_struct(r->png);
  if (!r->info) return false;
  // Later libpng errors land here. Both create calls above report failure by returning null, so
  // they can be checked before the jump target exists.
  if (setjmp(r->err.jump)) return false;
  // Raises libpng's own limits on the sides, so that large images reach check_image_pixels and
  // fail there with the conversion's message.
  png_set_user_limits(r->png, 0x7fffffff, 0x7fffffff);
  png_set_chunk_malloc_max(r->png, kShareImageMemoryLimit);
  if (file) {
    png_init_io(r->png, file);
  } else {
    r->memory = {data, size, 0};
    png_set_read_fn(r->png, &r->memory, png_read_memory);
  }
  png_read_info(r->png, r->info);
  return true;
}

// The decoder's own buffer: palette expanded, transparency as alpha, 16-bit samples kept.
std::uint64_t png_native_bytes(const PngReader& r) {
  const auto w = png_get_image_width(r.png, r.info);
  const auto h = png_get_image_height(r.png, r.info);
  const int type = png_get_color_type(r.png, r.info);
  const bool trns = png_get_valid(r.png, r.info, PNG_INFO_tRNS) != 0;
  // A palette image reports one channel but expands to RGB, hence 3. With a tRNS chunk a 1000 x
  // 500 palette image counts 4 channels of 1 byte, 2,000,000 bytes.
  std::uint64_t channels = type == PNG_COLOR_TYPE_PALETTE ? 3 : png_get_channels(r.png, r.info);
  if (trns && !(type & PNG_COLOR_MASK_ALPHA)) channels += 1;
  // Samples below 8 bits are counted as a full byte each, as they are after expansion.
  const std::uint64_t depth = png_get_bit_depth(r.png, r.info) == 16 ? 2 : 1;
  std::uint64_t bytes = 0;
  // The sides are limited to 31 bits by png_open, so w * h fits; the further factor may not.
  // Overflow yields the maximum, which open_image then rejects as over the memory limit.
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(w) * h, channels * depth, &bytes))
    return std::numeric_limits<std::uint64_t>::max();
  return bytes;
}

// RGBA8 whatever the stored layout.
bool png_decode(PngReader* r, std::uint8_t* pixels) {
  if (setjmp(r->err.jump)) return false;
  // Expands palettes to RGB, low-depth grey to 8 bits and tRNS to an alpha channel. These requests
  // must come before png_read_update_info, which applies them to the reported row layout.
  png_set_expand(r->png);
  png_set_scale_16(r->png);
  png_set_gray_to_rgb(r->png);
  // Gives images without alpha an opaque fourth byte; an alpha channel that is already there is
  // kept.
  png_set_add_alpha(r->png, 0xff, PNG_FILLER_AFTER);
  // 7 for an Adam7 image, otherwise 1. Each pass goes over the same rows and fills in more pixels,
  // so the buffer must be kept between passes.
  const int passes = png_set_interlace_handling(r->png);
  png_read_update_info(r->png, r->info);
  const std::size_t w = png_get_image_width(r->png, r->info);
  const std::size_t h = png_get_image_height(r->png, r->info);
  // The caller allocates exactly w * 4 bytes per row, so any other layout has to stop here before
  // rows are written. The error returns through the setjmp above.
  if (png_get_rowbytes(r->png, r->info) != w * 4) png_error(r->png, "unexpected row layout");
  for (int pass = 0; pass < passes; ++pass)
    for (std::size_t y = 0; y < h; ++y) png_read_row(r->png, pixels + y * w * 4, nullptr);
  // Reads on to the end chunk, so a file that breaks off after its pixels still fails.
  png_read_end(r->png, nullptr);
  return true;
}

// Finds only a chunk that png_read_info has already met, meaning one placed before the pixel data.
// PNG stores the TIFF block without the "Exif" prefix used in JPEG, so nothing is cut off. The
// bytes belong to the info struct.
std::string_view png_exif_block(const PngReader& r) {
  png_uint_32 length = 0;
  png_bytep data = nullptr;
  if (png_get_eXIf_1(r.png, r.info, &length, &data) == 0 || !data) return {};
  return {reinterpret_cast<const char*>(data), length};
}

// ---- orientation ----

// Where source pixel (x, y) lands for EXIF orientations 2 to 8; 5 to 8 swap the sides.
std::vector<std::uint8_t> orient_pixels(const std::vector<std::uint8_t>& src, std::uint32_t& width,
                                        std::uint32_t& height, int orientation, std::size_t channels) {
  const std::size_t w = width;
  const std::size_t h = height;
  const bool swap = orientation >= 5;
  // Row length of the output: a turned image is as wide as the source is high.
  const std::size_t ow = swap ? h : w;
  // The same size even when the sides swap. The mapping is one to one, so every output pixel is
  // written once.
  std::vector<std::uint8_t> out(src.size());
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      std::size_t dx = x;
      std::size_t dy = y;
      switch (orientation) {
        case 2:
          dx = w - 1 - x;
          break;
        case 3:
          dx = w - 1 - x;
          dy = h - 1 - y;
          break;
        case 4:
          dy = h - 1 - y;
          break;
        case 5:
          dx = y;
          dy = x;
          break;
        // A quarter turn clockwise. With w = 3 and h = 2 the output is 2 wide: source (0, 0) goes
        // to (1, 0), index 1, and source (2, 1) goes to (0, 2), index 4.
        case 6:
          dx = h - 1 - y;
          dy = x;
          break;
        case 7:
          dx = h - 1 - y;
          dy = w - 1 - x;
          break;
        case 8:
          dx = y;
          dy = w - 1 - x;
          break;
        default:
          break;
      }
      std::memcpy(&out[(dy * ow + dx) * channels], &src[(y * w + x) * channels], channels);
    }
  }
  // The sides are in-out parameters; the caller must encode with the new values.
  if (swap) std::swap(width, height);
  return out;
}

// ---- encoding ----

struct JpegSink {
  // Must stay first, since the callbacks cast cinfo->dest back to JpegSink.
  jpeg_destination_mgr mgr;
  // Not owned. The caller must set it before jpeg_encode, as the flush dereferences it.
  ShareImageOutput* output;
  std::uint8_t buffer[kEncodeChunk];
};

void jpeg_sink_init(j_compress_ptr cinfo) {
  auto* sink = reinterpret_cast<JpegSink*>(cinfo->dest);
  sink->mgr.next_output_byte = sink->buffer;
  sink->mgr.free_in_buffer = kEncodeChunk;
}

void jpeg_sink_flush(j_compress_ptr cinfo, std::size_t n) {
  auto* sink = reinterpret_cast<JpegSink*>(cinfo->dest);
  // Reduced to a bool so that the write's result object is destroyed before the longjmp, which
  // would skip its destructor.
  const bool ok = sink->output->write({sink->buffer, n}).has_value();
  if (!ok) {
    auto* err = reinterpret_cast<JpegError*>(cinfo->err);
    std::snprintf(err->message, sizeof err->message, "output refused");
    std::longjmp(err->jump, 1);
  }
}

// libjpeg calls this when the buffer is full and expects the whole buffer to be written, whatever
// free_in_buffer says. Returning TRUE tells it to go on; FALSE would suspend compression.
boolean jpeg_sink_empty(j_compress_ptr cinfo) {
  jpeg_sink_flush(cinfo, kEncodeChunk);
  jpeg_sink_init(cinfo);
  return TRUE;
}

void jpeg_sink_term(j_compress_ptr cinfo) {
  auto* sink = reinterpret_cast<JpegSink*>(cinfo->dest);
  // Writes only the filled part: with 1096 bytes free, 4096 - 1096 = 3000 bytes go out. It runs
  // inside jpeg_finish_compress, so a refusal here still fails jpeg_encode.
  jpeg_sink_flush(cinfo, kEncodeChunk - sink->mgr.free_in_buffer);
}

struct JpegWriter {
  jpeg_compress_struct cinfo{};
  JpegError err{};
  JpegSink sink{};
  bool created = false;
  ~JpegWriter() {
    if (created) jpeg_destroy_compress(&cinfo);
  }
};

// Expects packed RGB rows of width * 3 bytes and a writer whose sink already has its output. False
// means that either libjpeg or the sink stopped the work, with the reason in err.message.
bool jpeg_encode(JpegWriter* w, const std::uint8_t* rgb, std::uint32_t width, std::uint32_t height) {
  w->cinfo.err = jpeg_quiet_errors(w->err);
  if (setjmp(w->err.jump)) return false;
  jpeg_create_compress(&w->cinfo);
  w->created = true;
  w->sink.mgr.init_destination = jpeg_sink_init;
  w->sink.mgr.empty_output_buffer = jpeg_sink_empty;
  w->sink.mgr.term_destination = jpeg_sink_term;
  // Must come after jpeg_create_compress, which clears the struct apart from its error manager.
  w->cinfo.dest = &w->sink.mgr;
  w->cinfo.image_width = width;
  w->cinfo.image_height = height;
  w->cinfo.input_components = 3;
  w->cinfo.in_color_space = JCS_RGB;
  // Needs in_color_space to be set already, since the defaults depend on it. It also resets the
  // quality and sampling, so those are set afterwards.
  jpeg_set_defaults(&w->cinfo);
  // Quality 95 scales the standard tables by 10%: (entry * 10 + 50) / 100, at least 1, baseline-clamped.
  jpeg_set_quality(&w->cinfo, 95, TRUE);
  // The defaults store colour at half resolution in both directions; factors of 1 keep every
  // component at full resolution.
  for (int c = 0; c < w->cinfo.num_components; ++c) {
    w->cinfo.comp_info[c].h_samp_factor = 1;
    w->cinfo.comp_info[c].v_samp_factor = 1;
  }
  w->cinfo.optimize_coding = FALSE;
  w->cinfo.write_JFIF_header = TRUE;
  jpeg_start_compress(&w->cinfo, TRUE);
  const std::size_t stride = static_cast<std::size_t>(width) * 3;
  while (w->cinfo.next_scanline < w->cinfo.image_height) {
    // libjpeg's row type is not const, but the compressor only reads these rows.
    JSAMPROW row = const_cast<std::uint8_t*>(rgb) + static_cast<std::size_t>(w->cinfo.next_scanline) * stride;
    jpeg_write_scanlines(&w->cinfo, &row, 1);
  }
  jpeg_finish_compress(&w->cinfo);
  return true;
}

void png_sink_write(png_structp png, png_bytep data, png_size_t length) {
  auto* output = static_cast<ShareImageOutput*>(png_get_io_ptr(png));
  // libpng hands over whole chunks; pass them on in encoder-sized slices.
  for (png_size_t at = 0; at < length; at += kEncodeChunk) {
    // The last slice is shorter: 10,000 bytes go out as 4096, 4096 and 1808.
    const std::size_t n = std::min<std::size_t>(kEncodeChunk, length - at);
    if (!output->write({data + at, n}).has_value()) png_error(png, "output refused");
  }
}

// Has to exist although it does nothing: given a null flush function, libpng may use its stdio
// default, which would treat the output pointer as a FILE.
void png_sink_flush(png_structp) {}

struct PngWriter {
  png_structp png = nullptr;
  png_infop info = nullptr;
  PngError err{};
  ~PngWriter() {
    if (png) png_destroy_write_struct(&png, info ? &info : nullptr);
  }
};

// The row pointers are built by the caller, because a vector in this frame would not be destroyed
// properly by a longjmp. Each row must hold width * 4 bytes of RGBA.
bool png_encode(PngWriter* w, ShareImageOutput* output, png_bytep* rows, std::uint32_t width,
                std::uint32_t height) {
  w->png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &w->err, png_error_fn, png_warning_fn);
  if (!w->png) return false;
  w->info = png_create_info_struct(w->png);
  if (!w->info) return false;
  if (setjmp(w->err.jump)) return false;
  png_set_write_fn(w->png, output, png_sink_write, png_sink_flush);
  // The fastest zlib level, paid for with larger output, which counts against the sink's cap.
  png_set_compression_level(w->png, 1);
  png_set_filter(w->png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  png_set_IHDR(w->png, w->info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(w->png, w->info);
  png_write_image(w->png, rows);
  png_write_end(w->png, nullptr);
  return true;
}

Error coded_error(std::string message, const char* cause) { return Error(std::move(message), Error(cause)); }

// The header of an image held in memory or an open file: its kind, sides and decoded size, checked against
// the limits in the conversion's order.
struct OpenedImage {
  // Decides which of the two readers is in use; the other stays unopened and its destructor does
  // nothing.
  ShareImageKind kind = ShareImageKind::Other;
  JpegReader jpeg;
  PngReader png;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t decoded_bytes = 0;
};

Status open_image(OpenedImage& image, std::string_view head, const std::uint8_t* data, std::size_t size,
                  std::FILE* file, const char* open_failure) {
  // Only the first 16 bytes choose the decoder; the file name plays no part.
  auto kind = image_format_kind(detect_image_format(head.substr(0, 16)));
  if (!kind) return fail(kind.error());
  if (*kind == ShareImageKind::Other) return fail("仅支持安全转换 JPEG 和 PNG 图片");
  image.kind = *kind;
  if (image.kind == ShareImageKind::Jpeg) {
    if (!jpeg_open(&image.jpeg, data, size, file))
      return fail(coded_error(open_failure, image.jpeg.err.message));
    image.width = image.jpeg.cinfo.output_width;
    image.height = image.jpeg.cinfo.output_height;
    image.decoded_bytes = static_cast<std::uint64_t>(image.width) * image.height *
                          static_cast<std::uint64_t>(image.jpeg.cinfo.output_components);
  } else {
    if (!png_open(&image.png, data, size, file))
      return fail(coded_error(open_failure, image.png.err.message));
    image.width = png_get_image_width(image.png.png, image.png.info);
    image.height = png_get_image_height(image.png.png, image.png.info);
    image.decoded_bytes = png_native_bytes(image.png);
  }
  // Runs on header values alone, so an oversized image is refused before its pixels are allocated
  // or decoded.
  if (auto s = check_image_pixels(image.width, image.height); !s) return s;
  if (image.decoded_bytes == 0 || image.decoded_bytes > kShareImageMemoryLimit)
    return fail("图片解码内存超过安全转换上限");
  return {};
}

}  // namespace

Status ShareImageOutput::write(std::span<const std::uint8_t> bytes) {
  if (cancel_.is_cancelled()) return fail(kShareCancelled);
  // A slice goes in whole or not at all: with a cap of 10,000 and 8192 written, room is 1808, so a
  // 4096-byte slice is refused and nothing is appended.
  const std::uint64_t room = written_ >= cap_ ? 0 : cap_ - written_;
  if (room < bytes.size()) {
    // Lets normalize_share_image tell this refusal from an encoder fault, since the codecs report
    // both as a failed encode.
    cap_exceeded_ = true;
    return fail("安全转换后的图片超过单文件分享上限");
  }
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  if (__builtin_add_overflow(written_, bytes.size(), &written_))
    written_ = std::numeric_limits<std::uint64_t>::max();
  return {};
}

Result<int> exif_orientation(std::string_view tiff) {
  if (tiff.size() < 8) return fail("EXIF 数据不完整");
  bool little = false;
  if (tiff.substr(0, 2) == "II")
    little = true;
  else if (tiff.substr(0, 2) != "MM")
    return fail("EXIF 字节序无效");
  // Neither reader checks bounds, so each offset has to be tested before use.
  auto u16 = [&](std::size_t at) -> std::uint32_t {
    const auto a = static_cast<std::uint8_t>(tiff[at]);
    const auto b = static_cast<std::uint8_t>(tiff[at + 1]);
    return little ? (a | (b << 8)) : ((a << 8) | b);
  };
  auto u32 = [&](std::size_t at) -> std::uint32_t {
    return little ? (u16(at) | (u16(at + 2) << 16)) : ((u16(at) << 16) | u16(at + 2));
  };
  if (u16(2) != 42) return fail("EXIF 标记无效");
  const std::size_t ifd = u32(4);
  if (ifd + 2 > tiff.size()) return fail("EXIF 目录越界");
  const std::size_t count = u16(ifd);
  // An entry takes 12 bytes: a directory at offset 8 with 3 entries needs 8 + 2 + 36 = 46 bytes.
  // This check covers every read in the loop.
  if (ifd + 2 + count * 12 > tiff.size()) return fail("EXIF 目录越界");
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t entry = ifd + 2 + i * 12;
    if (u16(entry) != 0x0112) continue;
    // Reading the first two bytes works in both byte orders: 00 06 00 00 under "MM" and 06 00 00
    // 00 under "II" both give 6.
    const auto value = static_cast<int>(u16(entry + 8));  // SHORT, stored left-justified in the value field
    // The first matching entry decides, and a value outside 1 to 8 counts as upright instead of
    // failing.
    return (value >= 1 && value <= 8) ? value : 1;
  }
  return 1;
}

Result<ShareImageInfo> probe_share_image_file(const std::filesystem::path& path, std::uint64_t size_cap) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return fail(Error("无法读取图片元数据：" + path.string(), Error(ec.message())));
  if (size == 0 || size > size_cap) return fail("图片大小超出安全转换范围");
  // Declared before image, so the decoder that reads from it is destroyed first.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return fail(Error("无法读取图片：" + path.string(), Error(std::strerror(errno))));
  char head[16] = {};
  const std::size_t got = std::fread(head, 1, sizeof head, file.get());
  // The decoder parses the file from its start, so the bytes taken for format detection have to be
  // given back.
  std::rewind(file.get());
  OpenedImage image;
  if (auto s = open_image(image, {head, got}, nullptr, 0, file.get(), "无法读取图片解码信息"); !s)
    return fail(s.error());
  return ShareImageInfo{image.kind, image.width, image.height, image.decoded_bytes};
}

// Polls the token between stages because the decode functions do not look at it: a decode that has
// started runs to its end. While encoding, the sink checks it on every write.
Result<NormalizedShareImage> normalize_share_image(const std::filesystem::path& path,
                                                   std::string_view file_name, std::uint64_t byte_cap,
                                                   const CancelToken& cancel) {
  if (auto s = check_share_cancelled(cancel); !s) return fail(s.error());
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return fail(Error("无法读取图片元数据：" + path.string(), Error(ec.message())));
  if (size == 0 || size > byte_cap) return fail("图片大小超出安全转换范围");
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(Error("无法读取图片：" + path.string(), Error(std::strerror(errno))));
  std::vector<std::uint8_t> data;
  data.reserve(size);
  std::vector<char> chunk(kReadChunk);
  for (;;) {
    if (auto s = check_share_cancelled(cancel); !s) return fail(s.error());
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    if (in.bad()) return fail(Error("无法读取图片：" + path.string(), Error("read failed")));
    // The last read may be short and still deliver data: 70,000 bytes arrive as 65,536 and then
    // 4464 with eof set. A file of exactly 65,536 bytes ends with an empty read instead.
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got == 0) break;
    // A file that grew since its size was read must not pull more than the cap into memory.
    if (data.size() + got > byte_cap) return fail("图片大小超出安全转换范围");
    data.insert(data.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got));
    if (in.eof()) break;
  }
  in.close();
  if (auto s = check_share_cancelled(cancel); !s) return fail(s.error());
  // The file may have shrunk to nothing since its size was checked.
  if (data.empty()) return fail("图片大小超出安全转换范围");

  // The open decoder keeps pointing into data, so that vector must stay unchanged until decoding
  // is over.
  OpenedImage image;
  const std::string_view head(reinterpret_cast<const char*>(data.data()),
                              std::min<std::size_t>(16, data.size()));
  if (auto s = open_image(image, head, data.data(), data.size(), nullptr, "图片无法完整解码"); !s)
    return fail(s.error());
  if (auto s = check_share_cancelled(cancel); !s) return fail(s.error());
  if (auto s = check_image_buffer(image.width, image.height, image.kind); !s) return fail(s.error());

  const bool png = image.kind == ShareImageKind::Png;
  // Must happen before jpeg_decode, since finishing decompression frees the saved markers.
  auto orientation = exif_orientation(png ? png_exif_block(image.png) : jpeg_exif_block(image.jpeg));
  // No EXIF block at all means upright; a block that is present but damaged is a failure.
  const bool has_exif = !(png ? png_exif_block(image.png) : jpeg_exif_block(image.jpeg)).empty();
  // An empty block makes exif_orientation fail as too short, so the missing case replaces that
  // error with 1.
  if (!has_exif) orientation = 1;
  if (!orientation) return fail(image_error_context(orientation.error(), "无法读取图片方向"));
  if (auto s = check_share_cancelled(cancel); !s) return fail(s.error());

  const std::size_t channels = png ? 4 : 3;
  // Sized by the layout the decoders write, 4 bytes per pixel for PNG and 3 for JPEG, not by
  // decoded_bytes, which can reach 8 per pixel for 16-bit PNG.
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(image.width) * image.height * channels);
  const bool decoded = png ? png_decode(&image.png, pixels.data()) : jpeg_decode(&image.jpeg, pixels.data());
  if (!decoded)
    return fail(coded_error("图片无法完整解码", png ? image.png.err.message : image.jpeg.err.message));
  if (auto s = check_share_cancelled(cancel); !s) return fail(s.error());
  std::uint32_t width = image.width;
  std::uint32_t height = image.height;
  // From here on only the local width and height are valid, because orientations 5 to 8 swap them.
  if (*orientation != 1) pixels = orient_pixels(pixels, width, height, *orientation, channels);
  if (auto s = check_image_pixels(width, height); !s) return fail(s.error());
  if (auto s = check_share_cancelled(cancel); !s) return fail(s.error());

  ShareImageOutput output(cancel, byte_cap);
  bool encoded = false;
  const char* cause = "";
  if (png) {
    std::vector<png_bytep> rows(height);
    // The rows point into pixels, which must not be resized until encoding is done.
    for (std::size_t y = 0; y < height; ++y) rows[y] = pixels.data() + y * width * 4;
    PngWriter writer;
    encoded = png_encode(&writer, &output, rows.data(), width, height);
    if (!encoded) cause = writer.err.message;
    // Cancellation and the cap are tested before the encoder's own failure, because a refused
    // write also appears as a failed encode with only "output refused" as its cause.
    if (auto s = check_share_cancelled(cancel); !s) return fail(s.error());
    if (output.cap_exceeded()) return fail("安全转换后的图片超过单文件分享上限");
    if (!encoded) return fail(coded_error("无法安全编码 PNG 图片", cause));
  } else {
    auto writer = std::make_unique<JpegWriter>();
    writer->sink.output = &output;
    encoded = jpeg_encode(writer.get(), pixels.data(), width, height);
    // Copied because the message lives inside the writer, which is freed on the next line.
    const std::string jpeg_cause = writer->err.message;
    writer.reset();
    if (auto s = check_share_cancelled(cancel); !s) return fail(s.error());
    if (output.cap_exceeded()) return fail("安全转换后的图片超过单文件分享上限");
    if (!encoded) return fail(coded_error("无法安全编码 JPEG 图片", jpeg_cause.c_str()));
  }
  if (output.bytes().empty() || output.bytes().size() > byte_cap)
    return fail("安全转换后的图片超过单文件分享上限");
  auto name = normalized_image_file_name(file_name, png ? "png" : "jpg");
  if (!name) return fail(name.error());
  return NormalizedShareImage{std::move(output.bytes()), *name, png ? "png" : "jpeg"};
}

}  // namespace tarvo::sharing
