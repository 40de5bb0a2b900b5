// WeCom attachment downloads against a loopback file server with bodies made by `openssl enc
// -aes-256-cbc`: the reference split at its last "@", the key's padding forms, the platform's 32-byte pad
// rule, and the stored files.
#include "connector/im/wecom/download.h"

#include <gtest/gtest.h>

#include "common/base64.h"
#include "common/sha256.h"
#include "connector/im/shared/im_test_support.h"
#include "support/http_test_server.h"

namespace tarvo::connector::im::wecom {
namespace {

namespace fs = std::filesystem;

const std::string kKey(32, 'K');  // the IV is its first 16 bytes
std::string hex(std::string_view bytes) {
  return to_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

class WecomDownload : public connector::im_test::RuntimeHomeTest {
 protected:
  // `openssl enc -aes-256-cbc` of `plain` with padding off (the test writes its own pad bytes).
  std::string encrypt(const std::string& plain) {
    const auto in = root() / "plain.bin";
    const auto out = root() / "cipher.bin";
    tarvo::testing::write_text_file(in, plain);
    const std::string command = "openssl enc -aes-256-cbc -nopad -K " + hex(kKey) + " -iv " +
                                hex(kKey.substr(0, 16)) + " -in '" + in.string() + "' -out '" + out.string() +
                                "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::string cipher = tarvo::testing::read_text_file(out);
    fs::remove(in);
    fs::remove(out);
    return cipher;
  }
  std::string serve(const std::string& name, std::string body) {
    server_.route("GET", "/f/" + name,
                  test::HttpTestServer::text(200, std::move(body), "application/octet-stream"));
    return server_.url("/f/" + name);
  }
  // Not under root()/"tmp": that is the program's temporary folder, kept from one test to the next in a
  // run of several tests, so an earlier test's stored file would be found there.
  fs::path folder() const { return root() / "downloads" / "wecom"; }
  Result<WecomDownloadedFile> download(const std::string& reference, std::string ext = "pdf") {
    return run(download_wecom_attachment(reference, folder(), std::move(ext)));
  }
  test::HttpTestServer server_;
};

TEST_F(WecomDownload, DecryptsStoresAndReuses) {
  // 20 bytes of content padded with 12 bytes of 12: the peer pads to 32.
  const std::string content = "%PDF-1.7 twenty bytes";
  const std::string url =
      serve("a@b", encrypt(content + std::string(32 - content.size(), char(32 - content.size()))));
  const std::string key_text = base64_encode(kKey);
  ASSERT_EQ(key_text.back(), '=');
  for (const std::string& key : {key_text, key_text.substr(0, key_text.find('='))}) {
    auto got = download("wecom://" + url + "@" + key);
    ASSERT_TRUE(got) << got.error().full_text();
    EXPECT_EQ(got->path, folder() / (sha256_hex(content) + ".pdf"));
    EXPECT_EQ(got->size, content.size());
    EXPECT_EQ(got->mime_type, "application/pdf");
    EXPECT_EQ(tarvo::testing::read_text_file(got->path), content);
  }
  EXPECT_EQ(tarvo::testing::list_dir(folder()).size(), 1u);
}

TEST_F(WecomDownload, BadInputFailsAloneAndLeavesNoTemporaryFile) {
  const std::string key = base64_encode(kKey);
  const std::string block(16, 'x');
  struct Case {
    std::string reference;
    std::string error;
  };
  const Case cases[] = {
      {"wechat://u@k", "not a wecom download code: wechat://u@k"},
      {"wecom://", "missing @ separator in wecom download code"},
      {"wecom://" + serve("k31", encrypt(block)) + "@" + base64_encode(std::string(31, 'k')),
       "aeskey must decode to 32 bytes, got 31"},
      {"wecom://" + serve("odd", encrypt(block) + "y") + "@" + key, "decrypt failed: UnpadError"},
      {"wecom://" + serve("pad0", encrypt(std::string(15, 'a') + '\0')) + "@" + key,
       "invalid pkcs7 pad length: 0 (data_len=16)"},
      {"wecom://" + serve("pad33", encrypt(std::string(31, 'a') + '!')) + "@" + key,
       "invalid pkcs7 pad length: 33 (data_len=32)"},
      {"wecom://" + serve("pad17", encrypt(std::string(15, 'a') + '\x11')) + "@" + key,
       "invalid pkcs7 pad length: 17 (data_len=16)"},
      {"wecom://" + serve("empty", "") + "@" + key, "empty plaintext after decrypt"},
      {"wecom://" + server_.url("/f/none") + "@" + key, "download failed: status=404 Not Found"},
      {"wecom://" + serve("badkey", block) + "@" + "!!!!", "aeskey base64 decode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reference);
    auto got = download(c.reference);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
    EXPECT_EQ(got.error().full_text().find(key), std::string::npos);
    EXPECT_TRUE(tarvo::testing::list_dir(folder()).empty());
  }
  // A whole block of padding (32 bytes of 32) is content of length 0: accepted.
  auto nothing = download("wecom://" + serve("zero", encrypt(std::string(32, ' '))) + "@" + key, "txt");
  ASSERT_TRUE(nothing) << nothing.error().full_text();
  EXPECT_EQ(nothing->size, 0u);
}

}  // namespace
}  // namespace tarvo::connector::im::wecom
