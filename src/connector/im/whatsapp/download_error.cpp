#include "connector/im/whatsapp/download_error.h"

namespace tarvo::connector::im::whatsapp {

std::string WhatsAppDownloadError::text() const {
  switch (kind) {
    case Kind::BotNotRunning:
      return "bot not running";
    case Kind::DownloadFailed:
      return "download failed: " + cause.full_text();
    case Kind::Io:
      return "io: " + io;
  }
  return "bot not running";
}

}  // namespace tarvo::connector::im::whatsapp
