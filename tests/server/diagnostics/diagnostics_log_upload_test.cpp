/*
 * The manual upload is tested from its parts up to the whole: parsing metrics lines, joining bad
 * lines to the log text, cutting chunks and writing one request, then full uploads against the
 * loopback cloud. In a full upload, unparsable metrics lines travel at the end of the log text,
 * log chunks go first and event chunks follow, under one session id. The tests compare the
 * returned summary with the request bodies the cloud received, so a result that doesn't match what
 * was sent fails.
 */
#include "server/diagnostics/diagnostics_upload.h"

#include <gtest/gtest.h>

#include <fstream>

#include "common/async/block_on.h"
#include "common/program_version.h"
#include "diagnostics_fixture.h"
#include "support/log_capture.h"

namespace tarvo::server::diagnostics {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using fixture::lines;
using fixture::write;

// The manual upload against the loopback cloud, signed in.
class DiagnosticsLogUploadTest : public fixture::DiagnosticsTest {
 protected:
  // The summary is dumped and parsed into a plain json value, whose objects sort their keys, so
  // the checks look members up by name and say nothing of their order.
  tl::expected<json, std::string> upload(std::shared_ptr<auth::AuthManager> auth) {
    auto r = run(upload_diagnostics_logs(std::move(auth), sources_));
    if (!r) return tl::unexpected(r.error());
    return json::parse(r->dump());
  }
  // Lists the received bodies in the order of the calls; an empty list proves that no request was
  // made.
  std::vector<json> bodies() {
    std::vector<json> out;
    for (const auto& call : account_->calls(test::AccountEndpoint::Diagnostics))
      out.push_back(json::parse(call.request.body));
    return out;
  }
};
using DiagnosticsLogUpload = DiagnosticsLogUploadTest;

// Any valid JSON value counts as an event, not just an object. Spaces and a carriage return around
// a line are dropped, blank lines yield nothing, and a line that doesn't parse is kept with a
// prefix instead of being lost.
TEST_F(DiagnosticsLogUpload, MetricsLines) {
  struct Case {
    std::string text;
    std::vector<json> events;
    std::vector<std::string> bad;
  };
  const Case cases[] = {
      {"", {}, {}},
      {"   \t\n\n", {}, {}},
      {"  42  \n", {json(42)}, {}},
      {"oops\r\n{\"a\":1}\r\n", {json{{"a", 1}}}, {"[BAD_METRICS_LINE] oops"}},
      {"[1,2]\n\"x\"\nnull\ntrue", {json::array({1, 2}), json("x"), json(nullptr), json(true)}, {}},
      {"{\"a\":\n", {}, {"[BAD_METRICS_LINE] {\"a\":"}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_metrics_jsonl(c.text);
    EXPECT_EQ(parsed.events, c.events) << json(c.text).dump();
    EXPECT_EQ(parsed.bad_lines, c.bad) << json(c.text).dump();
  }
  // Only lines that gave an event add an end, which is the byte just after the line feed. Here "1"
  // ends at 2, "bad" and the blank line take bytes 2 to 7, and "22" ends at 10.
  std::vector<std::size_t> ends;
  (void)parse_metrics_jsonl("1\nbad\n\n22\n", &ends);
  EXPECT_EQ(ends, (std::vector<std::size_t>{2, 10}));
}

// A line feed is put in only where the log text lacks one, so a bad line never runs on from the
// last log line. Without bad lines the text is unchanged, and lines of white space alone aren't
// counted.
TEST_F(DiagnosticsLogUpload, UploadTextAndLineCount) {
  EXPECT_EQ(build_upload_text("a\nb", {"[BAD_METRICS_LINE] x"}), "a\nb\n[BAD_METRICS_LINE] x\n");
  EXPECT_EQ(build_upload_text("a\n", {"[BAD_METRICS_LINE] x"}), "a\n[BAD_METRICS_LINE] x\n");
  EXPECT_EQ(build_upload_text("", {"[BAD_METRICS_LINE] x"}), "[BAD_METRICS_LINE] x\n");
  EXPECT_EQ(build_upload_text("a", {}), "a");
  EXPECT_EQ(count_non_blank_lines("a\n\n  \r\nb\r\n\t\nc"), 3u);
}

TEST_F(DiagnosticsLogUpload, Chunking) {
  // One byte short, because the line feed added below brings the line to 300,000.
  const std::string big(300'000 - 1, 'x');
  const std::string exact_line(kAppLogChunkBytes - 1, 'y');
  struct Case {
    const char* label;
    std::string text;
    std::vector<std::size_t> sizes;
  };
  // Chunks break only between lines. The long line stays whole in a chunk of its own, and its
  // short neighbours are not merged across it. A line that fills the limit exactly still fits; a
  // single further byte opens a new chunk.
  const Case cases[] = {
      {"empty", "", {}},
      {"a 300,000-byte line between two short ones", "a\n" + big + "\nb\n", {2, 300'000, 2}},
      {"exactly the limit", exact_line + "\n", {kAppLogChunkBytes}},
      {"one byte more", exact_line + "\nz", {kAppLogChunkBytes, 1}},
      {"a last line without its line feed", "a\nb", {3}},
  };
  for (const auto& c : cases) {
    auto chunks = chunk_app_log(c.text);
    std::vector<std::size_t> sizes;
    std::string joined;
    for (const auto& chunk : chunks) {
      sizes.push_back(chunk.size());
      joined += chunk;
    }
    EXPECT_EQ(sizes, c.sizes) << c.label;
    // The chunks joined together give back the text byte for byte, so nothing is dropped or added
    // at a break.
    EXPECT_EQ(joined, c.text) << c.label;
  }
}

// The outer members keep a fixed order, while keys inside an event come out sorted: "b","a"
// becomes "a","b".
TEST_F(DiagnosticsLogUpload, ChunkRequestMembersInOrder) {
  DiagnosticsChunkRequest r;
  r.report_reason = "user_upload";
  r.upload_session_id = "s";
  r.chunk_index = 1;
  r.chunk_total = 2;
  r.events = {json::parse(R"({"b":1,"a":{"d":2,"c":3}})"), json(42)};
  EXPECT_EQ(diagnostics_chunk_text(r),
            R"({"client_version":")" + std::string(kProgramVersion) +
                R"(","os":"linux","report_reason":"user_upload","upload_session_id":"s",)"
                R"("chunk_index":1,"chunk_total":2,"events":[{"a":{"c":3,"d":2},"b":1},42]})");
  r.events.clear();
  r.app_log = "x\n";
  // Finding app_log directly after chunk_total shows that an empty events list is left out
  // altogether, not sent as []. The same holds for an empty app_log below.
  EXPECT_NE(diagnostics_chunk_text(r).find(R"("chunk_total":2,"app_log":"x\n"})"), std::string::npos);
  r.app_log.clear();
  EXPECT_EQ(diagnostics_chunk_text(r).find("app_log"), std::string::npos);
}

// Here a missing login is an error with a text to show, unlike the automatic upload, which quietly
// reports 0 chunks.
TEST_F(DiagnosticsLogUpload, NotSignedInReadsAndSendsNothing) {
  write(sources_.metrics_file, "{}\n");
  auto r = upload(manager());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "无法获取登录凭证: 未登录");
  EXPECT_TRUE(bodies().empty());
}

TEST_F(DiagnosticsLogUpload, EmptySourcesAreRefused) {
  // Blank lines give neither events nor bad lines, and there is no log file, so nothing is left to
  // send and the upload ends before any request.
  write(sources_.metrics_file, "\n  \n");
  auto r = upload(signed_in(login_));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::string(kNothingToUploadText));
  EXPECT_TRUE(bodies().empty());
}

TEST_F(DiagnosticsLogUpload, EventsInGroupsOf500UnderOneSession) {
  write(sources_.metrics_file, lines(1001));
  auto r = upload(signed_in(login_));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["chunks_total"], 3);
  EXPECT_EQ((*r)["chunks_uploaded"], 3);
  EXPECT_EQ((*r)["events_uploaded"], 1001);
  EXPECT_EQ((*r)["app_log_lines_uploaded"], 0);
  EXPECT_EQ((*r)["sls_url"], "");
  const auto sent = bodies();
  ASSERT_EQ(sent.size(), 3u);
  const std::size_t counts[] = {500, 500, 1};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(sent[i]["chunk_index"], i);
    EXPECT_EQ(sent[i]["chunk_total"], 3);
    EXPECT_EQ(sent[i]["report_reason"], "user_upload");
    // All chunks carry the session id that the summary returns, so the parts of one upload can be
    // matched.
    EXPECT_EQ(sent[i]["upload_session_id"], (*r)["session_id"]);
    EXPECT_EQ(sent[i]["events"].size(), counts[i]);
    EXPECT_FALSE(sent[i].contains("app_log"));
  }
  // Only the bearer key and the content type: no device, version or trace headers.
  const auto call = account_->calls(test::AccountEndpoint::Diagnostics).front().request;
  EXPECT_EQ(call.header("Authorization"), "Bearer " + login_.session_key);
  EXPECT_EQ(call.header("Content-Type"), "application/json");
  EXPECT_EQ(call.header("X-Tarvo-Device-Id"), "");
  EXPECT_EQ(call.header("x-trace-id"), "");
}

TEST_F(DiagnosticsLogUpload, TodaysLogWithBadLinesAndTheFirstSlsUrl) {
  // Eight lines have text and two are blank. The last lacks its line feed, so one must be added
  // before the bad metrics line. That line isn't part of the count of 8, although it is sent in
  // the same chunk.
  write(todays_log_file(sources_.log_root), "l1\n\nl2\n  \nl3\nl4\nl5\nl6\nl7\nl8");
  write(sources_.metrics_file, "{\"ok\":true}\noops\n\n");
  // The log chunk is answered with an empty url and the event chunk with a real one, so the
  // summary must take the first url that isn't empty.
  for (const char* url : {"", "https://sls/first"})
    account_->queue_path_answer("POST", "/v1/diagnostics", 200, json{{"sls_url", url}}.dump());
  tarvo::testing::ProcessLog log("app_lib::diagnostics");
  auto r = upload(signed_in(login_));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["app_log_lines_uploaded"], 8);
  EXPECT_EQ((*r)["bad_metrics_lines"], 1);
  EXPECT_EQ((*r)["chunks_total"], 2);
  EXPECT_EQ((*r)["sls_url"], "https://sls/first");
  const auto sent = bodies();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["app_log"], "l1\n\nl2\n  \nl3\nl4\nl5\nl6\nl7\nl8\n[BAD_METRICS_LINE] oops\n");
  EXPECT_EQ(sent[1]["events"], json::array({json{{"ok", true}}}));
  EXPECT_EQ(log.messages_with("[diagnostics] upload complete session=" +
                              (*r)["session_id"].get<std::string>() + " sls_url=https://sls/first")
                .size(),
            1u);
}

TEST_F(DiagnosticsLogUpload, FirstRefusalEndsTheSession) {
  // 600 events need two chunks; the single body received shows that the second isn't tried once
  // the first is refused.
  write(sources_.metrics_file, lines(600));
  account_->queue_path_answer("POST", "/v1/diagnostics", 401, R"({"error":"auth_error"})");
  auto r = upload(signed_in(login_));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), R"(上传失败 chunk=0 状态=401 Unauthorized: {"error":"auth_error"})");
  EXPECT_EQ(bodies().size(), 1u);
}

TEST_F(DiagnosticsLogUpload, ReplyHeldPastTheLimitIsATransportFailure) {
  write(sources_.metrics_file, "{}\n");
  auto auth = signed_in(login_);
  // The chunk function takes the key and the client as arguments, so the test fetches the key
  // itself and can use a client with a short limit.
  auto key = run(auth->get_session_key());
  ASSERT_TRUE(key);
  // The answer is held for 3000 ms against the client's 300 ms, so the client gives up long before
  // it arrives.
  account_->queue_path_answer("POST", "/v1/diagnostics", 200, "{}", 1, std::chrono::milliseconds(3000));
  auto client = make_diagnostics_client(std::chrono::milliseconds(300));
  ASSERT_TRUE(client);
  DiagnosticsChunkRequest request;
  request.report_reason = "user_upload";
  request.events = {json(1)};
  auto sent = run(upload_diagnostics_chunk(*client, *key, request));
  ASSERT_FALSE(sent);
  // With no HTTP status to report, the text has a colon right after the prefix, where a refusal
  // names the chunk and the status.
  EXPECT_EQ(sent.error().rfind("上传失败: ", 0), 0u) << sent.error();
}

}  // namespace
}  // namespace tarvo::server::diagnostics
