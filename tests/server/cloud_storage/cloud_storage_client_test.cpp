// The cloud-storage client against the loopback cloud: paths, headers, the device name, the one renewal
// after a 401, raw uploads and the reading of answers and error envelopes.
#include "server/cloud_storage/cloud_storage_client.h"

#include <cctype>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/async/block_on.h"
#include "common/program_version.h"
#include "server/cloud_storage/cloud_storage_fixture.h"

namespace tarvo::server::cloud_storage::testing {
namespace {

using nlohmann::json;

// Sends requests through the client to the loopback cloud and compares what the cloud recorded
// with what should have gone out. Path, device name and error text rules are also tested by direct
// calls that need no request. Queued answers exercise the reading of bodies, and the cloud's auth
// mode brings about the 401 that leads to a renewal. The record of requests grows during a test,
// so tests that loop over requests count from its size before each one.
class CloudStorageClient : public CloudStorageTest {};

TEST_F(CloudStorageClient, PathRows) {
  struct Row {
    const char* given;
    const char* normalized;  // nullptr: refused
  };
  // Leading slashes go and the prefix is added, unless the path already has it as a whole part,
  // ending there or followed by "/" or "?". So "/v1/cloud-storagex" is prefixed again. Double
  // slashes inside stay. A "." or ".." part, a backslash, or a "%" before the "?" refuses the
  // path, while a "%" in the query is kept.
  const Row rows[] = {
      {"preferences", "/v1/cloud-storage/preferences"},
      {"//items/i1", "/v1/cloud-storage/items/i1"},
      {"/v1/cloud-storage?x=1", "/v1/cloud-storage?x=1"},
      {"/v1/cloud-storage/items", "/v1/cloud-storage/items"},
      {"/v1/cloud-storagex", "/v1/cloud-storage/v1/cloud-storagex"},
      {"items//i1", "/v1/cloud-storage/items//i1"},
      {"changes?afterRevision=%41", "/v1/cloud-storage/changes?afterRevision=%41"},
      {"a/../b", nullptr},
      {"a/./b", nullptr},
      {"..", nullptr},
      {"a%2F", nullptr},
      {"a\\b", nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.given);
    auto out = normalize_cloud_storage_path(row.given);
    if (row.normalized) {
      ASSERT_TRUE(out) << out.error().message();
      EXPECT_EQ(*out, row.normalized);
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().message(), "云端存储请求路径无效");
    }
  }
}

TEST_F(CloudStorageClient, DeviceNameRows) {
  // The percent-encoded UTF-8 form of "Linux 电脑", the text that also goes out as the device model.
  const std::string fallback = "Linux%20%E7%94%B5%E8%84%91";
  struct Row {
    std::optional<std::string> raw;
    std::string sent;
  };
  // Control characters are removed and the ends trimmed. A name then empty, or a localhost name in
  // any case, gives way to the fallback. 150 letters are cut to 100, and what remains is
  // percent-encoded. The literal with \x01 is split because a hex escape takes in all the hex
  // digits after it, so "\x01b" would be one character.
  const std::vector<Row> rows = {
      {std::nullopt, fallback},
      {"  LocalHost ", fallback},
      {"LOCALHOST.localdomain", fallback},
      {"\t\x01 \x7f", fallback},
      {"my box", "my%20box"},
      {"a\x01"
       "b\x1f"
       "c",
       "abc"},
      {"pc\xc2\x85x", "pcx"},  // U+0085 is a control character too
      {"\xff", fallback},      // not UTF-8
      {std::string(150, 'n'), std::string(100, 'n')},
      {"工作站", "%E5%B7%A5%E4%BD%9C%E7%AB%99"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.raw.value_or("<unset>"));
    EXPECT_EQ(clean_cloud_storage_device_name(row.raw), row.sent);
  }
}

TEST_F(CloudStorageClient, ErrorTextCarriesTheStatus) {
  GatewayHttpError e{403, std::nullopt, "云端存储请求失败", std::nullopt};
  // The status is appended to the message in full-width brackets, and neither optional field is
  // needed for that.
  EXPECT_EQ(e.text(), "云端存储请求失败（HTTP 403）");
}

TEST_F(CloudStorageClient, CommonHeadersInOrderAndTheDeviceNameOnlyOnThreePaths) {
  struct Row {
    const char* path;
    bool device_name;
  };
  // The device name goes with exactly three paths. A query does not change the match, but a longer
  // path such as "uploads/init/more" is a different one.
  const Row rows[] = {
      {"preferences", false},       {"uploads/init", true},         {"devices/touch", true},
      {"execution-leases", true},   {"execution-leases?x=1", true}, {"devices", false},
      {"uploads/init/more", false}, {"uploads/u1/chunks/1", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    const auto before = storage_requests().size();
    auto answer = run(send_cloud_storage_request(session_, net::HttpMethod::get, row.path, std::nullopt));
    ASSERT_TRUE(answer) << answer.error().text();
    auto seen = storage_requests();
    ASSERT_EQ(seen.size(), before + 1);
    const auto& request = seen.back();
    std::vector<std::string> tarvo_headers;
    for (const auto& [name, value] : request.headers.fields()) {
      // The lower-case copy serves only the prefix test. The name is stored as it was sent, so the
      // comparison below also fixes the spelling and order of the headers and shows that no other
      // X-Tarvo header was added.
      std::string lower = name;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower.rfind("x-tarvo-", 0) == 0) tarvo_headers.push_back(name);
    }
    std::vector<std::string> expected = {"X-Tarvo-Device-Id", "X-Tarvo-Platform", "X-Tarvo-Device-Model",
                                         "X-Tarvo-App-Version"};
    if (row.device_name) expected.push_back("X-Tarvo-Device-Name");
    EXPECT_EQ(tarvo_headers, expected);
    EXPECT_EQ(request.header("Authorization"), "Bearer " + login_.session_key);
    EXPECT_EQ(request.header("X-Tarvo-Device-Id"), auth_->device_id());
    EXPECT_EQ(request.header("X-Tarvo-Platform"), "linux");
    EXPECT_EQ(request.header("X-Tarvo-Device-Model"), "Linux 电脑");
    EXPECT_EQ(request.header("X-Tarvo-App-Version"), std::string(kProgramVersion));
    if (row.device_name) {
      EXPECT_EQ(request.header("X-Tarvo-Device-Name"), cloud_storage_device_name());
    }
  }
}

TEST_F(CloudStorageClient, BadPathsSendNothing) {
  // In "x%?y=1" the "%" stands before the "?", so it belongs to the path and is refused.
  for (const char* path : {"a/../b", "a%2F", "a\\b", "x%?y=1"}) {
    auto answer = run(send_cloud_storage_request(session_, net::HttpMethod::get, path, std::nullopt));
    ASSERT_FALSE(answer) << path;
    EXPECT_EQ(answer.error().text(), "云端存储请求路径无效");
  }
  EXPECT_TRUE(storage_requests().empty());
  // A "%" after "?" is part of the query and goes out.
  auto query =
      run(send_cloud_storage_request(session_, net::HttpMethod::get, "items?name=%25", std::nullopt));
  ASSERT_TRUE(query) << query.error().text();
  EXPECT_EQ(storage_requests().back().target, "/v1/cloud-storage/items?name=%25");
}

TEST_F(CloudStorageClient, EnvelopeRows) {
  struct Row {
    int status;
    std::string body;
    // A null value and no value differ here: json(nullptr) is a success that decodes to null,
    // while nullopt marks a row that must fail.
    std::optional<json> value;  // a success's decoded value
    std::optional<std::string> code;
    std::string message;
  };
  // "data" is unwrapped when present, even if null. Otherwise the whole body is the value, and an
  // empty body is null. On errors, "type" stands in for a missing "code", but a code that is not a
  // string gives none at all, even with a "type" beside it. Without a usable message the default
  // text is used.
  const std::vector<Row> rows = {
      {200, R"({"data":{"a":1}})", json{{"a", 1}}, {}, ""},
      {200, R"({"data":null})", json(nullptr), {}, ""},
      {200, R"({"b":2})", json{{"b", 2}}, {}, ""},
      {200, "", json(nullptr), {}, ""},
      {204, "", json(nullptr), {}, ""},
      {409, R"({"error":{"code":"busy","message":"正忙"}})", std::nullopt, "busy", "正忙"},
      {400, R"({"error":{"type":"invalid_request"}})", std::nullopt, "invalid_request", "云端存储请求失败"},
      {403, R"({"error":"拒绝访问"})", std::nullopt, std::nullopt, "拒绝访问"},
      {400, R"({"error":{"code":7,"type":"t","message":"m"}})", std::nullopt, std::nullopt, "m"},
      {500, "<html>", std::nullopt, std::nullopt, "云端存储请求失败"},
  };
  // A success whose body is no JSON (a portal page, a body cut short) is no value: the unreadable answer.
  for (const char* body : {"not json", "<html><body>登录</body></html>", R"({"data":{"items":[)"}) {
    SCOPED_TRACE(body);
    cloud_->queue_storage_answer(200, body);
    auto answer = run(send_cloud_storage_request(session_, net::HttpMethod::get, "items", std::nullopt));
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().unreadable);
    // The status was 200, so there is no gateway error to report. The failure is told by the
    // unreadable flag instead.
    EXPECT_FALSE(answer.error().gateway);
    EXPECT_EQ(answer.error().text(), kUnreadableAnswerText);
    EXPECT_NE(answer.error().error.full_text().find("not JSON"), std::string::npos);
  }
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.status) + " " + row.body);
    net::HttpHeaders headers;
    headers.set("X-Zuvon-Request-ID", "req-1");
    cloud_->queue_storage_answer(row.status, row.body, headers);
    auto answer = run(send_cloud_storage_request(session_, net::HttpMethod::get, "items", std::nullopt));
    if (row.value) {
      ASSERT_TRUE(answer) << answer.error().text();
      EXPECT_EQ(*answer, *row.value);
      continue;
    }
    ASSERT_FALSE(answer);
    ASSERT_TRUE(answer.error().gateway);
    const GatewayHttpError& e = *answer.error().gateway;
    EXPECT_EQ(e.status, row.status);
    EXPECT_EQ(e.code, row.code);
    EXPECT_EQ(e.message, row.message);
    // The id comes from the answer's header, so it is there even when the body is not JSON.
    EXPECT_EQ(e.request_id, "req-1");
    EXPECT_EQ(answer.error().text(), row.message + "（HTTP " + std::to_string(row.status) + "）");
  }
}

TEST_F(CloudStorageClient, RequestIdWithControlBytesIsDropped) {
  net::HttpHeaders headers;
  // 0x7f is a control character. The whole id is dropped, whereas a device name only loses the
  // characters concerned.
  headers.set("X-Zuvon-Request-ID", "r\x7f");
  cloud_->queue_storage_answer(500, "{}", headers);
  auto answer = run(send_cloud_storage_request(session_, net::HttpMethod::get, "items", std::nullopt));
  ASSERT_FALSE(answer);
  ASSERT_TRUE(answer.error().gateway);
  EXPECT_FALSE(answer.error().gateway->request_id);
}

TEST_F(CloudStorageClient, RenewalRows) {
  struct Row {
    test::StorageAuthMode mode;
    bool succeeds;
  };
  for (const Row& row : {Row{test::StorageAuthMode::Unauthorized401Once, true},
                         Row{test::StorageAuthMode::Unauthorized401Always, false}}) {
    SCOPED_TRACE(row.succeeds ? "401 then 200" : "401 twice");
    cloud_->put_storage_conflict(json{{"id", "c1"}});
    cloud_->set_storage_auth_mode(row.mode);
    const auto before = storage_requests().size();
    // Taken before the request, because a renewal replaces the key that key_now gives.
    const std::string old_key = key_now();
    auto answer = run(send_cloud_storage_request(session_, net::HttpMethod::post, "conflicts/c1/resolve",
                                                 json{{"keep", "local"}}));
    auto seen = storage_requests();
    ASSERT_EQ(seen.size(), before + 2);  // never a third attempt
    const std::string new_key = key_now();
    EXPECT_EQ(new_key, account_->issued_session_keys().back());
    if (row.succeeds) {
      EXPECT_NE(new_key, old_key);
    }
    // The repeat must carry the renewed key. Sending the old one again would only earn another
    // 401.
    EXPECT_EQ(seen[before + 1].header("Authorization"), "Bearer " + new_key);
    EXPECT_EQ(seen[before].body, seen[before + 1].body);  // the same body again
    EXPECT_EQ(json::parse(seen[before + 1].body), (json{{"keep", "local"}}));
    if (row.succeeds) {
      ASSERT_TRUE(answer) << answer.error().text();
      // The next request of the session uses the renewed key.
      ASSERT_TRUE(run(send_cloud_storage_request(session_, net::HttpMethod::get, "usage", std::nullopt)));
      EXPECT_EQ(storage_requests().back().header("Authorization"), "Bearer " + new_key);
    } else {
      ASSERT_FALSE(answer);
      ASSERT_TRUE(answer.error().gateway);
      EXPECT_EQ(answer.error().gateway->status, 401);
    }
    // The mode that always answers 401 stays until it is changed, so it is put back after each
    // row.
    cloud_->set_storage_auth_mode(test::StorageAuthMode::Normal);
  }
}

TEST_F(CloudStorageClient, RawUploadSendsTheBytesAgainAfterA401) {
  cloud_->set_storage_auth_mode(test::StorageAuthMode::Unauthorized401Once);
  // The length is given because the data starts with a zero byte, at which a plain C string would
  // end. The count is 2 + 7 + 1 = 10 bytes.
  const std::string bytes("\x00\x01payload\xff", 10);
  auto answer = run(upload_item_content(session_, "uploads/u1/chunks/0", bytes));
  ASSERT_TRUE(answer) << answer.error().text();
  auto seen = storage_requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& request : seen) {
    EXPECT_EQ(request.method, "PUT");
    EXPECT_EQ(request.path, "/v1/cloud-storage/uploads/u1/chunks/0");
    EXPECT_EQ(request.header("Content-Type"), "application/octet-stream");
    // Both attempts must carry all ten bytes, so the first send may not use up the buffer that the
    // second one needs.
    EXPECT_EQ(request.body, bytes);
    EXPECT_EQ(request.header("X-Tarvo-Device-Name"), "");
  }
  // An empty buffer is an empty PUT.
  ASSERT_TRUE(run(upload_item_content(session_, "uploads/u1/chunks/1", "")));
  EXPECT_EQ(storage_requests().back().body, "");
  EXPECT_EQ(storage_requests().back().header("Content-Type"), "application/octet-stream");
}

TEST_F(CloudStorageClient, AnotherAccountBetweenRequestsStopsTheNextOneBeforeItIsSent) {
  (void)run(auth_->logout());
  // session_ was set up before the logout, so it still stands for the old account. The request is
  // refused on that ground, and the empty record below shows that the old key was not sent.
  auto answer = run(send_cloud_storage_request(session_, net::HttpMethod::get, "usage", std::nullopt));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(), "账号已切换，已取消旧账号的云同步请求");
  EXPECT_TRUE(storage_requests().empty());
}

}  // namespace
}  // namespace tarvo::server::cloud_storage::testing
