#pragma once
// The two peers of the web search on loopback:
//   - CloudSearchRoute: the cloud search service, POST /v1/search on a cloud fixture's server (or any
//     HttpTestServer), answering a scripted status and body, or stalling until the server stops;
//   - ResultsPageServer: the web results page, GET /search on a server of its own, answering recorded-style
//     HTML with b_algo blocks (results_page_html) and keeping every request's query string and headers.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/http_test_server.h"

namespace tarvo::test {

class CloudSearchRoute {
 public:
  // Adds the route to `server`, which must outlive this object's use. Answers 200 with an empty results
  // array until told otherwise.
  explicit CloudSearchRoute(HttpTestServer& server);

  void answer(int status, std::string body, std::string content_type = "application/json");
  void answer_json(int status, const nlohmann::json& body);
  // No answer at all until the server stops (a client's timeout ends the wait).
  void stall();

  std::vector<TestRequest> requests() const;
  std::vector<nlohmann::json> bodies() const;

 private:
  struct State {
    std::mutex mutex;
    int status = 200;
    std::string body = R"({"results":[]})";
    std::string content_type = "application/json";
    bool stall = false;
  };
  HttpTestServer& server_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// One organic result as the page writes it.
struct PageBlock {
  std::string title_html;  // inside <h2><a href="...">...</a></h2>; empty: the block has no h2
  std::string href;        // the link of the h2
  std::string paragraph;   // the first <p> ... </p> of the block, as HTML; empty: none
  std::string caption;     // the <p> of the b_caption div, as HTML; empty: no caption
};

// A page in the engine's layout: a head, a few decoy pieces before the first block, the blocks, a footer.
std::string results_page_html(const std::vector<PageBlock>& blocks);
// `n` well-formed blocks "Result <i>" linking https://example.com/<i>.
std::vector<PageBlock> numbered_blocks(int n);

class ResultsPageServer {
 public:
  // Serves an empty page (no blocks) until told otherwise.
  ResultsPageServer();
  ~ResultsPageServer();

  // "http://127.0.0.1:<port>", the page's base address.
  std::string base_url() const;
  HttpTestServer& server() { return server_; }

  void serve(std::string html, std::string content_type = "text/html; charset=utf-8", int status = 200);
  std::vector<TestRequest> requests() const;

 private:
  struct State {
    std::mutex mutex;
    int status = 200;
    std::string body;
    std::string content_type = "text/html; charset=utf-8";
  };
  HttpTestServer server_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace tarvo::test
