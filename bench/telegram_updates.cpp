// Reading a getUpdates answer of 1000 updates into the update records against a plain parse of the same
// body into a JSON tree. Target: the records cost at most 2x the plain parse.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "connector/im/telegram/api.h"

namespace {

// Builds one synthetic answer in memory, so no network takes part, and gives the same bytes to two
// lambdas. One reads them through read_envelope out of an HttpResponse with status 200, the other
// through nlohmann::json::parse. paired_row runs both and returns the ratio that the shared
// verdicts check against the limit.
std::string getupdates_body(int count) {
  nlohmann::json result = nlohmann::json::array();
  for (int i = 0; i < count; ++i) {
    nlohmann::json m = {
        {"message_id", 1000 + i},
        {"date", 1767000000 + i},
        {"from", {{"id", 5000 + i}, {"is_bot", false}, {"first_name", "Ann"}, {"language_code", "zh"}}},
        {"chat", {{"id", -1001234567890 - i}, {"type", "private"}, {"first_name", "Ann"}}},
        {"text", "第 " + std::to_string(i) + " 条消息 with ordinary text and a link https://example.com"},
        {"entities", {{{"type", "url"}, {"offset", 30}, {"length", 19}}}}};
    // Messages 0, 10, 20 and so on also carry two photo sizes, so 100 of the 1000 updates have a
    // nested array that the others lack.
    if (i % 10 == 0)
      m["photo"] = {
          {{"file_id", "AgAD" + std::to_string(i)}, {"file_size", 1234}, {"width", 90}, {"height", 90}},
          {{"file_id", "AgAE" + std::to_string(i)}, {"file_size", 81234}, {"width", 1280}, {"height", 960}}};
    result.push_back({{"update_id", 900000 + i}, {"message", m}});
  }
  return nlohmann::json{{"ok", true}, {"result", result}}.dump();
}

void BM_TelegramUpdates(benchmark::State& state) {
  const std::string body = getupdates_body(1000);
  tarvo::net::HttpResponse response;
  response.head.status = 200;
  response.body = body;
  auto records = [&] {
    auto r = tarvo::connector::im::telegram::read_envelope<std::vector<tarvo::connector::im::telegram::TgUpdate>>(
        response);
    // A failed or short read ends the process, since its time would make the ratio meaningless.
    // The failure test comes first, so size() is not reached without a value.
    if (!r || r->size() != 1000) std::abort();
    benchmark::DoNotOptimize(r);
  };
  auto plain = [&] {
    auto j = nlohmann::json::parse(body);
    benchmark::DoNotOptimize(j);
  };
  const double ratio = tarvo::bench::paired_row(state, "records", records, "plain_parse", plain);
  tarvo::bench::verdicts().at_most("1000-update getUpdates records/plain parse", ratio, 2.0);
}
BENCHMARK(BM_TelegramUpdates)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return tarvo::bench::run_benchmarks(argc, argv); }
