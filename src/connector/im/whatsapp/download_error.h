#pragma once
// Why the media of an incoming WhatsApp message (an image or a document) could not be fetched or saved;
// its text is what the inbound handling's warning shows.
#include <string>

#include "common/result.h"

namespace tarvo::connector::im::whatsapp {

struct WhatsAppDownloadError {
  enum class Kind { BotNotRunning, DownloadFailed, Io };
  Kind kind = Kind::BotNotRunning;
  Error cause{""};  // DownloadFailed: the client's error with its causes
  std::string io;   // Io: the system's text of the I/O error

  // "bot not running", "download failed: " + the error and every cause, "io: " + the I/O text; the same
  // whatever format the caller asks for.
  std::string text() const;
};

}  // namespace tarvo::connector::im::whatsapp
