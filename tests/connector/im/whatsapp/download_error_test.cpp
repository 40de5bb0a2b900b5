// The texts of a failed WhatsApp media download, each kind always written the same way.
#include "connector/im/whatsapp/download_error.h"

#include <gtest/gtest.h>

namespace tarvo::connector::im::whatsapp {
namespace {

using K = WhatsAppDownloadError::Kind;

TEST(WhatsAppDownloadError, TextRows) {
  EXPECT_EQ((WhatsAppDownloadError{K::BotNotRunning, Error(""), ""}).text(), "bot not running");
  EXPECT_EQ((WhatsAppDownloadError{K::DownloadFailed, Error("A", Error("B")), ""}).text(),
            "download failed: A: B");
  EXPECT_EQ((WhatsAppDownloadError{K::DownloadFailed, Error("A"), ""}).text(), "download failed: A");
  EXPECT_EQ((WhatsAppDownloadError{K::Io, Error(""), "No space left on device"}).text(),
            "io: No space left on device");
}

}  // namespace
}  // namespace tarvo::connector::im::whatsapp
