/*
 * Bounds the length of a logical key by swapping long text for its digest.
 */
#include "server/cloud_sync/local_scan.h"

#include "common/sha256.h"

namespace tarvo::server::cloud_sync {

std::string shorten_with_hash(std::string_view text) {
  if (text.size() <= kLogicalKeyLimit) return std::string(text);
  return "path-sha256:" + sha256_hex(text);
}

}  // namespace tarvo::server::cloud_sync
