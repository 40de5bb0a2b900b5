#pragma once
// UUIDs: random version-4 identifiers and their hyphenated text form.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvo {

class Uuid {
 public:
  Uuid() = default;  // the nil UUID
  explicit Uuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

  // A new random UUID (version 4, RFC 4122 variant) from the operating system's random source.
  static Uuid new_v4();

  // Parses the hyphenated form (8-4-4-4-12 hexadecimal digits, either case).
  static std::optional<Uuid> parse(std::string_view text);

  // Lower-case hyphenated form, e.g. "3f2a9c1d-5b6e-4c3a-9d2e-0123456789ab".
  std::string to_string() const;

  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
  int version() const { return bytes_[6] >> 4; }
  bool is_nil() const;

  bool operator==(const Uuid&) const = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

// Text form of a new random UUID; the common case.
std::string new_uuid_v4_text();

}  // namespace tarvo
