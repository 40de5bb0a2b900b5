#pragma once
// The frames of the Feishu long connection: one protobuf-encoded record per binary WebSocket message, with
// text headers and an opaque payload. Read and written by hand, byte for byte as the platform's peers do
// (fields 1-4 always written, empty header keys and values kept), so the answers match what the platform
// expects without a generated codec. Also the acknowledgement that answers every data frame.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/result.h"

namespace tarvo::connector::im::feishu {

struct Pbbp2Header {
  std::string key;
  std::string value;
  bool operator==(const Pbbp2Header&) const = default;
};

struct Pbbp2Frame {
  std::uint64_t SeqID = 0;
  std::uint64_t LogID = 0;
  std::int32_t service = 0;
  std::int32_t method = 0;  // 0 control, 1 data
  std::vector<Pbbp2Header> headers;
  std::string payload_encoding;
  std::string payload_type;
  std::string payload;  // bytes
  std::string LogIDNew;
  bool operator==(const Pbbp2Frame&) const = default;
};

inline constexpr std::int32_t kPbbp2MethodControl = 0;
inline constexpr std::int32_t kPbbp2MethodData = 1;

// A read position over received bytes.
struct Pbbp2Cursor {
  std::string_view data;
  std::size_t pos = 0;
  std::size_t left() const { return data.size() - pos; }
};

// "protobuf: varint overflow" / "protobuf: varint truncated".
Result<std::uint64_t> read_pbbp2_varint(Pbbp2Cursor& cursor);
// "protobuf: short read need N have R".
Result<std::string_view> read_pbbp2_bytes(Pbbp2Cursor& cursor, std::uint64_t n);
void write_pbbp2_varint(std::string& out, std::uint64_t value);

// The error's chain starts with "decode protobuf frame", then the failing step, then the cause.
Result<Pbbp2Frame> decode_pbbp2_frame(std::string_view bytes);
std::string encode_pbbp2_frame(const Pbbp2Frame& frame);

// The first header with exactly this key.
std::optional<std::string> pbbp2_header_value(const std::vector<Pbbp2Header>& headers, std::string_view key);
// An optional "+" or "-", then decimal digits only, within the signed 64-bit range.
std::optional<std::int64_t> parse_feishu_decimal(std::string_view text);
// The first header with this key as a signed decimal ("+3" is 3; "3 " and "" are nothing).
std::optional<std::int64_t> pbbp2_header_int(const std::vector<Pbbp2Header>& headers, std::string_view key);

// The answer to a data frame: a copy of it with the header biz_rt "0" appended and the payload
// {"code":200,"data":<null, or the Base64 of the value's JSON>,"headers":null}. A null value is a plain
// acknowledgement.
Pbbp2Frame build_feishu_ack_frame(const Pbbp2Frame& received, const nlohmann::json& response);

}  // namespace tarvo::connector::im::feishu
