/*
 * Checks that a thread keeps its full name for the program while the system gets a shortened one.
 * The cut is tested first as a plain function, then on a live thread.
 */
#include "platform/thread_name.h"

#include <pthread.h>

#include <thread>

#include <gtest/gtest.h>

#include "support/test_home.h"

namespace tarvo::platform {
namespace {

using Platform = tarvo::testing::FreshHomeTest;

TEST_F(Platform, ThreadNameIsCutForTheOsAtACharacterBoundary) {
  struct Case {
    std::string name;
    std::string os;
  };
  // Linux holds 15 bytes and a terminator. Five 3-byte characters fill that exactly, so the sixth
  // is dropped whole.
  const Case cases[] = {
      {"log-writer", "log-writer"},
      {"exactly-15-byte", "exactly-15-byte"},
      {"message-write-worker", "message-write-w"},
      {"\xe6\xb6\x88\xe6\x81\xaf\xe5\x86\x99\xe5\x85\xa5\xe7\xba\xbf\xe7\xa8\x8b",  // six 3-byte characters
       "\xe6\xb6\x88\xe6\x81\xaf\xe5\x86\x99\xe5\x85\xa5\xe7\xba\xbf"},
      {"abcdefghijklmn\xe2\x82\xac", "abcdefghijklmn"},  // the euro sign would straddle byte 15
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(os_thread_name(c.name), c.os) << c.name;
}

TEST_F(Platform, ThreadKeepsItsFullNameWhileTheOsGetsTheShortOne) {
  std::string full, os;
  // Both names are read inside the worker, since each lookup concerns the calling thread; the join
  // makes the strings ready to compare.
  std::thread worker([&] {
    set_thread_name("message-write-worker");
    full = current_thread_name();
    char buffer[64] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    os = buffer;
  });
  worker.join();
  EXPECT_EQ(full, "message-write-worker");
  EXPECT_EQ(os, "message-write-w");
  EXPECT_EQ(current_thread_name(), "") << "names are per thread";
}

}  // namespace
}  // namespace tarvo::platform
