// The remote-access assertion check: a token and the key set it is checked against, both from the input
// (separated by a line feed). Properties: no token verifies without a real signature, and claims that pass
// name the audience and an expiry.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/async/block_on.h"
#include "common/async/runtime.h"
#include "common/async/task.h"
#include "web_api/remote_access/remote_access_assertion.h"

namespace {

using namespace std::chrono_literals;
const auto kNow = std::chrono::system_clock::time_point(1'800'000'000s);

tarvo::async::Runtime& runtime() {
  static tarvo::async::Runtime* rt = [] {
    auto* r = new tarvo::async::Runtime(tarvo::async::Runtime::Options{1, 1});  // lives as long as the process
    r->start();
    return r;
  }();
  return *rt;
}

// The key set "fetched" from the certs address: the input's.
tarvo::async::Task<tarvo::Result<std::string>> served_keys(std::string keys) { co_return keys; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto newline = input.find('\n');
  const std::string token(input.substr(0, newline));
  const std::string keys(newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1));

  if (tarvo::web_api::check_access_claims(keys, "aud-1", kNow)) {
    const auto claims = nlohmann::json::parse(keys, nullptr, false);
    if (!claims.is_object() || !claims.contains("aud") || !claims.contains("exp")) std::abort();
    const auto& aud = claims["aud"];
    const bool named = aud == "aud-1" || (aud.is_array() && std::find(aud.begin(), aud.end(), "aud-1") != aud.end());
    const auto& exp = claims["exp"];
    if (!named || !exp.is_number() || exp.get<double>() <= 1'800'000'000.0) std::abort();
  }

  tarvo::web_api::AccessAssertionVerifier verifier(
      tarvo::web_api::AccessAssertionSettings{"http://keys.invalid/certs", "aud-1"}, [] { return kNow; },
      [keys](std::string) { return served_keys(keys); });
  if (tarvo::async::block_on(runtime().executor(), verifier.verify(token))) std::abort();
  return 0;
}
