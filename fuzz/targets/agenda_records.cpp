// The agenda item file reader and the occurrence line reader on any bytes: what one of them reads is
// written back in its own form and read again to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "runtime/agenda/agenda_item.h"
#include "runtime/agenda/occurrence.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvo::runtime::agenda;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto item = deserialize_AgendaItem(bytes)) {
    auto again = deserialize_AgendaItem(agenda_item_file_text(*item));
    if (!again || !(*again == *item)) std::abort();
  }
  if (auto occurrence = deserialize_Occurrence(bytes)) {
    auto again = deserialize_Occurrence(occurrence_line_text(*occurrence));
    if (!again || !(*again == *occurrence)) std::abort();
  }
  return 0;
}
