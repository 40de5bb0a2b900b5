#pragma once
// The encoded layers real writers wrap a secret in, each with the pieces of it that must not survive a
// masking: base64 (standard and URL-safe, padded or not) of the value's UTF-16 bytes (a shell's encoded
// command), of base64, of a gzip, zlib, raw deflate, bzip2 or xz stream, of a zip member; glued after a path
// or a letter; nested several layers deep; a stream longer than the program reads with the value past that
// point; layers past the depth the program reads.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>

#include "common/base64.h"
#include "support/secret_spellings.h"

namespace tarvo::testing {

namespace layer_detail {

// `data` deflated: gzip (window 16 + 15), zlib (15) or raw (-15).
inline std::string deflated(std::string_view data, int window) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, window, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate did not finish");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

inline std::string bzip2(std::string_view data) {
  unsigned size = static_cast<unsigned>(data.size() + data.size() / 100 + 1024);
  std::string out(size, '\0');
  if (BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(data.data()), static_cast<unsigned>(data.size()),
                               9, 0, 0) != BZ_OK)
    throw std::runtime_error("bzip2 failed");
  out.resize(size);
  return out;
}

inline std::string xz(std::string_view data) {
  std::string out(lzma_stream_buffer_bound(data.size()), '\0');
  std::size_t used = 0;
  if (lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const std::uint8_t*>(data.data()),
                              data.size(), reinterpret_cast<std::uint8_t*>(out.data()), &used, out.size()) != LZMA_OK)
    throw std::runtime_error("xz failed");
  out.resize(used);
  return out;
}

// A zip archive of one member `name` holding `data`, deflated or stored.
inline std::string zip_of(std::string_view name, std::string_view data, bool deflate) {
  std::string out(data.size() + 4096, '\0');
  std::size_t used = 0;
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_set_option(a, "zip", "compression", deflate ? "deflate" : "store");
  archive_write_set_bytes_in_last_block(a, 1);
  if (archive_write_open_memory(a, out.data(), out.size(), &used) != ARCHIVE_OK)
    throw std::runtime_error(archive_error_string(a));
  archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, std::string(name).c_str());
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, 0644);
  archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
  archive_write_header(a, e);
  archive_write_data(a, data.data(), data.size());
  archive_entry_free(e);
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

inline std::string b64(std::string_view bytes, bool url_safe = false, bool padded = true) {
  return base64_encode(bytes, url_safe ? Base64Alphabet::UrlSafe : Base64Alphabet::Standard,
                       padded ? Base64Padding::Padded : Base64Padding::Unpadded);
}

// Sixteen characters from the middle of an encoded run: gone when the run is masked.
inline std::string middle_of(std::string_view run) {
  return std::string(run.substr(run.size() / 2 - 8, 16));
}

}  // namespace layer_detail

// Each layer of `secret` within words ("failed with … at conv-7f3a2b91").
inline std::vector<SecretSpelling> secret_layer_spellings(const std::string& secret) {
  using namespace layer_detail;
  using spelling_detail::utf16;
  std::vector<SecretSpelling> out;
  const auto add = [&](std::string name, std::string before, const std::string& run) {
    out.push_back({std::move(name), "failed with " + before + run + " at conv-7f3a2b91", {middle_of(run), secret}});
  };
  const std::string command = "Write-Output '" + secret + "'";
  const std::string config = R"({"env":{"SERVICE_TOKEN":")" + spelling_detail::json_inner(secret) + R"("}})";
  add("base64 of UTF-16LE", "powershell -EncodedCommand ", b64(utf16(command, true)));
  add("base64 of UTF-16BE", "data ", b64(utf16(command, false)));
  add("base64url of UTF-16LE, unpadded", "data ", b64(utf16(command, true), true, false));
  add("base64 of base64", "blob ", b64(b64(config)));
  add("base64url of base64url, unpadded", "blob ", b64(b64(config, true, false), true, false));
  add("gzip in base64", "stream ", b64(deflated(config, 16 + MAX_WBITS)));
  add("zlib in base64url, unpadded", "stream ", b64(deflated(config, MAX_WBITS), true, false));
  add("raw deflate in base64", "stream ", b64(deflated(config, -MAX_WBITS)));
  add("bzip2 in base64", "stream ", b64(bzip2(config)));
  add("xz in base64", "stream ", b64(xz(config)));
  add("deflated zip member in base64", "archive ", b64(zip_of("servers.json", config, true)));
  add("stored zip member in base64", "archive ", b64(zip_of("servers.json", config, false)));
  add("gzip in base64 glued to a path", "GET /dl/", b64(deflated(config, 16 + MAX_WBITS)));
  add("raw deflate in base64 glued to a path", "GET /v2/blob/", b64(deflated(config, -MAX_WBITS)));
  add("UTF-16LE in base64 glued to a letter", "id=x", b64(utf16(command, true), true, false));
  add("base64 of base64 glued to a path", "GET /a/", b64(b64(config)));
  // base64 over gzip over base64 over a zip member: four layers.
  add("zip in base64 in gzip in base64", "nested ",
      b64(deflated("payload=" + b64(zip_of("c.json", config, true)), 16 + MAX_WBITS)));
  add("xz over bzip2 over UTF-16 in base64", "nested ", b64(xz(bzip2(utf16(command, true)))));
  // One stream longer than the program reads, the value past that point: the run goes whole.
  std::string long_text;
  while (long_text.size() < (std::size_t{5} << 20)) long_text += "line of an ordinary log ";
  add("gzip of 5 MiB, the value at its end", "stream ", b64(deflated(long_text + config, 16 + MAX_WBITS)));
  // Six layers of base64, past the depth the program reads: the run goes whole.
  std::string deep = config;
  for (int i = 0; i < 6; ++i) deep = b64(deep);
  add("six layers of base64", "blob ", deep);
  return out;
}

}  // namespace tarvo::testing
