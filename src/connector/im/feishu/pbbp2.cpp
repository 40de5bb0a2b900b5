#include "connector/im/feishu/pbbp2.h"

#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/unicode.h"

namespace tarvo::connector::im::feishu {

namespace {

constexpr std::uint32_t kWireVarint = 0;
constexpr std::uint32_t kWireFixed64 = 1;
constexpr std::uint32_t kWireLength = 2;
constexpr std::uint32_t kWireFixed32 = 5;

bool is_unsupported_wire(std::uint32_t wire) { return wire == 3 || wire == 4 || wire == 6 || wire == 7; }

Status check_utf8(std::string_view text) {
  if (auto at = unicode::first_invalid_utf8(text))
    return fail(fmt::format("invalid utf-8 sequence at byte {}", *at));
  return {};
}

// Reads a length-delimited value: the length varint, then that many bytes.
Result<std::string_view> read_length_delimited(Pbbp2Cursor& cursor, const char* len_context,
                                               const char* bytes_context) {
  auto len = read_pbbp2_varint(cursor);
  if (!len) return fail(len.error().context(len_context));
  auto bytes = read_pbbp2_bytes(cursor, *len);
  if (!bytes) return fail(bytes.error().context(bytes_context));
  return *bytes;
}

// Skips one value of a field the record does not keep.
Status skip_value(Pbbp2Cursor& cursor, std::uint32_t wire) {
  switch (wire) {
    case kWireVarint:
      if (auto v = read_pbbp2_varint(cursor); !v) return fail(v.error());
      return {};
    case kWireFixed64:
      if (auto b = read_pbbp2_bytes(cursor, 8); !b) return fail(b.error());
      return {};
    case kWireFixed32:
      if (auto b = read_pbbp2_bytes(cursor, 4); !b) return fail(b.error());
      return {};
    default: {
      auto len = read_pbbp2_varint(cursor);
      if (!len) return fail(len.error());
      if (auto b = read_pbbp2_bytes(cursor, *len); !b) return fail(b.error());
      return {};
    }
  }
}

Result<std::string> read_text_field(Pbbp2Cursor& cursor, const char* len_context, const char* bytes_context,
                                    const char* utf8_context) {
  auto bytes = read_length_delimited(cursor, len_context, bytes_context);
  if (!bytes) return fail(bytes.error());
  if (auto ok = check_utf8(*bytes); !ok) return fail(ok.error().context(utf8_context));
  return std::string(*bytes);
}

Result<Pbbp2Header> decode_header(std::string_view bytes) {
  Pbbp2Header header;
  Pbbp2Cursor cursor{bytes};
  while (cursor.left() > 0) {
    auto tag = read_pbbp2_varint(cursor);
    if (!tag) return fail(tag.error());
    auto field = static_cast<std::uint32_t>(*tag >> 3);
    auto wire = static_cast<std::uint32_t>(*tag & 7);
    if (wire == kWireVarint) {
      if (auto v = read_pbbp2_varint(cursor); !v) return fail(v.error());
      continue;
    }
    if (wire != kWireLength) return fail(fmt::format("unsupported wire type {} in header", wire));
    auto len = read_pbbp2_varint(cursor);
    if (!len) return fail(len.error());
    auto value = read_pbbp2_bytes(cursor, *len);
    if (!value) return fail(value.error());
    if (field == 1 || field == 2) {
      if (auto ok = check_utf8(*value); !ok)
        return fail(ok.error().context(field == 1 ? "header key utf8" : "header value utf8"));
      (field == 1 ? header.key : header.value) = std::string(*value);
    }
  }
  return header;
}

// One field of the frame; the error carries the step's context (none for the wire-type refusal).
Status decode_field(Pbbp2Cursor& cursor, Pbbp2Frame& frame) {
  auto tag = read_pbbp2_varint(cursor);
  if (!tag) return fail(tag.error().context("read tag"));
  auto field = static_cast<std::uint32_t>(*tag >> 3);
  auto wire = static_cast<std::uint32_t>(*tag & 7);
  if (is_unsupported_wire(wire))
    return fail(fmt::format("unsupported wire type {} for field {}", wire, field));

  auto varint = [&](const char* context) -> Result<std::uint64_t> {
    auto v = read_pbbp2_varint(cursor);
    if (!v) return fail(v.error().context(context));
    return *v;
  };
  auto text = [&](std::string& out, const char* len_context, const char* bytes_context,
                  const char* utf8_context) -> Status {
    auto v = read_text_field(cursor, len_context, bytes_context, utf8_context);
    if (!v) return fail(v.error());
    out = std::move(*v);
    return {};
  };

  if (wire == kWireVarint && field >= 1 && field <= 4) {
    static constexpr const char* kContexts[] = {"read SeqID", "read LogID", "read service", "read method"};
    auto v = varint(kContexts[field - 1]);
    if (!v) return fail(v.error());
    switch (field) {
      case 1:
        frame.SeqID = *v;
        break;
      case 2:
        frame.LogID = *v;
        break;
      case 3:
        frame.service = static_cast<std::int32_t>(static_cast<std::uint32_t>(*v));
        break;
      default:
        frame.method = static_cast<std::int32_t>(static_cast<std::uint32_t>(*v));
        break;
    }
    return {};
  }
  if (wire == kWireLength && field >= 5 && field <= 9) {
    switch (field) {
      case 5: {
        auto bytes = read_length_delimited(cursor, "read headers len", "read headers bytes");
        if (!bytes) return fail(bytes.error());
        auto header = decode_header(*bytes);
        if (!header) return fail(header.error().context("decode header"));
        frame.headers.push_back(std::move(*header));
        return {};
      }
      case 6:
        return text(frame.payload_encoding, "read payload_encoding len", "read payload_encoding",
                    "payload_encoding utf8");
      case 7:
        return text(frame.payload_type, "read payload_type len", "read payload_type", "payload_type utf8");
      case 8: {
        auto bytes = read_length_delimited(cursor, "read payload len", "read payload");
        if (!bytes) return fail(bytes.error());
        frame.payload.assign(bytes->data(), bytes->size());
        return {};
      }
      default:
        return text(frame.LogIDNew, "read LogIDNew len", "read LogIDNew", "LogIDNew utf8");
    }
  }
  return skip_value(cursor, wire);
}

void write_length_delimited(std::string& out, char tag, std::string_view bytes) {
  out.push_back(tag);
  write_pbbp2_varint(out, bytes.size());
  out.append(bytes);
}

}  // namespace

Result<std::uint64_t> read_pbbp2_varint(Pbbp2Cursor& cursor) {
  std::uint64_t value = 0;
  unsigned shift = 0;
  while (cursor.pos < cursor.data.size()) {
    auto byte = static_cast<std::uint8_t>(cursor.data[cursor.pos++]);
    if ((byte & 0x80) == 0) return value | (static_cast<std::uint64_t>(byte) << shift);
    if (shift == 63) return fail("protobuf: varint overflow");
    value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
    shift += 7;
  }
  return fail("protobuf: varint truncated");
}

Result<std::string_view> read_pbbp2_bytes(Pbbp2Cursor& cursor, std::uint64_t n) {
  if (n > cursor.left()) return fail(fmt::format("protobuf: short read need {} have {}", n, cursor.left()));
  auto view = cursor.data.substr(cursor.pos, static_cast<std::size_t>(n));
  cursor.pos += static_cast<std::size_t>(n);
  return view;
}

void write_pbbp2_varint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

Result<Pbbp2Frame> decode_pbbp2_frame(std::string_view bytes) {
  Pbbp2Frame frame;
  Pbbp2Cursor cursor{bytes};
  while (cursor.left() > 0) {
    if (auto ok = decode_field(cursor, frame); !ok) return fail(ok.error().context("decode protobuf frame"));
  }
  return frame;
}

std::string encode_pbbp2_frame(const Pbbp2Frame& frame) {
  std::string out;
  out.reserve(64 + frame.payload.size());
  // The 32-bit fields widen with their sign, as the platform's peers write them.
  const std::uint64_t numbers[] = {frame.SeqID, frame.LogID,
                                   static_cast<std::uint64_t>(static_cast<std::int64_t>(frame.service)),
                                   static_cast<std::uint64_t>(static_cast<std::int64_t>(frame.method))};
  const char tags[] = {0x08, 0x10, 0x18, 0x20};
  for (int i = 0; i < 4; ++i) {
    out.push_back(tags[i]);
    write_pbbp2_varint(out, numbers[i]);
  }
  for (const auto& header : frame.headers) {
    std::string encoded;
    encoded.reserve(header.key.size() + header.value.size() + 4);
    write_length_delimited(encoded, 0x0A, header.key);
    write_length_delimited(encoded, 0x12, header.value);
    write_length_delimited(out, 0x2A, encoded);
  }
  if (!frame.payload_encoding.empty()) write_length_delimited(out, 0x32, frame.payload_encoding);
  if (!frame.payload_type.empty()) write_length_delimited(out, 0x3A, frame.payload_type);
  if (!frame.payload.empty()) write_length_delimited(out, 0x42, frame.payload);
  if (!frame.LogIDNew.empty()) write_length_delimited(out, 0x4A, frame.LogIDNew);
  return out;
}

std::optional<std::string> pbbp2_header_value(const std::vector<Pbbp2Header>& headers, std::string_view key) {
  for (const auto& header : headers)
    if (header.key == key) return header.value;
  return std::nullopt;
}

std::optional<std::int64_t> parse_feishu_decimal(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  std::string signed_digits = negative ? "-" + std::string(digits) : std::string(digits);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(signed_digits.data(), signed_digits.data() + signed_digits.size(), value);
  if (ec != std::errc() || end != signed_digits.data() + signed_digits.size()) return std::nullopt;
  return value;
}

std::optional<std::int64_t> pbbp2_header_int(const std::vector<Pbbp2Header>& headers, std::string_view key) {
  auto text = pbbp2_header_value(headers, key);
  if (!text) return std::nullopt;
  return parse_feishu_decimal(*text);
}

Pbbp2Frame build_feishu_ack_frame(const Pbbp2Frame& received, const nlohmann::json& response) {
  Pbbp2Frame ack;
  ack.SeqID = received.SeqID;
  ack.LogID = received.LogID;
  ack.service = received.service;
  ack.method = received.method;
  ack.headers = received.headers;
  ack.headers.push_back({"biz_rt", "0"});
  ack.payload_encoding = received.payload_encoding;
  ack.payload_type = received.payload_type;
  ack.LogIDNew = received.LogIDNew;
  nlohmann::json payload = nlohmann::json::object();
  payload["code"] = 200;
  payload["data"] = response.is_null() ? nlohmann::json(nullptr)
                                       : nlohmann::json(base64_encode(response.dump(
                                             -1, ' ', false, nlohmann::json::error_handler_t::replace)));
  payload["headers"] = nullptr;
  ack.payload = payload.dump();
  return ack;
}

}  // namespace tarvo::connector::im::feishu
