// The console program listens with the deepest queue the system allows: a burst of another account's
// connects waits there instead of having SYNs dropped, which would cost the user's next connect a retry of a
// second or more.
#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "net/http_server.h"
#include "platform/process.h"
#include "web_api/web_api_program.h"

namespace tarvo::web_api::test::foreign_flood {
namespace {

// The system's own cap on a listen queue.
int system_listen_cap() {
  std::ifstream in("/proc/sys/net/core/somaxconn");
  int cap = 0;
  in >> cap;
  return cap;
}

TEST(ForeignFloodCheap, TheProgramListensWithTheDeepestQueueTheSystemAllows) {
  tarvo::web_api::test::WebApiProgram program;
  const std::uint16_t port = program.port();
  // "ss" reports a listening socket's queue size as its Send-Q.
  auto listed = platform::Command("ss").args({"-Hltn", "sport = :" + std::to_string(port)}).output();
  ASSERT_TRUE(listed && listed->status.success()) << (listed ? listed->err : listed.error().full_text());
  std::istringstream line(listed->out);
  std::string state;
  long received = -1, queue = -1;
  line >> state >> received >> queue;
  ASSERT_EQ(state, "LISTEN") << listed->out;
  const int cap = system_listen_cap();
  ASSERT_GT(cap, 0);
  EXPECT_EQ(queue, std::min(cap, net::kDeepestListenQueue)) << listed->out;
  EXPECT_GE(queue, std::min(cap, 4096)) << listed->out;
}

}  // namespace
}  // namespace tarvo::web_api::test::foreign_flood
