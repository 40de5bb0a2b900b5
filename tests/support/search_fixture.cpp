#include "support/search_fixture.h"

#include <chrono>

#include "common/json.h"

namespace tarvo::test {

namespace {

constexpr const char* kSearchPath = "/v1/search";

std::vector<TestRequest> on_path(const HttpTestServer& server, const std::string& path) {
  std::vector<TestRequest> out;
  for (auto& r : server.requests())
    if (r.path == path) out.push_back(r);
  return out;
}

}  // namespace

CloudSearchRoute::CloudSearchRoute(HttpTestServer& server) : server_(server) {
  server_.route("POST", kSearchPath, [state = state_](const TestRequest&, TestExchange& exchange) {
    int status;
    std::string body, type;
    bool stall;
    {
      std::lock_guard lock(state->mutex);
      status = state->status;
      body = state->body;
      type = state->content_type;
      stall = state->stall;
    }
    if (stall) {
      // Ends early when the server stops; the client has given up long before.
      (void)exchange.pause(std::chrono::minutes(5));
      exchange.close();
      return;
    }
    net::HttpHeaders headers;
    headers.set("Content-Type", type);
    exchange.respond(status, body, headers);
  });
}

void CloudSearchRoute::answer(int status, std::string body, std::string content_type) {
  std::lock_guard lock(state_->mutex);
  state_->status = status;
  state_->body = std::move(body);
  state_->content_type = std::move(content_type);
  state_->stall = false;
}

void CloudSearchRoute::answer_json(int status, const nlohmann::json& body) {
  answer(status, to_json_text(body));
}

void CloudSearchRoute::stall() {
  std::lock_guard lock(state_->mutex);
  state_->stall = true;
}

std::vector<TestRequest> CloudSearchRoute::requests() const { return on_path(server_, kSearchPath); }

std::vector<nlohmann::json> CloudSearchRoute::bodies() const {
  std::vector<nlohmann::json> out;
  for (auto& r : requests()) {
    auto parsed = parse_json(r.body);
    out.push_back(parsed ? *parsed : nlohmann::json());
  }
  return out;
}

std::string results_page_html(const std::vector<PageBlock>& blocks) {
  // Pieces before the first block (the search box, a related-searches list with its own h2 and links)
  // are dropped by the parser; they are here so that a parser that does not drop them is caught.
  std::string page =
      "<!DOCTYPE html><html lang=\"zh\"><head><meta charset=\"utf-8\"><title>q - Search</title></head><body>"
      "<form id=\"sb_form\"><input name=\"q\"></form>"
      "<div id=\"b_context\"><h2><a href=\"https://decoy.example/before\">Decoy before</a></h2>"
      "<p>A paragraph before the first result that must never show.</p></div>"
      "<ol id=\"b_results\">";
  for (const auto& b : blocks) {
    page += "<li class=\"b_algo\" data-id=\"\">";
    if (!b.title_html.empty() || !b.href.empty())
      page += "<h2><a target=\"_blank\" href=\"" + b.href + "\" h=\"ID=SERP,5093.1\">" + b.title_html +
              "</a></h2>";
    page += "<div class=\"b_tpcn\"><cite>" + b.href + "</cite></div>";
    if (!b.paragraph.empty()) page += "<p class=\"b_lineclamp2\">" + b.paragraph + "</p>";
    if (!b.caption.empty())
      page += "<div class=\"b_caption\"><p class=\"b_algoSlug\">" + b.caption + "</p></div>";
    page += "</li>";
  }
  page += "</ol><footer><p>© 2026 Microsoft</p></footer></body></html>";
  return page;
}

std::vector<PageBlock> numbered_blocks(int n) {
  std::vector<PageBlock> out;
  for (int i = 1; i <= n; ++i) {
    const std::string s = std::to_string(i);
    out.push_back(
        {"Result " + s, "https://example.com/" + s, "The text of result number " + s + ", long enough.", ""});
  }
  return out;
}

ResultsPageServer::ResultsPageServer() {
  server_.route("GET", "/search", [state = state_](const TestRequest&, TestExchange& exchange) {
    int status;
    std::string body, type;
    {
      std::lock_guard lock(state->mutex);
      status = state->status;
      body = state->body;
      type = state->content_type;
    }
    net::HttpHeaders headers;
    headers.set("Content-Type", type);
    exchange.respond(status, body, headers);
  });
  serve(results_page_html({}));
}

ResultsPageServer::~ResultsPageServer() { server_.stop(); }

std::string ResultsPageServer::base_url() const {
  std::string url = server_.url("/");
  url.pop_back();
  return url;
}

void ResultsPageServer::serve(std::string html, std::string content_type, int status) {
  std::lock_guard lock(state_->mutex);
  state_->status = status;
  state_->body = std::move(html);
  state_->content_type = std::move(content_type);
}

std::vector<TestRequest> ResultsPageServer::requests() const { return on_path(server_, "/search"); }

}  // namespace tarvo::test
