// Decoding a Feishu long-connection frame with a 1 MiB payload against copying the same payload into a
// fresh buffer (what the decoder must do at least once). Target: the decode costs at most 2x the copy.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "bench_support.h"
#include "connector/im/feishu/pbbp2.h"

namespace {

void BM_Pbbp2Decode(benchmark::State& state) {
  using namespace tarvo::connector::im::feishu;
  Pbbp2Frame frame;
  frame.SeqID = 123456789;
  frame.LogID = 987654321;
  frame.service = 7;
  frame.method = 1;
  frame.headers = {{"type", "event"}, {"message_id", "msg_0123456789"}, {"sum", "1"}, {"seq", "0"},
                   {"trace_id", "a1b2c3d4e5f6"}};
  frame.payload.resize(1 << 20);
  for (std::size_t i = 0; i < frame.payload.size(); ++i) frame.payload[i] = static_cast<char>('a' + i % 26);
  const std::string bytes = encode_pbbp2_frame(frame);
  auto decode = [&] {
    auto decoded = decode_pbbp2_frame(bytes);
    if (!decoded || decoded->payload.size() != frame.payload.size()) std::abort();
    benchmark::DoNotOptimize(decoded);
  };
  auto copy = [&] {
    std::string copied(frame.payload.data(), frame.payload.size());
    benchmark::DoNotOptimize(copied);
  };
  const double ratio = tarvo::bench::paired_row(state, "decode", decode, "memcpy", copy);
  tarvo::bench::verdicts().at_most("1 MiB frame decode/memcpy", ratio, 2.0);
}
BENCHMARK(BM_Pbbp2Decode)->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return tarvo::bench::run_benchmarks(argc, argv); }
