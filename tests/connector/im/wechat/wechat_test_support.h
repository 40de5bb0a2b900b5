#pragma once
// What the WeChat suites share: attachment bodies enciphered by the openssl command line (the peer's own
// tool for the format), and the standing long-poll answer that parks the loop in a pause.
#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/test_home.h"

namespace tarvo::connector::im::wechat_test {

// A business error: every poll after the scripted ones pauses, so a test can look at the loop at rest.
inline constexpr const char* kParkingReply = R"({"ret":1,"errmsg":"park"})";

// `openssl enc -aes-128-ecb -K <hex>` of `plain` (PKCS#7 padded), through files in `dir`, removed after.
inline std::string openssl_ecb(const std::filesystem::path& dir, const std::string& hex_key,
                               const std::string& plain) {
  const auto in = dir / "plain.bin";
  const auto out = dir / "cipher.bin";
  tarvo::testing::write_text_file(in, plain);
  const std::string command = "openssl enc -aes-128-ecb -K " + hex_key + " -in '" + in.string() + "' -out '" +
                              out.string() + "' 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  std::string cipher = tarvo::testing::read_text_file(out);
  std::filesystem::remove(in);
  std::filesystem::remove(out);
  return cipher;
}

}  // namespace tarvo::connector::im::wechat_test
