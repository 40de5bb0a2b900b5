// The billing routes against the loopback account service: the records they read strictly and write with
// sorted keys, the refusals they map, and the paging and query checks that keep bad input off the wire.
#include <gtest/gtest.h>

#include "auth/client/auth_error.h"
#include "auth/cloud_endpoints.h"
#include "common/program_version.h"
#include "web_api/account/billing_routes_fixture.h"

namespace tarvo::web_api::test {
namespace {

using tarvo::test::AccountApiFixture;
using tarvo::test::AccountEndpoint;
using tarvo::test::AccountMode;
using json = nlohmann::json;

// One scripted service body and what the route answers for it: 200 with `answer` (null: the service body
// minus nothing, as sorted JSON) or another status without a code.
struct RecordRow {
  // Names the row in failure messages; it plays no part in the request.
  const char* what;
  std::string body;
  int status;
  // Compared through dump(), so key order and number form count as well as the values. It is read
  // only when status is 200; the 502 rows leave it null.
  json answer;
};

// ---------------------------------------------------------------------------------------------------------

using BillingSummaryRoute = BillingRoutesTest;

// Nobody signs in here, so each route must answer 401 by itself. The second pass sends a foreign
// origin and gets 403 instead, which shows that the origin is checked before the login.
TEST_F(BillingSummaryRoute, EveryBillingRouteWantsALoginBeforeAnyServiceCall) {
  const std::pair<net::HttpMethod, std::string> routes[] = {
      {net::HttpMethod::get, "/account/billing"},
      {net::HttpMethod::get, "/account/billing/recharge-options"},
      {net::HttpMethod::get, "/account/billing/recharge-orders"},
      {net::HttpMethod::get, "/account/billing/recharge-orders/12"},
      {net::HttpMethod::post, "/account/billing/recharge-orders/12/close"},
      {net::HttpMethod::get, "/account/usage"},
  };
  for (const auto& [method, path] : routes) {
    auto r = send(method, path);
    EXPECT_EQ(r.status(), 401) << path;
    EXPECT_EQ(r.text(), kSignedOutAnswer) << path;
  }
  // Kept out of the table because this route needs a body: it is read before the login is looked
  // at, so an empty request would not get as far as the 401.
  auto create = post("/account/billing/recharge-orders", R"({"points":100})");
  EXPECT_EQ(create.status(), 401);
  EXPECT_EQ(create.text(), kSignedOutAnswer);
  for (const auto& [method, path] : routes) {
    auto r = send(method, path, std::nullopt, kForeignOrigin);
    EXPECT_EQ(r.status(), 403) << path;
  }
  // The counts show that both the 401 and the 403 are decided locally. The session key endpoint is
  // checked apart because billing_calls() does not include it.
  EXPECT_EQ(billing_calls(), 0u);
  EXPECT_EQ(account_->count(AccountEndpoint::SessionKeys), 0u);
}

// Scripts one service body per row and compares the route's answer as text. Unknown members are
// dropped and an optional null is left out, while a missing member, a wrong type or broken JSON
// turns the service's 200 into a 502.
TEST_F(BillingSummaryRoute, RecordsAreReadStrictlyAndWrittenWithSortedKeys) {
  sign_in();
  const json base = AccountApiFixture::default_billing_summary();
  // Sets one member by JSON pointer in a copy of base and returns the text, so rows cannot affect
  // each other. A null value stays in the body as an explicit null, unlike a member removed by
  // without().
  auto with = [&](const std::string& pointer, json value) {
    json b = base;
    b[json::json_pointer(pointer)] = std::move(value);
    return b.dump();
  };
  // Erases outer.inner, or the whole outer member when inner is null. It returns the JSON value,
  // not text, so the result can serve both as a body and as an expected answer.
  auto without = [&](const char* outer, const char* inner) {
    json b = base;
    if (inner)
      b[outer].erase(inner);
    else
      b.erase(outer);
    return b;
  };
  // The expected answer for granted_at sent as null, left out, or missing from the array form: in
  // all three cases the key is not written.
  json no_granted_at = without("signup_bonus", "granted_at");
  // A negative count is passed through unchanged, so request_count is read as a signed integer
  // without a range check.
  json minus_one = base;
  minus_one["this_month"]["request_count"] = -1;
  // The array form gives the members by position: balance, currency, this_month, signup_bonus. Its
  // third element reads as year_month 2026-12, 12 requests, 3400 input, 1200 output and 300 cached
  // tokens, cost 1.25. The bonus array stops after the amount, so granted_at counts as absent. The
  // repeated member is written as raw text because a json object cannot hold the same key twice.
  const RecordRow rows[] = {
      {"as sent", base.dump(), 200, base},
      {"granted_at null", with("/signup_bonus/granted_at", nullptr), 200, no_granted_at},
      {"granted_at absent", no_granted_at.dump(), 200, no_granted_at},
      {"request_count -1", minus_one.dump(), 200, minus_one},
      {"extra members everywhere", with("/extra", 1).substr(0, 0) + [&] {
         // Adds an unknown member at the top level and in both nested objects. The expected answer
         // is plain base, so dropping them only at the top would fail the row.
         json b = base;
         b["extra"] = {{"x", 1}};
         b["this_month"]["extra"] = "y";
         b["signup_bonus"]["extra"] = true;
         return b.dump();
       }(),
       200, base},
      {"array form", json::array({"88.50", "CNY", json::array({"2026-12", 12, 3400, 1200, 300, "1.25"}),
                                  json::array({true, "10.00"})})
                         .dump(),
       200, no_granted_at},
      {"no currency", without("currency", nullptr).dump(), 502, nullptr},
      {"request_count 3.0", R"({"balance":"1","currency":"CNY","signup_bonus":{"granted":false,"amount":"0"},)"
                            R"("this_month":{"year_month":"m","request_count":3.0,"input_tokens":0,)"
                            R"("output_tokens":0,"cached_tokens":0,"cost":"0"}})",
       502, nullptr},
      {"balance a number", with("/balance", 88.5), 502, nullptr},
      {"a member twice", R"({"balance":"1","balance":"2"})", 502, nullptr},
      {"something after the value", base.dump() + " {}", 502, nullptr},
  };
  for (const RecordRow& row : rows) {
    // The service answers 200 in each row, so a 502 can only come from the route's own reading of
    // the body.
    account_->set_answer(AccountEndpoint::BillingSummary, 200, row.body);
    auto r = get("/account/billing");
    EXPECT_EQ(r.status(), row.status) << row.what << ": " << r.text();
    if (row.status == 200) {
      EXPECT_EQ(r.text(), row.answer.dump()) << row.what;
    } else {
      // body_of also fails the test if the 502 answer is not JSON.
      EXPECT_FALSE(body_of(r).contains("code")) << row.what << ": " << r.text();
    }
  }
  // The sorted keys of the answer, spelled out once.
  account_->clear_answer(AccountEndpoint::BillingSummary);
  auto r = get("/account/billing");
  // find() must return 0, so the answer has to begin with this text. It holds the whole object up
  // to the closing brace, with the keys sorted inside the nested objects too.
  EXPECT_EQ(r.text().find(R"({"balance":"88.50","currency":"CNY","signup_bonus":{"amount":"10.00","granted":true,)"
                          R"("granted_at":"2026-12-01T08:00:00Z"},"this_month":{"cached_tokens":300,"cost":"1.25",)"
                          R"("input_tokens":3400,"output_tokens":1200,"request_count":12,"year_month":"2026-12"}})"),
            0u)
      << r.text();
  auto calls = account_->calls(AccountEndpoint::BillingSummary);
  ASSERT_FALSE(calls.empty());
  // rfind with position 0 is a starts-with test: the service must be called with a key that begins
  // with sk-, and the rest of the key is left open.
  EXPECT_EQ(calls.back().request.header("Authorization").rfind("Bearer sk-", 0), 0u);
  EXPECT_EQ(calls.back().request.target, "/v1/billing/summary");
}

// ---------------------------------------------------------------------------------------------------------

using AccountRefusalTable = BillingRoutesTest;

// A refusal keeps the service's status, and what changes is the body: an error sentence, plus a
// code and a wait where the service gave usable ones. This differs from a malformed 200 or a
// failed connection, which both become 502.
TEST_F(AccountRefusalTable, ServiceRefusalsReachTheFrontEndAsStatusSentenceCodeAndWait) {
  sign_in();
  struct Row {
    int status;
    // The raw service body, which need not be JSON: the HTML page and the empty bodies get a
    // sentence chosen from the status alone, such as 503 or 418 with its number in it.
    std::string body;
    int answer_status;
    // Compared as parsed JSON, so key order is not checked here but an unexpected key fails the
    // row. The code comes from error.type when that is a string, so authentication_error wins over
    // E1, and otherwise from code, so type 7 gives way to disabled. A wait of 30 is passed on; -5,
    // 2.5 and a wait outside the error object are left out. An empty message stays empty for a
    // 400.
    json answer;
  } rows[] = {
      {404, "<html><body>Not Found</body></html>", 404, {{"error", "请求失败 (404)"}}},
      {503, "", 503, {{"error", "服务器暂时不可用，请稍后重试"}}},
      {500, "{}", 500, {{"error", "服务器内部错误 (500)"}}},
      {501, "", 501, {{"error", "服务器内部错误 (501)"}}},
      {418, "", 418, {{"error", "请求失败 (418)"}}},
      {401, R"({"error":{"type":"authentication_error","code":"E1","message":"Token expired"}})", 401,
       {{"error", "登录已过期，请重新登录"}, {"code", "authentication_error"}}},
      {401, R"({"error":{"message":"Token Expired"}})", 401, {{"error", "Token Expired"}}},
      {402, R"({"error":"Insufficient balance"})", 402, {{"error", "账户余额不足，请联系管理员充值"}}},
      {429, R"({"error":{"message":"Rate limit exceeded","retry_after_seconds":30}})", 429,
       {{"error", "请求过于频繁，请稍后再试"}, {"retryAfterSeconds", 30}}},
      {429, R"({"error":{"retry_after_seconds":-5}})", 429, {{"error", "请求过于频繁，请稍后再试"}}},
      {429, R"({"error":{"retry_after_seconds":2.5}})", 429, {{"error", "请求过于频繁，请稍后再试"}}},
      {429, R"({"retry_after_seconds":9,"code":"slow"})", 429,
       {{"error", "请求过于频繁，请稍后再试"}, {"code", "slow"}}},
      {400, R"({"code":"C","message":""})", 400, {{"error", ""}, {"code", "C"}}},
      {403, R"({"error":{"type":7,"code":"disabled"}})", 403, {{"error", "账户已被禁用"}, {"code", "disabled"}}},
      {400, R"({"error":{"message":"Nickname must be 1-100 characters"}})", 400,
       {{"error", "昵称长度应为 1–100 个字符"}}},
  };
  for (const auto& row : rows) {
    account_->set_answer(AccountEndpoint::BillingSummary, row.status, row.body);
    // Each row signs in no further: the login made at the top must survive the 401 rows for the
    // later rows to get their own answers.
    auto r = get("/account/billing");
    EXPECT_EQ(r.status(), row.answer_status) << row.body;
    EXPECT_EQ(body_of(r), row.answer) << row.body;
  }
  account_->clear_answer(AccountEndpoint::BillingSummary);
  // In this mode the route has no service status to pass on, so it answers with its own 502 and no
  // code.
  account_->set_mode(AccountEndpoint::BillingSummary, AccountMode::Reset);
  auto unreachable = get("/account/billing");
  EXPECT_EQ(unreachable.status(), 502);
  EXPECT_FALSE(body_of(unreachable).contains("code")) << unreachable.text();
}

// Calls the error mapping directly, without the routes. The match is on the exact bytes: "user not
// found" is translated but "User not found" is not, and an en dash in place of the hyphen or one
// trailing space is enough to miss.
TEST_F(AccountRefusalTable, EveryServiceTextIsTranslatedOnlyWhenWrittenExactly) {
  const std::pair<const char*, const char*> rows[] = {
      {"Token expired", "登录已过期，请重新登录"},
      {"Invalid token", "登录已过期，请重新登录"},
      {"Invalid credentials", "用户名或密码错误"},
      {"user not found", "用户名或密码错误"},
      {"Tenant not found", "企业不存在，请检查用户名中的企业编码"},
      {"Account is frozen", "账户已被冻结，请联系管理员"},
      {"Account is disabled", "账户已被冻结，请联系管理员"},
      {"Tenant is suspended", "企业账户已被停用，请联系管理员"},
      {"Rate limit exceeded", "请求过于频繁，请稍后再试"},
      {"Insufficient balance", "账户余额不足，请联系管理员充值"},
      {"invalid email format", "邮箱格式不正确"},
      {"Invalid email format", "邮箱格式不正确"},
      {"invalid phone number format", "手机号格式不正确"},
      {"Invalid phone number format", "手机号格式不正确"},
      {"phone already registered", "该手机号已被注册"},
      {"Phone already registered", "该手机号已被注册"},
      {"email already registered", "该邮箱已被注册"},
      {"Email already registered", "该邮箱已被注册"},
      {"invalid verification code", "验证码错误或已过期"},
      {"Invalid verification code", "验证码错误或已过期"},
      {"verification code expired", "验证码已过期，请重新获取"},
      {"Verification code expired", "验证码已过期，请重新获取"},
      {"Personal account not registered", "该手机号/邮箱尚未注册个人账号，请先注册"},
      {"Password must be at least 8 characters", "密码长度至少 8 个字符"},
      {"Nickname is required", "昵称长度应为 1–100 个字符"},
      {"Nickname must be 1-100 characters", "昵称长度应为 1–100 个字符"},
      {"Nickname can only be changed for personal accounts", "企业账号昵称由管理员维护"},
      {"Failed to update nickname", "昵称修改失败，请稍后重试"},
      {"Too many login attempts, please try again later", "登录尝试过多，请稍后再试"},
      {"Too many failed attempts, please try again later", "登录尝试过多，请稍后再试"},
      // Not exactly a row: passed on unchanged.
      {"User not found", "User not found"},
      {"Nickname must be 1–100 characters", "Nickname must be 1–100 characters"},
      {"Token expired ", "Token expired "},
  };
  for (const auto& [text, sentence] : rows) {
    // Status 400 lets an unknown text through as it is, which the last rows rely on.
    auto e = auth::client::auth_api_error_value(400, json{{"error", {{"message", text}}}}.dump());
    EXPECT_EQ(e.message, sentence) << text;
    // The same text at the top level, without the error object, must give the same sentence.
    auto plain = auth::client::auth_api_error_value(400, json{{"message", text}}.dump());
    EXPECT_EQ(plain.message, sentence) << text;
  }
}

// ---------------------------------------------------------------------------------------------------------

using AccountBaseUrls = BillingRoutesTest;

// First the version rule, then the resolver called directly, then real requests while the base
// URLs change under a running server. The expected values depend on whether the build under test
// is itself a beta one, so the test holds for both kinds.
TEST_F(AccountBaseUrls, OnlyABetaBuildReadsTheOverrideAndEveryRequestResolvesAnew) {
  const std::pair<const char*, bool> versions[] = {
      {"1.2.3-beta", true},     {"1.2.3-beta.4", true}, {"1.2.3-BETA.1", true}, {"1.2.3-Beta+7", true},
      {"1.2.3-betas.1", false}, {"1.2.3-bet", false},   {"1.2.3-rc.beta", false}, {"1.2.3", false},
      {"1.2.3+beta", false},
  };
  // The first pre-release part must be exactly beta, in either letter case, and more dotted parts
  // or build metadata may follow. So 1.2.3-Beta+7 counts, while betas, bet, rc.beta and +beta as
  // bare build metadata do not.
  for (const auto& [version, beta] : versions) EXPECT_EQ(is_beta_version(version), beta) << version;

  sign_in();
  // A second service with its own address and its own call counts. It has not seen the sign-in
  // above, which is what tells the two apart in the answers below.
  tarvo::test::CloudFixture other;
  // The override lives outside the fixture, so it has to be taken back by hand further down.
  auth::set_dev_environment(json{{"tenant", other.base_url()}, {"ops", other.base_url()}}.dump());
  // The argument stands for being a beta build: true yields the override, false the pair set by
  // cloud_env_. Both branches are therefore tested whatever this build is.
  EXPECT_EQ(auth::resolve_cloud_base_urls(true).tenant, other.base_url());
  EXPECT_EQ(auth::resolve_cloud_base_urls(false).tenant, cloud_->base_url());

  // Over the wire: the override is followed only when this build is a beta one.
  auto r = get("/account/billing");
  // A beta build goes to the other service, which refuses the key with 401. Any other build stays
  // with the first service and gets 200.
  EXPECT_EQ(r.status(), is_beta_version() ? 401 : 200) << r.text();
  EXPECT_EQ(other.account().count(AccountEndpoint::BillingSummary), is_beta_version() ? 1u : 0u);
  // Without this a beta build would keep following the override, and the next step could not show
  // that the change of cloud_env_ is what moved the request.
  auth::set_dev_environment(std::nullopt);

  // A change of the base URLs takes effect from the next request on.
  cloud_env_.reset();  // restores the earlier pair: drop it before the next one is set
  // Assigning straight over the old guard would build the new one first and destroy the old one
  // last, and its restore would then undo the new pair.
  cloud_env_ = std::make_unique<tarvo::test::ScopedCloudEnv>(other.base_url());
  auto moved = get("/account/billing");
  EXPECT_EQ(moved.status(), 401) << moved.text();  // the other service does not know the session key
  // One call more than before: 1 + 1 on a beta build, 0 + 1 on any other. The running server
  // picked up the new URLs without a restart or a new sign-in.
  EXPECT_EQ(other.account().count(AccountEndpoint::BillingSummary), is_beta_version() ? 2u : 1u);
  // Dropped here and not in TearDown, because other is a local and is gone by then; the base URLs
  // must not outlive the service they point to.
  cloud_env_.reset();
}

// ---------------------------------------------------------------------------------------------------------

using RechargeOptionsRoute = BillingRoutesTest;

// Checks which parts of the recharge options may be missing. config_readiness and current_order
// may be null or absent, but a part that is present must be complete, so one missing flag refuses
// the whole answer.
TEST_F(RechargeOptionsRoute, OptionalPartsAreLeftOutAndMalformedOnesRefused) {
  sign_in();
  const json base = AccountApiFixture::default_recharge_options();
  // Applies the change to a copy and returns it. The rows can then use the same helper for the
  // body sent and for the answer expected, and base stays as it was.
  auto changed = [&](auto change) {
    json b = base;
    change(b);
    return b;
  };
  const json no_readiness = changed([](json& b) { b.erase("config_readiness"); });
  // Order 5 over 100 points. The default options hold no current order, which is why a null one is
  // expected to come back as plain base.
  const json with_order = changed([](json& b) { b["current_order"] = AccountApiFixture::default_order(5, 100); });
  // Sorting applies to keys, not to arrays: packages sent as 9 then 1 points come back in that
  // order. An empty packages array is kept and not treated as absent. test_points given as 10.0 is
  // refused because a number with a fraction part is no integer here, even when its value is
  // whole.
  const RecordRow rows[] = {
      {"as sent", base.dump(), 200, base},
      {"no readiness", no_readiness.dump(), 200, no_readiness},
      {"readiness null", changed([](json& b) { b["config_readiness"] = nullptr; }).dump(), 200, no_readiness},
      {"current order null", changed([](json& b) { b["current_order"] = nullptr; }).dump(), 200, base},
      {"current order", with_order.dump(), 200, with_order},
      {"no packages", changed([](json& b) { b["packages"] = json::array(); }).dump(), 200,
       changed([](json& b) { b["packages"] = json::array(); })},
      {"packages in the service's order",
       changed([](json& b) { b["packages"] = {{{"points", 9}, {"pay_amount", "9"}}, {{"points", 1}, {"pay_amount", "1"}}}; })
           .dump(),
       200, changed([](json& b) { b["packages"] = {{{"points", 9}, {"pay_amount", "9"}}, {{"points", 1}, {"pay_amount", "1"}}}; })},
      {"extra keys", changed([](json& b) {
         // Unknown members go in at the top, inside an array element and inside an optional
         // object, so dropping them has to work at each of these places.
         b["extra"] = 1;
         b["packages"][0]["extra"] = "x";
         b["config_readiness"]["extra"] = false;
       }).dump(),
       200, base},
      {"a readiness flag missing", changed([](json& b) { b["config_readiness"].erase("client_ready"); }).dump(), 502,
       nullptr},
      {"test_points 10.0", changed([](json& b) { b["test_points"] = 10.0; }).dump(), 502, nullptr},
      {"no enabled", changed([](json& b) { b.erase("enabled"); }).dump(), 502, nullptr},
      {"a package without price", changed([](json& b) { b["packages"][0].erase("pay_amount"); }).dump(), 502,
       nullptr},
  };
  for (const RecordRow& row : rows) {
    account_->set_answer(AccountEndpoint::RechargeOptions, 200, row.body);
    auto r = get("/account/billing/recharge-options");
    EXPECT_EQ(r.status(), row.status) << row.what << ": " << r.text();
    if (row.status == 200) {
      // Text comparison: a null written out for an absent part would fail here.
      EXPECT_EQ(r.text(), row.answer.dump()) << row.what;
    } else {
      EXPECT_FALSE(body_of(r).contains("code")) << row.what;
    }
  }
  account_->set_answer(AccountEndpoint::RechargeOptions, 401,
                       R"({"error":{"type":"authentication_error","message":"Invalid token"}})");
  auto refused = get("/account/billing/recharge-options");
  EXPECT_EQ(refused.status(), 401);
  // Compared as text, which pins the order of a refusal: error comes before code, so these bodies
  // are not key-sorted the way the 200 answers are.
  EXPECT_EQ(refused.text(), R"({"error":"登录已过期，请重新登录","code":"authentication_error"})");
}

// ---------------------------------------------------------------------------------------------------------

using RechargeOrderRoutes = BillingRoutesTest;

// Follows the input from the readers to the wire. Path, body and query are read before the login
// and the origin are looked at, and what passes is rebuilt from the parsed values, not copied from
// the request text.
TEST_F(RechargeOrderRoutes, InputIsExtractedBeforeAnythingAndReachesTheServiceAsSent) {
  // Refused by the readers: nothing else runs, signed in or not.
  for (const char* id : {"abc", "-1", "18446744073709551616"}) {
    // The id is read as an unsigned 64-bit number: 18446744073709551616 is 2^64, one more than the
    // largest value that fits.
    EXPECT_EQ(get(std::string("/account/billing/recharge-orders/") + id).status(), 400) << id;
    EXPECT_EQ(post(std::string("/account/billing/recharge-orders/") + id + "/close").status(), 400) << id;
  }
  for (const char* body : {R"({"points":1.5})", R"({"points":"100"})", "{}", R"({"points":1,"test":null})"}) {
    // The foreign origin would give 403 if it were checked first; 422 shows that the body is read
    // before it. test may be left out, as the create below does, but an explicit null is refused.
    auto r = post("/account/billing/recharge-orders", body, kForeignOrigin);
    EXPECT_EQ(r.status(), 422) << body << ": " << r.text();
  }
  // Built by hand because post() sends its body as JSON. Here the JSON text is fine and only the
  // content type is wrong, which gives 415 and not 422.
  auto request = net::HttpRequest::post(server_->url("/api/v1/account/billing/recharge-orders"));
  request.bytes(R"({"points":100})", "text/plain");
  EXPECT_EQ(server_->send(std::move(request)).status(), 415);
  // A page that is no number fails in the query reader with 400, whereas a number out of range
  // gets 422 from the paging check.
  EXPECT_EQ(get("/account/billing/recharge-orders?page=abc").status(), 400);

  sign_in();
  auto created = post("/account/billing/recharge-orders", R"({"points":100})");
  EXPECT_EQ(created.status(), 200) << created.text();
  // The negative amount is sent on as it is: the route checks the type of points, and the service
  // decides about the value.
  auto test_order = post("/account/billing/recharge-orders", R"({"test":true,"points":-3})");
  EXPECT_EQ(test_order.status(), 200) << test_order.text();
  auto creates = account_->calls(AccountEndpoint::RechargeOrderCreate);
  // Guards the indexing below, and shows that none of the refused bodies above reached the
  // service.
  ASSERT_EQ(creates.size(), 2u);
  // The absent test flag is filled in as false, and points is written first whatever order the
  // caller used.
  EXPECT_EQ(creates[0].request.body, R"({"points":100,"test":false})");
  EXPECT_EQ(creates[0].request.header("Content-Type"), "application/json");
  EXPECT_EQ(creates[1].request.body, R"({"points":-3,"test":true})");

  // Both spellings parse to 12, and the service path is written from the number, so the sign and
  // the leading zeros are gone in the targets below.
  for (const char* id : {"+12", "0012"}) {
    EXPECT_EQ(get(std::string("/account/billing/recharge-orders/") + id).status(), 200) << id;
    EXPECT_EQ(post(std::string("/account/billing/recharge-orders/") + id + "/close").status(), 200) << id;
  }
  for (const auto& call : account_->calls(AccountEndpoint::RechargeOrder))
    EXPECT_EQ(call.request.target, "/v1/billing/recharge-orders/12");
  for (const auto& call : account_->calls(AccountEndpoint::RechargeOrderClose)) {
    EXPECT_EQ(call.request.target, "/v1/billing/recharge-orders/12/close");
    EXPECT_TRUE(call.request.body.empty());
  }
  // Two closes, one for each spelling. Without this count the loop above would also pass with no
  // calls at all.
  EXPECT_EQ(account_->count(AccountEndpoint::RechargeOrderClose), 2u);
}

// The first four queries get 422 although nobody is signed in, so the paging check runs before the
// login check. One sentence covers each bad page or size, also when both are wrong.
TEST_F(RechargeOrderRoutes, TheListIsPagedBeforeTheLoginIsAskedFor) {
  for (const char* query : {"?size=101", "?size=0", "?page=0", "?page=0&size=500"}) {
    auto r = get(std::string("/account/billing/recharge-orders") + query);
    EXPECT_EQ(r.status(), 422) << query;
    EXPECT_EQ(r.text(), R"({"error":"充值记录分页参数无效"})") << query;
  }
  sign_in();
  EXPECT_EQ(get("/account/billing/recharge-orders").status(), 200);
  // 100 is the largest size accepted, since 101 is refused above. The unknown parameter is
  // ignored.
  EXPECT_EQ(get("/account/billing/recharge-orders?size=100&page=3&other=x").status(), 200);
  auto calls = account_->calls(AccountEndpoint::RechargeOrderList);
  ASSERT_EQ(calls.size(), 2u);
  // Defaults are filled in as page 1 and size 10, and page is sent before size even when the
  // caller wrote them the other way round. Exactly two calls also means that the refused queries
  // stayed local.
  EXPECT_EQ(calls[0].request.query, "page=1&size=10");
  EXPECT_EQ(calls[1].request.query, "page=3&size=100");
}

// Covers the single order, the order list and a refused create. A list row has its own set of
// members, so a key that is valid in a single order can be an extra one in the list.
TEST_F(RechargeOrderRoutes, OrdersAndPagesAreReadStrictlyAndWrittenWithSortedKeys) {
  sign_in();
  const json order = AccountApiFixture::default_order(12, 100);
  // Takes the value to change as a parameter, since both the order and the list row are used as
  // starting points; b is a copy, so neither is altered.
  auto changed = [](json b, auto change) {
    change(b);
    return b;
  };
  const json no_qr = changed(order, [](json& b) { b.erase("qr_code"); });
  // qr_code and paid_at are optional and are left out when null or absent, while is_test is
  // required. The id is unsigned, so -1 is refused, unlike the negative request_count of the
  // summary.
  const RecordRow order_rows[] = {
      {"as sent", order.dump(), 200, order},
      {"qr_code null", changed(order, [](json& b) { b["qr_code"] = nullptr; }).dump(), 200, no_qr},
      {"paid", changed(order, [](json& b) { b["paid_at"] = "2026-12-20T10:01:00Z"; }).dump(), 200,
       changed(order, [](json& b) { b["paid_at"] = "2026-12-20T10:01:00Z"; })},
      {"no is_test", changed(order, [](json& b) { b.erase("is_test"); }).dump(), 502, nullptr},
      {"negative id", changed(order, [](json& b) { b["id"] = -1; }).dump(), 502, nullptr},
  };
  for (const RecordRow& row : order_rows) {
    account_->set_answer(AccountEndpoint::RechargeOrder, 200, row.body);
    auto r = get("/account/billing/recharge-orders/12");
    EXPECT_EQ(r.status(), row.status) << row.what << ": " << r.text();
    if (row.status == 200) { EXPECT_EQ(r.text(), row.answer.dump()) << row.what; }
  }
  account_->clear_answer(AccountEndpoint::RechargeOrder);
  // The default order again, now as literal text: it has not been paid, so no paid_at appears.
  auto sorted = get("/account/billing/recharge-orders/12");
  EXPECT_EQ(sorted.text(),
            R"({"expires_at":"2026-12-31T23:59:59Z","id":12,"is_test":false,"order_no":"R2026000012",)"
            R"("pay_amount":"10.00","points":100,"qr_code":"https://pay.example.test/qr/12",)"
            R"("remaining_seconds":900,"status":"pending"})");

  const json row = {{"id", 3},           {"order_no", "R3"},         {"points", 5}, {"pay_amount", "0.50"},
                    {"status", "paid"},  {"is_test", true},          {"created_at", "c"}};
  // The service's paging is passed on without being held against the request: the route asks for
  // page 1 and size 10, yet 7, 3 and a total of 99 come back unchanged. An empty records array is
  // a valid page, but null is refused. The qr_code in the last row is dropped because list rows do
  // not carry it.
  const RecordRow page_rows[] = {
      {"the service's paging", json{{"page", 7}, {"size", 3}, {"total", 99}, {"records", {row}}}.dump(), 200,
       json{{"page", 7}, {"size", 3}, {"total", 99}, {"records", {row}}}},
      {"no records", json{{"page", 1}, {"size", 10}, {"total", 0}, {"records", json::array()}}.dump(), 200,
       json{{"page", 1}, {"size", 10}, {"total", 0}, {"records", json::array()}}},
      {"records null", json{{"page", 1}, {"size", 10}, {"total", 0}, {"records", nullptr}}.dump(), 502, nullptr},
      {"a row with qr_code only drops it",
       json{{"page", 1}, {"size", 10}, {"total", 1}, {"records", {changed(row, [](json& b) { b["qr_code"] = "q"; })}}}
           .dump(),
       200, json{{"page", 1}, {"size", 10}, {"total", 1}, {"records", {row}}}},
  };
  for (const RecordRow& r : page_rows) {
    account_->set_answer(AccountEndpoint::RechargeOrderList, 200, r.body);
    auto answer = get("/account/billing/recharge-orders");
    EXPECT_EQ(answer.status(), r.status) << r.what << ": " << answer.text();
    if (r.status == 200) { EXPECT_EQ(answer.text(), r.answer.dump()) << r.what; }
  }
  // The message has no translation and is passed on as it is, and retry_after_seconds is renamed
  // to retryAfterSeconds in the answer.
  account_->set_answer(AccountEndpoint::RechargeOrderCreate, 429,
                       R"({"error":{"code":"too_many_orders","message":"slow","retry_after_seconds":60}})");
  auto limited = post("/account/billing/recharge-orders", R"({"points":100})");
  EXPECT_EQ(limited.status(), 429);
  EXPECT_EQ(limited.text(), R"({"error":"slow","code":"too_many_orders","retryAfterSeconds":60})");
}

// ---------------------------------------------------------------------------------------------------------

using UsageRecordsRoute = BillingRoutesTest;

// Pins the order of the checks by sending requests that break more than one rule and seeing which
// answer wins: query text 400, origin 403, paging 422, login 401.
TEST_F(UsageRecordsRoute, TheQueryIsReadFirstThenTheOriginThenThePaging) {
  // 4294967296 is 2^32, one more than an unsigned 32-bit number holds. An empty value and a
  // repeated key are refused by the reader too.
  for (const char* query : {"page=abc", "page=-1", "page=", "size=4294967296", "page=1&page=2"}) {
    // The cast gives both list elements the type const char*; a bare nullptr next to
    // kForeignOrigin would leave the loop's list without one common type. Getting 400 with the
    // foreign origin as well puts the query reader first.
    for (const char* origin : {static_cast<const char*>(nullptr), kForeignOrigin}) {
      auto r = get(std::string("/account/usage?") + query, origin);
      EXPECT_EQ(r.status(), 400) << query;
      EXPECT_EQ(r.text().rfind("Failed to deserialize query string", 0), 0u) << query << ": " << r.text();
    }
  }
  // page=0 is a readable number, so it passes the reader, and the origin is refused before the
  // paging check can object.
  EXPECT_EQ(get("/account/usage?page=0", kForeignOrigin).status(), 403);
  // With both values wrong the page is reported, so page is checked before size. Unlike the order
  // list, each of the two has its own sentence.
  const std::pair<const char*, const char*> paging[] = {
      {"page=0&size=0", "page 必须是正整数"},
      {"page=0", "page 必须是正整数"},
      {"size=0", "size 必须在 1 到 100 之间"},
      {"size=101", "size 必须在 1 到 100 之间"},
  };
  for (const auto& [query, error] : paging) {
    auto r = get(std::string("/account/usage?") + query);
    EXPECT_EQ(r.status(), 422) << query;
    EXPECT_EQ(r.text(), (json{{"error", error}}).dump()) << query;
  }
  // 100 is still within range, so this request gets through paging and stops only at the missing
  // login.
  EXPECT_EQ(get("/account/usage?size=100").status(), 401);
  EXPECT_EQ(billing_calls(), 0u);
}

// The filters arrive in camelCase and leave in snake_case, always after page and size and in the
// order start_at, end_at, request_type, model_name, whatever order the caller used.
TEST_F(UsageRecordsRoute, FiltersAreTrimmedAndSentFormEncodedInOrder) {
  sign_in();
  // "%20a%20b%20" decodes to " a b ", is trimmed to "a b" and is sent as "a+b". A filter that is
  // blank after trimming is left out. "m%26n" is decoded and encoded again, so its ampersand does
  // not start a new parameter. The default size is 20 here, not the 10 of the order list.
  const std::pair<const char*, const char*> rows[] = {
      {"", "page=1&size=20"},
      {"?modelName=%20a%20b%20", "page=1&size=20&model_name=a+b"},
      {"?startAt=%20%20&endAt=", "page=1&size=20"},
      {"?modelName=m%26n&requestType=chat&endAt=2026-12-31%2023:59&startAt=2026-12-01&page=2&size=5&x=1",
       "page=2&size=5&start_at=2026-12-01&end_at=2026-12-31+23%3A59&request_type=chat&model_name=m%26n"},
  };
  for (const auto& [query, sent] : rows) {
    auto r = get(std::string("/account/usage") + query);
    EXPECT_EQ(r.status(), 200) << query << ": " << r.text();
    // The list grows with each row, so the last entry is the one this request made.
    auto calls = account_->calls(AccountEndpoint::UsageRecords);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().request.query, sent) << query;
    EXPECT_EQ(calls.back().request.path, "/v1/billing/usage-records");
  }
}

// The same strict reading for usage pages: summary is optional, but the members of a record are
// not, and token counts must be integers.
TEST_F(UsageRecordsRoute, PagesAreReadStrictlyAndWrittenWithSortedKeys) {
  sign_in();
  const json record = {{"id", 1},          {"created_at", "t"},  {"request_type", "chat"}, {"model_name", "m"},
                       {"input_tokens", 1}, {"output_tokens", 2}, {"cached_tokens", 3},     {"cost", "0.01"},
                       {"key_type", "session"}};
  const json summary = {{"request_count", 1}, {"input_tokens", 1}, {"output_tokens", 2}, {"cached_tokens", 3},
                        {"cost", "0.01"}};
  // A discarded json value stands for "no summary at all", since null has to stay available for a
  // body that says summary: null. Records and paging are the same in each page built here.
  auto page = [&](json records, json sum) {
    json p = {{"page", 4}, {"size", 9}, {"total", 40}, {"records", std::move(records)}};
    if (!sum.is_discarded()) p["summary"] = std::move(sum);
    return p;
  };
  const json no_summary = page({record}, json(json::value_t::discarded));
  // Changes the one record of a page that also has a summary, and returns the text ready to be
  // used as a service body.
  auto changed_record = [&](auto change) {
    json r = record;
    change(r);
    return page({r}, summary).dump();
  };
  // A null summary and an absent one give the same answer, without the key. For the extra key the
  // expected page holds the unchanged record, so unknown members are dropped inside array elements
  // as well.
  const RecordRow rows[] = {
      {"as sent", page({record}, summary).dump(), 200, page({record}, summary)},
      {"no summary", no_summary.dump(), 200, no_summary},
      {"summary null", page({record}, nullptr).dump(), 200, no_summary},
      {"empty", json{{"page", 1}, {"size", 20}, {"total", 0}, {"records", json::array()}}.dump(), 200,
       json{{"page", 1}, {"size", 20}, {"total", 0}, {"records", json::array()}}},
      {"extra keys", changed_record([](json& r) { r["extra"] = 1; }), 200, page({record}, summary)},
      {"input_tokens 3.0", changed_record([](json& r) { r["input_tokens"] = 3.0; }), 502, nullptr},
      {"no key_type", changed_record([](json& r) { r.erase("key_type"); }), 502, nullptr},
      {"negative id", changed_record([](json& r) { r["id"] = -4; }), 502, nullptr},
  };
  for (const RecordRow& row : rows) {
    account_->set_answer(AccountEndpoint::UsageRecords, 200, row.body);
    auto r = get("/account/usage");
    EXPECT_EQ(r.status(), row.status) << row.what << ": " << r.text();
    if (row.status == 200) {
      EXPECT_EQ(r.text(), row.answer.dump()) << row.what;
    } else {
      EXPECT_FALSE(body_of(r).contains("code")) << row.what;
    }
  }
  account_->set_answer(AccountEndpoint::UsageRecords, 200, page({record}, summary).dump());
  // Spelled out as literal text so that the check does not depend on dump() for the expected side.
  // The sorting reaches the records and the summary, and summary stands between size and total.
  EXPECT_EQ(get("/account/usage").text(),
            R"({"page":4,"records":[{"cached_tokens":3,"cost":"0.01","created_at":"t","id":1,"input_tokens":1,)"
            R"("key_type":"session","model_name":"m","output_tokens":2,"request_type":"chat"}],"size":9,)"
            R"("summary":{"cached_tokens":3,"cost":"0.01","input_tokens":1,"output_tokens":2,"request_count":1},)"
            R"("total":40})");
}

}  // namespace
}  // namespace tarvo::web_api::test
