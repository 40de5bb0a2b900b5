// Which failed download attempts are tried again: network faults, server errors and short bodies anywhere in
// the cause chain, whatever their case; client errors and file faults are not.
#include "updater/transient.h"

#include <gtest/gtest.h>

namespace tarvo::updater {
namespace {

TEST(UpdaterDownload, TransientErrorsByTheirWholeChain) {
  struct Row {
    Error error;
    bool transient;
  };
  const Row rows[] = {
      {Error("http 503"), true},
      {Error("http 500"), true},
      {Error("http 404"), false},
      {Error("http 416"), false},
      {Error("size mismatch: expected 10 actual 4"), true},
      {Error("download failed", Error("Operation TIMED OUT after 30000 ms")), true},
      {Error("request", Error("send", Error("Connection reset by peer"))), true},
      {Error("Couldn't CONNECT to server"), true},
      {Error("Could not resolve host (DNS)"), true},
      {Error("unexpected End Of File"), true},
      {Error("error decoding response body"), true},
      {Error("远程主机通过错误关闭连接"), true},
      {Error("the stream was closed"), true},
      {Error("write package file", Error("No space left on device")), false},
      {Error("unsupported URL scheme: file"), false},
      {Error("signature verification failed"), false},
  };
  for (const auto& row : rows)
    EXPECT_EQ(is_transient_download_error(row.error), row.transient) << row.error.full_text();
}

}  // namespace
}  // namespace tarvo::updater
