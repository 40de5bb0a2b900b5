#pragma once
// A loopback listener for a test page's reports: the page sends GET /r?<record> (its record so far, URL
// encoded) and the test waits for the first report that holds a given text.
#include <chrono>
#include <string>

namespace tarvo::testing {

class PageReportListener {
 public:
  PageReportListener();
  ~PageReportListener();
  PageReportListener(const PageReportListener&) = delete;
  PageReportListener& operator=(const PageReportListener&) = delete;
  int port() const { return port_; }
  // The first report holding `part`, decoded; empty when none came before the deadline.
  std::string wait_for(const std::string& part, std::chrono::seconds limit);

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace tarvo::testing
