// The WhatsApp service's message events on any bytes: a frame reads as its event or as none, never crashes,
// and the texts a message gives the chat (its text, its quote) come out of what the frame held.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "connector/im/whatsapp/events.h"
#include "connector/im/whatsapp/wa_client_standin.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvo::connector::im::whatsapp;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto event = read_wa_message_frame(bytes);
  if (!event) return 0;
  (void)whatsapp_message_text(event->msg);
  (void)whatsapp_quoted_text(event->msg);
  (void)normalize_whatsapp_number(event->info.sender);
  (void)image_extension_for_mime(event->msg.mimetype.value_or(""));
  return 0;
}
