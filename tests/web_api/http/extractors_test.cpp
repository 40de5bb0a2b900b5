/*
 * Checks how request bodies, path parameters and query strings become typed values, and which
 * status and text a client gets when they can't. Most tests build a request by hand and call the
 * readers directly, so they need no server; the last one posts to a running server, because the
 * size limit is applied while a body is received. The record types declared first describe the
 * expected members, and the readers return either the filled value or a rejection. Rejection texts
 * are compared whole, so a change of wording or column fails here.
 */
#include "web_api/http/extractors.h"

#include <gtest/gtest.h>

#include "common/async/task.h"
#include "web_api/web_server_fixture.h"

namespace tarvo::web_api {
namespace {

// Nested inside a body so that an error has a path to report: a bad name in the second element
// reads `items[1].name`.
struct Item {
  std::string name;
  static auto json_record() { return tarvo::record("Item", tarvo::field("name", &Item::name)); }
};

struct RunBody {
  std::string content;
  std::optional<std::string> agent_name;
  std::vector<Item> items;
  static auto json_record() {
    using tarvo::field;
    // Declaration order matters here: the array form fills members by position, so swapping two
    // fields changes what `["c","agent",[...]]` means. `or_default` lets an object omit `items`,
    // but it doesn't shorten the array form, which still needs all three elements.
    return tarvo::record("RunBody", field("content", &RunBody::content),
                         field("agentName", &RunBody::agent_name), field("items", &RunBody::items).or_default())
        .accept_array();
  }
};

struct FileQuery {
  std::string path;
  std::optional<std::string> name;
  static auto json_record() {
    using tarvo::field;
    return tarvo::record("FileQuery", field("path", &FileQuery::path), field("name", &FileQuery::name));
  }
};

// An empty `content_type` leaves the header out altogether, which is a different case from sending
// a wrong one.
net::ServerRequest json_request(std::optional<std::string> content_type, std::string body) {
  net::ServerRequest r;
  r.method = "POST";
  if (content_type) r.headers.add("Content-Type", *content_type);
  r.body = std::move(body);
  return r;
}

TEST(BodyExtractor, RejectionsComeInTheRouterOrderWithTheirTexts) {
  struct Case {
    std::optional<std::string> type;
    std::string body;
    std::uint16_t status;
    std::string text;
  };
  const std::string fit = R"({"content":"hi"})";
  const std::string deser = "Failed to deserialize the JSON body into the target type: ";
  // The rows follow the order of the checks: content type (415), then JSON syntax (400), then the
  // fit to the record (422). Columns count from 1 and mark where reading stopped: `fit` is 16
  // characters long, so the stray x after a space is at 18, and a missing field is noticed only at
  // the closing brace, column 17.
  const Case cases[] = {
      {std::nullopt, fit, 415, "Expected request with `Content-Type: application/json`"},
      {"text/plain", fit, 415, "Expected request with `Content-Type: application/json`"},
      {"application/jsonx", fit, 415, "Expected request with `Content-Type: application/json`"},
      {"application/json", "", 400, "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0"},
      {"application/json", "{\"content\":", 400,
       "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 11"},
      {"application/json", fit + " x", 400,
       "Failed to parse the request body as JSON: trailing characters at line 1 column 18"},
      {"application/json", R"({"content":"a","content":"b"})", 422,
       deser + "duplicate field `content` at line 1 column 24"},
      {"application/json", R"({"agentName":"x"})", 422, deser + "missing field `content` at line 1 column 17"},
      {"application/json", R"({"content":5})", 422,
       deser + "content: invalid type: integer `5`, expected a string at line 1 column 12"},
      {"application/json", R"({"content":"a","items":[{"name":"x"},{"name":1}]})", 422,
       deser + "items[1].name: invalid type: integer `1`, expected a string at line 1 column 46"},
      {"application/json", R"(["only content"])", 422,
       deser + "invalid length 1, expected struct RunBody with 3 elements at line 1 column 16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = json_body<RunBody>(json_request(c.type, c.body));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, c.status);
    EXPECT_EQ(r.error().text, c.text);
  }
}

TEST(BodyExtractor, AcceptsJsonTypesUnknownMembersAndTheArrayForm) {
  // Parameters, letter case and a `+json` suffix are all accepted, whereas `application/jsonx`
  // above is not.
  for (const char* type : {"application/json", "application/json; charset=utf-8", "Application/JSON",
                           "application/vnd.api+json"}) {
    auto r = json_body<RunBody>(json_request(type, R"({"content":"hi","extra":[1,2],"agentName":null})"));
    ASSERT_TRUE(r) << type << ": " << r.error().text;
    EXPECT_EQ(r->content, "hi");
    EXPECT_FALSE(r->agent_name);
  }
  auto arr = json_body<RunBody>(json_request("application/json", R"(["c","agent",[{"name":"n"}]])"));
  ASSERT_TRUE(arr) << arr.error().text;
  EXPECT_EQ(arr->agent_name, "agent");
  ASSERT_EQ(arr->items.size(), 1u);
}

TEST(BodyExtractor, BodiesTheServerCouldNotReadAreRefused) {
  auto big = json_request("application/json", "");
  big.body_too_large = true;
  EXPECT_EQ(json_body_value(big).error(), (Rejection{413, "Failed to buffer the request body: length limit exceeded"}));
  auto broken = json_request("application/json", "");
  broken.body_error = "bad chunked encoding";
  EXPECT_EQ(json_body_value(broken).error(), (Rejection{400, "Failed to buffer the request body: bad chunked encoding"}));
  // The type check still comes first.
  big.headers = {};
  // `body_too_large` is still set, so getting 415 instead of 413 proves the order.
  EXPECT_EQ(json_body_value(big).error().status, 415);

  auto answer = rejection_response(Rejection{413, "x"});
  EXPECT_EQ(answer.status, 413);
  EXPECT_EQ(answer.headers.get("content-type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(answer.headers.contains("vary"));
}

TEST(BodyExtractor, PathAndQueryReaders) {
  net::ServerRequest r;
  // Parameters arrive still percent-encoded, so `%2F` becomes a slash inside the value. The byte
  // FF can't occur in UTF-8, hence the rejection.
  r.params = {{"conversation_id", "c%2F1%20x"}, {"file_id", "%FF"}};
  EXPECT_EQ(path_param(r, "conversation_id"), "c/1 x");
  EXPECT_EQ(path_param(r, "file_id").error(), (Rejection{400, "Invalid URL: Invalid UTF-8 in `file_id`"}));

  r.query = "path=%2Ftmp%2Fa+b.txt&name=n";
  auto q = query_record<FileQuery>(r);
  ASSERT_TRUE(q) << q.error().text;
  EXPECT_EQ(q->path, "/tmp/a b.txt");
  EXPECT_EQ(q->name, "n");
  r.query = "name=n";
  EXPECT_EQ(query_record<FileQuery>(r).error(),
            (Rejection{400, "Failed to deserialize query string: missing field `path`"}));
  r.query = "path=a&path=b";
  EXPECT_EQ(query_record<FileQuery>(r).error(),
            (Rejection{400, "Failed to deserialize query string: duplicate field `path`"}));
}

TEST(BodyExtractor, OversizedBodyOverTheWireIs413BeforeTheOriginCheck) {
  test::TestServerOptions options;
  options.hooks.build_v1_router = [](net::Router& v1, WebServerConfig, std::shared_ptr<WebApiState>) {
    (void)v1.route("/echo", "POST", [](net::ServerRequest request) -> async::Task<net::ServerResponse> {
      auto body = json_body_value(request);
      if (!body) co_return rejection_response(body.error());
      net::ServerResponse r;
      r.body = body->dump();
      co_return r;
    });
  };
  test::TestWebServer server(options);
  auto post = [&](std::string body, std::string type) {
    auto request = net::HttpRequest::post(server.url("/api/v1/echo"));
    request.header("Origin", "http://evil.example");
    request.bytes(std::move(body), type);
    return server.send(std::move(request));
  };
  // One byte over 2 MiB (2,097,153). Blank text would be a 400 if it were parsed, so 413 shows
  // that size is judged first.
  auto big = post(std::string(2 * 1024 * 1024 + 1, ' '), "application/json");
  EXPECT_EQ(big.status(), 413);
  EXPECT_EQ(big.body, "Failed to buffer the request body: length limit exceeded");
  // Exactly 2,097,152 bytes: the limit is inclusive, and trailing spaces are valid JSON
  // whitespace, so the body parses as 1.
  auto at_limit = post("1" + std::string(2 * 1024 * 1024 - 1, ' '), "application/json");
  EXPECT_EQ(at_limit.status(), 200);
  EXPECT_EQ(at_limit.body, "1");
  EXPECT_EQ(post("{}", "text/plain").status(), 415);
}

}  // namespace
}  // namespace tarvo::web_api
