/*
 * Table tests for splitting an authority into host and port, parsing the port text and bracketing
 * a host; the split hands the port over as unchecked text, and parse_port judges it.
 */
#include "net/host_port.h"

#include <gtest/gtest.h>

namespace tarvo::net {
namespace {

TEST(HostPort, SplitsAtTheLastColonOutsideBrackets) {
  struct Case {
    std::string_view authority;
    std::string_view host;
    std::string_view port;
  };
  // A missing port and an empty one come out alike: "h" and "h:" both give "". Empty hosts are no
  // error either.
  const Case cases[] = {
      {"h", "h", ""},        {"h:80", "h", "80"},           {"h:", "h", ""},       {":80", "", "80"},
      {"a:b:c", "a:b", "c"},  // an unbracketed IPv6 literal cannot carry a port
      {"[::1]", "::1", ""},  {"[::1]:8888", "::1", "8888"}, {"[::1]:", "::1", ""}, {"[]", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.authority);
    const auto split = split_host_port(c.authority);
    ASSERT_TRUE(split);
    EXPECT_EQ(split->host, c.host);
    EXPECT_EQ(split->port, c.port);
  }
  EXPECT_EQ(split_host_port("[::1").error(), HostPortFault::unclosed_bracket);
  EXPECT_EQ(split_host_port("[::1]80").error(), HostPortFault::text_after_bracket);
  EXPECT_EQ(split_host_port("[::1]x:80").error(), HostPortFault::text_after_bracket);
}

TEST(HostPort, PortsAreDecimalFromOneTo65535) {
  struct Case {
    std::string_view text;
    int port;  // -1: not a number, -2: out of range
    unsigned long value;
  };
  // 655359 is still reported as out of range with its value, but the longer 6553600 counts as not
  // a number. Leading zeros are fine; signs and spaces are not.
  const Case cases[] = {
      {"1", 1, 0},          {"65535", 65535, 0},    {"00080", 80, 0},   {"0", -2, 0},
      {"65536", -2, 65536}, {"655359", -2, 655359}, {"6553600", -1, 0}, {"8o", -1, 0},
      {"+80", -1, 0},       {"-1", -1, 0},          {" 80", -1, 0},     {"", -1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto port = parse_port(c.text);
    if (c.port > 0) {
      ASSERT_TRUE(port);
      EXPECT_EQ(*port, c.port);
    } else {
      ASSERT_FALSE(port);
      EXPECT_EQ(port.error().out_of_range, c.port == -2);
      if (c.port == -2) {
        EXPECT_EQ(port.error().value, c.value);
      }
    }
  }
}

TEST(HostPort, OnlyHostsWithAColonGetBrackets) {
  // Without brackets, "::1" would split at its last colon into host ":" and port "1".
  EXPECT_EQ(bracketed_host("::1"), "[::1]");
  EXPECT_EQ(bracketed_host("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(bracketed_host("example.test"), "example.test");
}

}  // namespace
}  // namespace tarvo::net
