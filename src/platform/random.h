#pragma once
// Bytes from the operating system's cryptographic random source.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tarvo::platform {

// Fills `out` completely. A random source that fails is fatal: the process ends with a message on stderr,
// because every caller (keys, nonces, identifiers) would be unsafe with anything less.
void random_bytes(std::span<std::uint8_t> out);
std::vector<std::uint8_t> random_bytes(std::size_t count);

}  // namespace tarvo::platform
