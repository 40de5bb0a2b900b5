#include "connector/im/feishu/pbbp2.h"

#include <filesystem>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "support/child_process.h"
#include "support/im/feishu_fixture.h"
#include "support/test_home.h"
#include "tarvo_build_paths.h"

namespace tarvo::connector::im::feishu {
namespace {

std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string unhex(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
  return out;
}

std::vector<std::string> chain(const Error& error) {
  std::vector<std::string> out{error.message()};
  out.insert(out.end(), error.causes().begin(), error.causes().end());
  return out;
}

TEST(Pbbp2Frames, VarintsReadAsTheWireSays) {
  struct Case {
    std::string bytes_hex;
    std::optional<std::uint64_t> value;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"00", 0, ""},
      {"7f", 127, ""},
      {"ac02", 300, ""},
      {"ffffffffffffffffff01", std::numeric_limits<std::uint64_t>::max(), ""},
      {"ffffffffffffffffff81", std::nullopt, "protobuf: varint overflow"},
      {"ff", std::nullopt, "protobuf: varint truncated"},
      {"", std::nullopt, "protobuf: varint truncated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes_hex);
    std::string bytes = unhex(c.bytes_hex);
    Pbbp2Cursor cursor{bytes};
    auto got = read_pbbp2_varint(cursor);
    if (c.value) {
      ASSERT_TRUE(got) << got.error().full_text();
      EXPECT_EQ(*got, *c.value);
      EXPECT_EQ(cursor.pos, bytes.size());
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().full_text(), c.error);
    }
  }
}

TEST(Pbbp2Frames, DecodeFailuresCarryTheirStepAndCause) {
  struct Case {
    const char* name;
    std::string bytes_hex;
    std::vector<std::string> chain;
  };
  const std::vector<Case> cases = {
      {"payload longer than what is left",
       "420a01020304",
       {"decode protobuf frame", "read payload", "protobuf: short read need 10 have 4"}},
      {"wire type 3 on any field", "0b", {"decode protobuf frame", "unsupported wire type 3 for field 1"}},
      {"wire type 7 on an unknown field",
       "6f",
       {"decode protobuf frame", "unsupported wire type 7 for field 13"}},
      {"tag cut short", "80", {"decode protobuf frame", "read tag", "protobuf: varint truncated"}},
      {"SeqID cut short", "08ff", {"decode protobuf frame", "read SeqID", "protobuf: varint truncated"}},
      {"header with a fixed64 field",
       "2a0909000000000000000000",
       {"decode protobuf frame", "decode header", "unsupported wire type 1 in header"}},
      {"header key not UTF-8",
       "2a040a02c328",
       {"decode protobuf frame", "decode header", "header key utf8", "invalid utf-8 sequence at byte 0"}},
      {"header value cut short",
       "2a03120561",
       {"decode protobuf frame", "decode header", "protobuf: short read need 5 have 1"}},
      {"headers length past the end",
       "2a05",
       {"decode protobuf frame", "read headers bytes", "protobuf: short read need 5 have 0"}},
      {"payload_type not UTF-8",
       "3a01ff",
       {"decode protobuf frame", "payload_type utf8", "invalid utf-8 sequence at byte 0"}},
      {"skipped fixed32 cut short",
       "650102",
       {"decode protobuf frame", "protobuf: short read need 4 have 2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decode_pbbp2_frame(unhex(c.bytes_hex));
    ASSERT_FALSE(got);
    EXPECT_EQ(chain(got.error()), c.chain);
  }
}

TEST(Pbbp2Frames, FieldsOfOtherTypesAreSkippedAndLaterOnesReplaceEarlier) {
  // Field 1 as bytes is skipped; field 12 as fixed32 is skipped; field 2 twice keeps the last; a header
  // without key has an empty key; service as a ten-byte negative number keeps its low 32 bits.
  std::string bytes = unhex(
      "0a0278791025102a6501020304"
      "2a03120161"
      "18feffffffffffffffff01");
  auto frame = decode_pbbp2_frame(bytes);
  ASSERT_TRUE(frame) << frame.error().full_text();
  EXPECT_EQ(frame->SeqID, 0u);
  EXPECT_EQ(frame->LogID, 42u);
  ASSERT_EQ(frame->headers.size(), 1u);
  EXPECT_EQ(frame->headers[0], (Pbbp2Header{"", "a"}));
  EXPECT_EQ(frame->service, -2);
  EXPECT_EQ(decode_pbbp2_frame(""), Pbbp2Frame{});
}

TEST(Pbbp2Frames, EncodingIsByteExact) {
  EXPECT_EQ(hex(encode_pbbp2_frame(Pbbp2Frame{})), "0800100018002000");
  Pbbp2Frame frame;
  frame.SeqID = 300;
  frame.method = -1;
  frame.headers = {{"", ""}, {"type", "event"}};
  frame.payload = "{}";
  EXPECT_EQ(hex(encode_pbbp2_frame(frame)),
            "08ac02"
            "1000"
            "1800"
            "20ffffffffffffffffff01"
            "2a040a001200"
            "2a0d0a04" +
                hex("type") + "1205" + hex("event") + "4202" + hex("{}"));
}

TEST(Pbbp2Frames, AgreesWithProtobufsOwnCodec) {
  Pbbp2Frame frame;
  frame.SeqID = std::numeric_limits<std::uint64_t>::max();
  frame.LogID = 99;
  frame.service = std::numeric_limits<std::int32_t>::min();
  frame.method = 1;
  frame.headers = {{"type", "event"}, {"type", "card"}, {"", ""}, {"中文", "值"}};
  frame.payload_encoding = "gzip";
  frame.payload_type = "json";
  frame.payload = std::string("\0\xff\x01", 3);
  frame.LogIDNew = "new";
  // Ours decoded by protobuf's codec.
  auto theirs = test::decode_feishu_test_frame(encode_pbbp2_frame(frame));
  ASSERT_TRUE(theirs);
  EXPECT_EQ(theirs->seq_id, frame.SeqID);
  EXPECT_EQ(theirs->service, frame.service);
  ASSERT_EQ(theirs->headers.size(), 4u);
  EXPECT_EQ(theirs->headers[3].first, "中文");
  EXPECT_EQ(theirs->payload, frame.payload);
  // Theirs decoded by ours, and ours round-trips.
  auto back = decode_pbbp2_frame(test::encode_feishu_test_frame(*theirs));
  ASSERT_TRUE(back) << back.error().full_text();
  EXPECT_EQ(*back, frame);
  EXPECT_EQ(decode_pbbp2_frame(encode_pbbp2_frame(frame)), frame);
}

TEST(Pbbp2Frames, DecodesAFrameBuiltByPythonsProtobuf) {
  testing::TempDir dir;
  const std::filesystem::path proto_dir = std::filesystem::path(TARVO_SOURCE_DIR) / "tests/support/im";
  auto protoc = testing::run_child(
      "/usr/bin/protoc",
      {{"--proto_path=" + proto_dir.string(), "--python_out=" + dir.path().string(), "feishu_pbbp2.proto"}});
  ASSERT_EQ(protoc.exit_code, 0) << protoc.err;
  const std::string script = R"PY(
import sys
sys.path.insert(0, sys.argv[1])
import feishu_pbbp2_pb2 as pb
f = pb.Frame(SeqID=18446744073709551615, LogID=5, service=-7, method=1, payload=b'{"a":1}',
             payload_encoding='', LogIDNew='x')
f.headers.add(key='type', value='event')
f.headers.add(key='sum', value='1')
f.headers.add(key='', value='')
sys.stdout.write(f.SerializeToString().hex())
)PY";
  auto python = testing::run_child("/usr/bin/python3", {{"-c", script, dir.path().string()}});
  ASSERT_EQ(python.exit_code, 0) << python.err;
  auto frame = decode_pbbp2_frame(unhex(python.out));
  ASSERT_TRUE(frame) << frame.error().full_text();
  EXPECT_EQ(frame->SeqID, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(frame->LogID, 5u);
  EXPECT_EQ(frame->service, -7);
  EXPECT_EQ(frame->method, 1);
  EXPECT_EQ(frame->headers, (std::vector<Pbbp2Header>{{"type", "event"}, {"sum", "1"}, {"", ""}}));
  EXPECT_EQ(frame->payload, R"({"a":1})");
  EXPECT_EQ(frame->LogIDNew, "x");
}

TEST(Pbbp2Frames, HeaderIntegersTakeASignAndDigitsOnly) {
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"3", 3},
      {"+3", 3},
      {"-2", -2},
      {"007", 7},
      {"3 ", std::nullopt},
      {" 3", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"+-3", std::nullopt},
      {"3x", std::nullopt},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"9223372036854775808", std::nullopt},
  };
  for (const auto& [text, value] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(pbbp2_header_int({{"seq", "9"}, {"sum", text}, {"sum", "5"}}, "sum"), value);
  }
  EXPECT_EQ(pbbp2_header_int({}, "sum"), std::nullopt);
  EXPECT_EQ(pbbp2_header_value({{"Type", "a"}, {"type", "b"}, {"type", "c"}}, "type"), "b");
}

TEST(Pbbp2Frames, TheAcknowledgementCopiesTheFrameAndAppendsBizRt) {
  Pbbp2Frame received;
  received.SeqID = 11;
  received.LogID = 12;
  received.service = 3;
  received.method = 1;
  received.headers = {{"type", "event"}, {"message_id", "m1"}};
  received.payload_encoding = "gzip";
  received.payload = "compressed bytes";
  received.LogIDNew = "l";
  auto plain = build_feishu_ack_frame(received, nullptr);
  EXPECT_EQ(plain.SeqID, 11u);
  EXPECT_EQ(plain.LogID, 12u);
  EXPECT_EQ(plain.service, 3);
  EXPECT_EQ(plain.method, 1);
  EXPECT_EQ(plain.headers,
            (std::vector<Pbbp2Header>{{"type", "event"}, {"message_id", "m1"}, {"biz_rt", "0"}}));
  EXPECT_EQ(plain.payload_encoding, "gzip");
  EXPECT_EQ(plain.LogIDNew, "l");
  EXPECT_EQ(plain.payload, R"({"code":200,"data":null,"headers":null})");

  nlohmann::json toast = {{"toast", {{"type", "info"}, {"content", "好"}}}};
  auto answered = build_feishu_ack_frame(received, toast);
  auto payload = nlohmann::json::parse(answered.payload);
  EXPECT_EQ(answered.payload.rfind(R"({"code":200,"data":")", 0), 0u) << answered.payload;
  EXPECT_TRUE(payload["headers"].is_null());
  auto data = base64_decode_text(payload["data"].get<std::string>());
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, R"({"toast":{"content":"好","type":"info"}})");
}

}  // namespace
}  // namespace tarvo::connector::im::feishu
