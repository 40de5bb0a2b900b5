// The CDN attachment download: the reference and key forms, strict ECB padding on openssl-made bodies, and
// the stored files (named by content, reused, no temporary left behind on any failure).
#include "connector/im/wechat/media.h"

#include <gtest/gtest.h>

#include "common/base64.h"
#include "common/sha256.h"
#include "connector/im/shared/im_attachments.h"
#include "connector/im/shared/im_test_support.h"
#include "connector/im/wechat/wechat_test_support.h"
#include "support/im/ilink_fixture.h"

namespace tarvo::connector::im::wechat_test {
namespace {

using namespace wechat;
namespace fs = std::filesystem;

constexpr const char* kHexKey = "00112233445566778899aabbccddeeff";

AesKey128 raw_key() { return *decode_hex16(kHexKey); }
std::string raw_key_text() {
  const auto key = raw_key();
  return std::string(reinterpret_cast<const char*>(key.data()), key.size());
}

class WechatCdn : public connector::im_test::RuntimeHomeTest {
 protected:
  // Not under root()/"tmp": that is the program's temporary folder, kept from one test to the next in a
  // run of several tests, so an earlier test's stored file would be found there.
  fs::path folder() const { return root() / "downloads" / "wechat"; }
  Result<WechatMediaFile> download(const std::string& reference, std::string extension = "jpg") {
    return run(download_wechat_media(folder(), reference, std::move(extension)));
  }
  std::string reference(const std::string& url, const std::string& key_text) const {
    return "wechat://" + key_text + "@" + url;
  }
  test::IlinkFixture ilink_;
};

TEST_F(WechatCdn, Hex16) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {kHexKey, ""},
      {"00112233445566778899AABBCCDDEEFF", ""},
      {"0011", "hex16 expects 32 chars, got 4"},
      {"0011223344556677889900112233445", "hex16 expects 32 chars, got 31"},
      {"0011223344556677889900112233445g", "non-hex char: 'g'"},
      {"00112233445566778899001122334'45", "non-hex char: '\\''"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = decode_hex16(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, raw_key());
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST_F(WechatCdn, ReferencesAndKeys) {
  auto split = parse_wechat_download_reference("wechat://k=@https://cdn/a@b");
  ASSERT_TRUE(split);
  EXPECT_EQ(*split, (WechatDownloadReference{"k=", "https://cdn/a@b"}));
  EXPECT_EQ(parse_wechat_download_reference("wecom://k@u").error().message(),
            "not a wechat download code: wecom://k@u");
  EXPECT_EQ(parse_wechat_download_reference("wechat://nokey").error().message(),
            "missing @ separator in wechat download code");

  struct Case {
    std::string key_text;
    std::string error;
  };
  const std::string secret_like = base64_encode(std::string(24, 'S'));
  const Case cases[] = {
      {base64_encode(raw_key_text()), ""},
      {base64_encode(std::string(kHexKey)), ""},
      {base64_encode(std::string("00112233445566778899AABBCCDDEEFF")), ""},
      {secret_like, "aes_key must decode to 16 raw bytes or 32-char hex (got 24 bytes)"},
      {base64_encode(std::string(32, 'z')),
       "aes_key must decode to 16 raw bytes or 32-char hex (got 32 bytes)"},
      {base64_encode(raw_key_text()).substr(0, 22), "aes_key base64 decode failed"},  // padding left off
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key_text);
    auto got = decode_wechat_aes_key(c.key_text);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, raw_key());
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      EXPECT_EQ(got.error().message().find(c.key_text), std::string::npos);  // the key is never shown
    }
  }
}

TEST_F(WechatCdn, StrictPaddingOnOpensslBodies) {
  const std::string twenty(20, 'p');
  const std::string cipher = openssl_ecb(root(), kHexKey, twenty);
  ASSERT_EQ(cipher.size(), 32u);
  EXPECT_EQ(decrypt_wechat_media(raw_key(), cipher).value_or("?"), twenty);
  EXPECT_EQ(decrypt_wechat_media(raw_key(), openssl_ecb(root(), kHexKey, "")).value_or("?"), "");

  // Bodies whose last block deciphers to the pad byte 0 or 17, a torn length and an empty body.
  auto raw_ecb = [&](std::string plain) {  // no padding added: the test picks the last bytes itself
    const auto in = root() / "raw.bin";
    const auto out = root() / "raw.out";
    tarvo::testing::write_text_file(in, plain);
    const std::string command = std::string("openssl enc -aes-128-ecb -nopad -K ") + kHexKey + " -in '" +
                                in.string() + "' -out '" + out.string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
    std::string cipher = tarvo::testing::read_text_file(out);
    fs::remove(in);
    fs::remove(out);
    return cipher;
  };
  const std::string bad[] = {raw_ecb(std::string(15, 'a') + '\0'), raw_ecb(std::string(15, 'a') + '\x11'),
                             raw_ecb(std::string(14, 'a') + "\x01\x02"), cipher + "x", ""};
  for (const auto& body : bad) {
    SCOPED_TRACE(body.size());
    auto got = decrypt_wechat_media(raw_key(), body);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "UnpadError");
  }
}

TEST_F(WechatCdn, StoredByContentAndReused) {
  const std::string picture = "\x89PNG\r\n\x1a\n" + std::string(5000, 'x');
  const std::string url = ilink_.add_cdn_file("a.bin", openssl_ecb(root(), kHexKey, picture));
  const std::string again = ilink_.add_cdn_file("b.bin", openssl_ecb(root(), kHexKey, picture));
  auto first = download(reference(url, base64_encode(raw_key_text())));
  ASSERT_TRUE(first) << first.error().full_text();
  EXPECT_EQ(first->path, folder() / (sha256_hex(picture) + ".jpg"));
  EXPECT_EQ(first->size, picture.size());
  EXPECT_EQ(first->mime_type, "image/jpeg");
  EXPECT_EQ(tarvo::testing::read_text_file(first->path), picture);
  const auto written = fs::last_write_time(first->path);
  auto second = download(reference(again, base64_encode(std::string(kHexKey))));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->path, first->path);
  EXPECT_EQ(fs::last_write_time(first->path), written);
  EXPECT_EQ(tarvo::testing::list_dir(folder()), (std::vector<std::string>{sha256_hex(picture) + ".jpg"}));
  const auto requests = ilink_.requests_to("/cdn/a.bin");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].headers.contains("iLink-App-Id"));  // the CDN gets a plain GET

  auto pdf = download(reference(url, base64_encode(raw_key_text())), "pdf");
  ASSERT_TRUE(pdf);
  EXPECT_EQ(pdf->mime_type, "application/pdf");
  auto tar = download(reference(url, base64_encode(raw_key_text())), "tar");
  ASSERT_TRUE(tar);
  EXPECT_EQ(tar->mime_type, std::nullopt);
}

TEST_F(WechatCdn, FailuresLeaveNoTemporaryFile) {
  const std::string good_key = base64_encode(raw_key_text());
  const std::string torn = ilink_.add_cdn_file("torn.bin", openssl_ecb(root(), kHexKey, "hello") + "x");
  const std::string wrong_key = ilink_.add_cdn_file(
      "other.bin", openssl_ecb(root(), "ff" + std::string(30, '0'), std::string(40, 'q')));
  struct Case {
    std::string reference;
    std::string error;
  };
  const Case cases[] = {
      {reference(torn, good_key), "ecb decrypt failed: UnpadError"},
      {reference(wrong_key, good_key), "ecb decrypt failed: UnpadError"},
      {reference(ilink_.base_url() + "/cdn/missing", good_key),
       "wechat CDN download failed: status=404 Not Found"},
      {reference("http://127.0.0.1:1/cdn/x", good_key),
       "wechat CDN http get failed url=http://127.0.0.1:1/cdn/x"},
      {reference(torn, base64_encode(std::string(24, 'k'))),
       "aes_key must decode to 16 raw bytes or 32-char hex (got 24 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reference);
    auto got = download(c.reference);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
    EXPECT_TRUE(tarvo::testing::list_dir(folder()).empty());
  }
  EXPECT_EQ(ilink_.requests_to("/cdn/torn.bin").size(), 1u);  // the bad key never reached the network
}

TEST_F(WechatCdn, MimeTable) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"jpeg", "image/jpeg"},
      {"svg", "image/svg+xml"},
      {"md", "text/plain"},
      {"csv", "text/csv"},
      {"PPTX", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"bin", std::nullopt},
      {"tar", std::nullopt}};
  for (const auto& [ext, mime] : cases) EXPECT_EQ(shared::download_mime_type(ext), mime) << ext;
}

}  // namespace
}  // namespace tarvo::connector::im::wechat_test
