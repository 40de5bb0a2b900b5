#pragma once
// A loopback HTTP proxy in front of a peer (the loopback cloud, say), for tests of how a client reads the
// peer's answers: every request goes on to the peer as it came and its answer comes back as it was, except
// the answers a rule changes. A rule names a method, a path prefix and a fault, and changes the next
// matching answers that are a success: the body becomes a login portal's page (200, text/html), the JSON
// cut in half, one member given another type, or one member left out (the member named by a JSON pointer
// into the answer, "/data/items" say; the empty pointer is the whole body). Everything else passes
// untouched, so the client meets a real peer that lies about one answer only.
#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "net/http_client.h"
#include "support/http_test_server.h"

namespace tarvo::test {

class AnswerRewriteProxy {
 public:
  enum class Fault { html_page, cut_json, wrong_type, missing_member };
  struct Rule {
    std::string method;       // "GET", "POST", ...
    std::string path_prefix;  // of the request path, e.g. "/v1/cloud-storage/items/page"
    Fault fault = Fault::html_page;
    std::string member;  // JSON pointer of the member a wrong_type or missing_member fault changes
    int times = 1;       // answers to change; -1: every one
  };

  static constexpr const char* kPortalPage =
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>登录 Wi-Fi</title></head>"
      "<body><form action=\"/portal/login\"><p>请先登录以使用网络</p><input "
      "name=\"phone\"></form></body></html>";

  explicit AnswerRewriteProxy(std::string upstream_base) : upstream_(std::move(upstream_base)) {
    net::HttpClientOptions options;
    options.follow_redirects = false;
    options.proxy = net::ProxyConfig::none();
    options.connect_timeout = std::chrono::seconds(10);
    options.timeout = std::chrono::seconds(120);
    client_.emplace(options);
    server_.route("*", "/*",
                  [this](const TestRequest& request, TestExchange& exchange) { forward(request, exchange); });
  }
  AnswerRewriteProxy(const AnswerRewriteProxy&) = delete;
  AnswerRewriteProxy& operator=(const AnswerRewriteProxy&) = delete;

  // "http://127.0.0.1:<port>": where the client is pointed instead of the peer.
  std::string base_url() const { return server_.url(""); }

  // Replaces the rule (none: every answer passes).
  void set_rule(std::optional<Rule> rule) {
    std::lock_guard lock(mutex_);
    rule_ = std::move(rule);
  }
  // Answers changed so far.
  int rewritten() const { return rewritten_.load(); }

 private:
  static std::optional<net::HttpMethod> method_of(const std::string& name) {
    for (auto m : {net::HttpMethod::get, net::HttpMethod::head, net::HttpMethod::post, net::HttpMethod::put,
                   net::HttpMethod::patch, net::HttpMethod::del, net::HttpMethod::options})
      if (net::method_name(m) == name) return m;
    return std::nullopt;
  }
  static bool hop_by_hop(std::string_view name) {
    for (const char* other : {"Host", "Content-Length", "Transfer-Encoding", "Connection", "Content-Encoding",
                              "Accept-Encoding", "Keep-Alive", "Content-Type"})
      if (net::header_name_equals(name, other)) return true;
    return false;
  }

  // The rule that changes this answer, taken (its count goes down), or none.
  std::optional<Rule> take_rule(const TestRequest& request, int status) {
    std::lock_guard lock(mutex_);
    if (!rule_ || status < 200 || status > 299 || status == 204) return std::nullopt;
    if (rule_->method != request.method || !request.path.starts_with(rule_->path_prefix)) return std::nullopt;
    if (rule_->times == 0) return std::nullopt;
    if (rule_->times > 0) --rule_->times;
    return rule_;
  }

  // The body the rule makes of the answer's; false when the body has no such member to change.
  static bool rewrite(const Rule& rule, std::string& body, std::string& content_type) {
    switch (rule.fault) {
      case Fault::html_page:
        body = kPortalPage;
        content_type = "text/html; charset=utf-8";
        return true;
      case Fault::cut_json:
        body = body.substr(0, body.size() / 2);
        return true;
      case Fault::wrong_type:
      case Fault::missing_member: {
        auto value = nlohmann::json::parse(body, nullptr, false);
        const nlohmann::json::json_pointer at(rule.member);
        if (value.is_discarded() || !value.contains(at)) return false;
        if (rule.fault == Fault::wrong_type) {
          nlohmann::json& member = value[at];
          member = member.is_string() ? nlohmann::json(7) : nlohmann::json("not what was asked for");
        } else {
          value[at.parent_pointer()].erase(at.back());
        }
        body = value.dump();
        return true;
      }
    }
    return false;
  }

  void forward(const TestRequest& request, TestExchange& exchange) {
    auto method = method_of(request.method);
    if (!method) {
      exchange.respond(405);
      return;
    }
    net::HttpRequest out = net::HttpRequest::make(*method, upstream_ + request.target);
    for (const auto& [name, value] : request.headers.fields())
      if (!hop_by_hop(name)) out.headers.add(name, value);
    if (!request.body.empty() || *method == net::HttpMethod::post || *method == net::HttpMethod::put ||
        *method == net::HttpMethod::patch)
      out.bytes(request.body, request.header("Content-Type").empty() ? "application/octet-stream"
                                                                     : request.header("Content-Type"));
    auto answer = client_->send(std::move(out));
    if (!answer) {
      exchange.reset();
      return;
    }
    std::string body = answer->body;
    std::string content_type = answer->headers().get("Content-Type").value_or("");
    if (auto rule = take_rule(request, answer->status()))
      if (rewrite(*rule, body, content_type)) ++rewritten_;
    net::HttpHeaders headers;
    for (const auto& [name, value] : answer->headers().fields())
      if (!hop_by_hop(name)) headers.add(name, value);
    if (!content_type.empty()) headers.set("Content-Type", content_type);
    exchange.respond(answer->status(), body, headers);
  }

  std::string upstream_;
  std::optional<net::HttpClient> client_;
  mutable std::mutex mutex_;
  std::optional<Rule> rule_;
  std::atomic<int> rewritten_{0};
  HttpTestServer server_;  // last: stopped (its handlers joined) before the members they use go
};

}  // namespace tarvo::test
