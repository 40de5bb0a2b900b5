// The workplace directory catalog reader on any bytes (a cloud answer or a cache file): what it reads is
// written back in the cache's form and read again to the same catalog.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "server/catalogs/workplace_directory/workplace_directory_records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvo::server;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto catalog = catalogs::workplace_directory::decode_workplace_directory_bytes(bytes)) {
    auto again = catalogs::workplace_directory::decode_workplace_directory_text(catalogs::workplace_directory::workplace_directory_pretty_text(*catalog));
    if (!again || !(*again == *catalog)) std::abort();
  }
  return 0;
}
