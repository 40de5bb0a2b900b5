// Masking texts of many half-written credential forms ("token:[" over and over, Digest parameters whose
// quotes pair across the forms, cookie headers without a line end ...): four times the text costs at most
// six times the time (linear growth is four, a redactor that read the rest of the text again for every form
// would be sixteen), and a 1 MiB text of any of them is masked within 250 ms. The same for a generated
// family of values behind quotes escaped by ever more, cycling or scattered numbers of backslashes, never
// closed, after every kind of name and quote: each kind of escape a close of its own. And forms behind
// percent and \u escapes, which are read again on their decoded text; and every text again with values the
// program holds, which are looked up in every text's reading.
//
// The growth is read from 4 MiB to 16 MiB, in processor time: a reading of a text keeps two positions a
// byte, which for 1 MiB fit the cache and the heap the allocator hands back, while from 4 MiB on they are
// fresh pages mapped on every call, a step in the cost once that a ratio from 1 MiB would count as growth.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "bench_support.h"
#include "logging/log_redact.h"
#include "logging/secret_values.h"
#include "logging/telemetry.h"

namespace {

constexpr const char* kPieces[] = {
    "token:[",   "Authorization: Digest a=\"", "cookie:x", "password=\"", "{\\\\\\\"password\\\\\\\":",
    "response=\"", "x PRIVATE KEY-----", "://a", "eyJ.", "--password x ", "?code=", "sk-", "密码：", "Bearer ",
    // Forms behind escapes, decoded layer by layer.
    "%22sk-", "key%25253Dsk-", "\\u0022sk-", "password%3D", "Bearer%20",
    // Escapes behind any run of backslashes, %u, strings joined, compressed streams in base64.
    "\\\\\\\\u0073k-", "\\163\\u{73}k-", "%25u0073k-", "\"a\" + \"b\" ", "\\\" \\\"", "H4sIAAAAAAAAA+",
    "eNpLSs0tVsjIzEnNUchLzEvNBQA ",
};

// Values the program holds while it masks: every text is then also read for them.
constexpr const char* kHeldValues[] = {"Zp9xQ2vL7mK4wR8tY3nB6cD1", "p@ss\"w0rd\\Zq9/x7Lm",
                                       "7312456789:AAHf93kLm2Qp8Rz5Tx1Vw7Ny4Bc6Dj0Ke", "PairTok!8d7e6f5a4b3c2d1e0f9a"};

std::string repeated(std::string_view piece, std::size_t bytes) {
  std::string out;
  out.reserve(bytes + piece.size());
  while (out.size() < bytes) out += piece;
  return out;
}

void BM_RedactMiB(benchmark::State& state) {
  const std::string text = repeated(kPieces[state.range(0)], 1 << 20);
  for (auto _ : state) benchmark::DoNotOptimize(tarvo::logging::redact::redact_secrets(text));
  state.SetLabel(kPieces[state.range(0)]);
}
BENCHMARK(BM_RedactMiB)->DenseRange(0, std::size(kPieces) - 1)->Unit(benchmark::kMillisecond);

}  // namespace

// One shape of the family: `name`, then a quote escaped by the `k`-th count of `escapes`, a value, over
// and over until `bytes`.
std::string escaped_shape(std::string_view name, char quote, int escapes, std::size_t bytes) {
  std::string out;
  out.reserve(bytes + 256);
  std::uint32_t scatter = 12345;
  for (std::size_t k = 0; out.size() < bytes; ++k) {
    std::size_t count = k;                                                              // ever more
    if (escapes == 1) count = k % 64;                                                   // cycling
    if (escapes == 2) count = (scatter = scatter * 1103515245u + 12345u) >> 20 & 1023;  // scattered
    out += name;
    out.append(count, '\\');
    out += quote;
    out += "v ";
  }
  return out;
}

// The processor time this thread has used, in seconds: the masking's own work and page faults, without the
// time other programs of a busy machine held the processor.
double thread_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The least processor time of `rounds` runs of f, in seconds.
template <class F>
double least_cpu_of(F&& f, int rounds) {
  double best = 1e9;
  for (int i = 0; i < rounds; ++i) {
    const double start = thread_cpu_seconds();
    f();
    best = std::min(best, thread_cpu_seconds() - start);
  }
  return best;
}

// How the processor time of `mask` grows from a 4 MiB text to a 16 MiB one, and its best wall time on the
// 4 MiB text. A 16 MiB run lasts long enough that on a busy machine every one of its rounds waits for the
// processor now and then, where a 4 MiB round often does not: counted in wall time, those waits read as
// growth.
template <class Make, class Mask>
std::pair<double, double> growth(Make make, Mask mask) {
  const std::string medium = make(4 << 20);
  const std::string large = make(16 << 20);
  const double medium_cpu = least_cpu_of([&] { mask(medium); }, 3);
  const double large_cpu = least_cpu_of([&] { mask(large); }, 3);
  const double medium_s = tarvo::bench::best_of([&] { mask(medium); }, 2);
  return {large_cpu / medium_cpu, medium_s};
}

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  tarvo::bench::Verdicts verdicts;
  const auto both = [](const std::string& text) {
    benchmark::DoNotOptimize(tarvo::logging::redact::redact_secrets(text));
    benchmark::DoNotOptimize(tarvo::logging::telemetry::redact_secrets(text));
  };
  const auto program = [](const std::string& text) {
    benchmark::DoNotOptimize(tarvo::logging::redact::redact_secrets(text));
  };
  for (const char* piece : kPieces) {
    const std::string small = repeated(piece, 1 << 20);
    const double small_s = tarvo::bench::best_of([&] { both(small); }, 5);
    const double ratio = growth([&](std::size_t bytes) { return repeated(piece, bytes); }, both).first;
    verdicts.at_most(std::string("redaction 16 MiB/4 MiB of ") + piece, ratio, 6.0);
    verdicts.at_most(std::string("redaction of 1 MiB of ") + piece + " (ms)", small_s * 1000, 250.0);
  }
  // The same texts with values held, and a log's plain text of words and spaces.
  for (const char* value : kHeldValues) tarvo::logging::redact::remember_secret(value);
  std::vector<std::string> held_texts(std::begin(kPieces), std::end(kPieces));
  held_texts.emplace_back("turn 42 of conv-7f3a2b91 ended after 3 tool calls, ");
  for (const std::string& piece : held_texts) {
    const std::string small = repeated(piece, 1 << 20);
    const double small_s = tarvo::bench::best_of([&] { program(small); }, 3);
    const double ratio = growth([&](std::size_t bytes) { return repeated(piece, bytes); }, program).first;
    verdicts.at_most("redaction with values held 16 MiB/4 MiB of " + piece, ratio, 6.0);
    verdicts.at_most("redaction with values held of 1 MiB of " + piece + " (ms)", small_s * 1000, 250.0);
  }
  tarvo::logging::redact::forget_remembered_secrets();
  for (const char* name : {" password=", " \"token\":", " secret: ", " Authorization: ", " response="}) {
    for (const char quote : {'"', '\'', '`'}) {
      for (int escapes = 0; escapes < 3; ++escapes) {
        const std::string label =
            std::string("escaped quotes after") + name + quote + " #" + std::to_string(escapes);
        const auto [ratio, medium_s] =
            growth([&](std::size_t bytes) { return escaped_shape(name, quote, escapes, bytes); }, both);
        verdicts.at_most("redaction 16 MiB/4 MiB of " + label, ratio, 6.0);
        verdicts.at_most("redaction per MiB of " + label + " (ms)", medium_s * 1000 / 4, 250.0);
      }
    }
  }
  benchmark::Shutdown();
  return verdicts.exit_code();
}
