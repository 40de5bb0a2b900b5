// WeChat CDN attachment download: a 64 MiB attachment enciphered with AES-128-ECB, fetched from a loopback
// CDN, deciphered and hashed while it streams into the temporary file, then named by its content. Bound:
// peak resident growth during the download at most 8 MiB (the body is never held whole). The anchor is
// the same deciphering and hashing over the same bytes already in memory, measured in the same run.
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "common/async/block_on.h"
#include "common/async/runtime.h"
#include "common/async/task.h"
#include "common/base64.h"
#include "common/sha256.h"
#include "connector/im/wechat/media.h"
#include "support/http_test_server.h"

namespace fs = std::filesystem;
namespace wechat = tarvo::connector::im::wechat;

namespace {

// Writes an enciphered file whose plaintext digest is known, serves it from a local HTTP server
// and downloads it through download_wechat_media. The digest predicts the stored file's name, so
// one comparison checks both deciphering and hashing. Time and memory growth are taken around the
// same download. Only afterwards is the whole ciphertext loaded for the in-memory anchor, so those
// 64 MiB cannot count towards the measured growth.
constexpr std::uint64_t kSize = 64ull << 20;
// A multiple of the 16-byte AES block, and kSize is exactly 256 of these pieces, so the writing
// loop ends precisely at kSize.
constexpr std::size_t kPiece = 256 * 1024;

// A fixed formula gives the writer, the reference and the anchor the same key without passing it
// around. The cast wraps the last byte: 15 * 17 + 3 = 258 becomes 2.
wechat::AesKey128 bench_key() {
  wechat::AesKey128 key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 17 + 3);
  return key;
}

// Each byte depends only on its position in the attachment, so a piece can be made without the
// ones before it. From offset 0 the values run 0, 131, 11, since 262 % 251 is 11.
std::string plain_piece(std::uint64_t offset) {
  std::string piece(kPiece, '\0');
  for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>((offset + i) * 131 % 251);
  return piece;
}

// The enciphered attachment on disk, written piece by piece; the plaintext's digest.
std::string write_cipher_file(const fs::path& path) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const auto key = bench_key();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
  std::ofstream out(path, std::ios::binary);
  tarvo::Sha256 hash;
  // EVP_EncryptUpdate may write up to one block less a byte more than its input, so the buffer has
  // a block to spare.
  std::string cipher(kPiece + 16, '\0');
  int n = 0;
  for (std::uint64_t done = 0; done < kSize; done += kPiece) {
    const std::string plain = plain_piece(done);
    hash.update(plain);
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(cipher.data()), &n,
                      reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
    out.write(cipher.data(), n);
  }
  // Padding is on by default, and the plaintext ends on a block boundary, so this adds a full
  // block of 16 bytes. The file is therefore 67108880 bytes long, not 67108864.
  EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(cipher.data()), &n);
  out.write(cipher.data(), n);
  EVP_CIPHER_CTX_free(ctx);
  return hash.finish_hex();
}

void BM_WechatCdnDownload(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("tarvo-bench-wechat-cdn-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path cipher_path = dir / "attachment.bin";
  const std::string digest = write_cipher_file(cipher_path);
  const std::uint64_t cipher_size = fs::file_size(cipher_path);

  tarvo::test::HttpTestServer cdn;
  // The handler refers to cipher_path and cipher_size, which are declared before the server and so
  // outlive it.
  cdn.route("GET", "/cdn/attachment", [&](const tarvo::test::TestRequest&, tarvo::test::TestExchange& ex) {
    std::ifstream in(cipher_path, std::ios::binary);
    if (!ex.begin_fixed(200, cipher_size)) return;
    std::string piece(kPiece, '\0');
    // The last read is short and sets the stream's fail state, yet its bytes still count. Testing
    // gcount as well sends the final 16 bytes after the 256 full pieces.
    while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0)
      if (!ex.write_raw(std::string_view(piece.data(), static_cast<std::size_t>(in.gcount())))) return;
  });
  const auto key = bench_key();
  const std::string reference =
      "wechat://" + tarvo::base64_encode(std::string(reinterpret_cast<const char*>(key.data()), key.size())) +
      "@" + cdn.url("/cdn/attachment");

  tarvo::async::Runtime runtime{tarvo::async::Runtime::Options{1, 2}};
  runtime.start();
  std::optional<double> growth;
  double download_seconds = 0;
  bool stored_right = false;
  for (auto _ : state) {
    // Clears the previous result, so the file found afterwards comes from this download.
    fs::remove_all(dir / "downloads");
    auto download = [&] {
      auto file = tarvo::async::block_on(runtime.executor(),
                                         wechat::download_wechat_media(dir / "downloads", reference, "bin"));
      // The size must be that of the plaintext, with the padding gone, and the name must be the
      // plaintext's digest. A failed download leaves the flag false.
      stored_right = file && file->size == kSize && file->path.filename() == digest + ".bin";
    };
    auto timed = [&] { download_seconds = tarvo::bench::seconds_of(download); };
    growth = tarvo::bench::peak_growth_mib(timed);
  }
  runtime.stop();

  // The anchor: the same deciphering and hashing with every piece already in memory.
  std::string all_cipher;
  {
    std::ifstream in(cipher_path, std::ios::binary);
    all_cipher.assign(std::istreambuf_iterator<char>(in), {});
  }
  auto in_memory = [&] {
    wechat::EcbDecryptor decryptor(key);
    tarvo::Sha256 hash;
    for (std::size_t at = 0; at < all_cipher.size(); at += kPiece)
      hash.update(*decryptor.update(std::string_view(all_cipher).substr(at, kPiece)));
    // The decryptor's remaining output must be hashed too, or the anchor would skip the end of the
    // work.
    hash.update(*decryptor.finish());
    benchmark::DoNotOptimize(hash.finish_hex());
  };
  const double anchor_seconds = tarvo::bench::seconds_of(in_memory);
  fs::remove_all(dir);

  const double mib = static_cast<double>(kSize) / (1 << 20);
  state.counters["download_MiB_per_s"] = mib / download_seconds;
  state.counters["anchor_MiB_per_s"] = mib / anchor_seconds;
  // The ratio is the download's share of the in-memory speed: 0.2 s in memory against 0.4 s for
  // the download prints 0.50.
  std::printf("wechat cdn download %.1f MiB/s, in-memory decipher and hash %.1f MiB/s (ratio %.2f)\n",
              mib / download_seconds, mib / anchor_seconds, anchor_seconds / download_seconds);
  tarvo::bench::verdicts().require("wechat cdn stored file named by content", stored_right);
  tarvo::bench::verdicts().growth_at_most("wechat cdn peak RSS growth MiB", growth, 8);
}
BENCHMARK(BM_WechatCdnDownload)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return tarvo::bench::run_benchmarks(argc, argv); }
