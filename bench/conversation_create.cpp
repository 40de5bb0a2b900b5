// Creating conversations one after another through the store call POST /conversations makes, up to
// 10,050: the median create around the 10,000th over the median around the 100th must stay within 1.5, so
// that one create costs the same however many conversations the store holds. The mean of each window is
// printed beside it (it carries the occasional whole index write that refreshes the backup).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include "bench_support.h"
#include "common/uuid.h"
#include "storage/file_store/file_store.h"

namespace {

namespace fs = std::filesystem;

struct Window {
  double median_ms = 0;
  double mean_ms = 0;
};

Window window(std::vector<double> ms) {
  Window w;
  w.mean_ms = std::accumulate(ms.begin(), ms.end(), 0.0) / static_cast<double>(ms.size());
  std::sort(ms.begin(), ms.end());
  w.median_ms = ms[ms.size() / 2];
  return w;
}

}  // namespace

int main() {
  std::string tmpl = (fs::temp_directory_path() / "tarvo-bench-create-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const fs::path root = tmpl;
  auto store = tarvo::storage::file_store::FileStore::open(root);
  if (!store) return 1;
  constexpr int kCreates = 10050;
  std::vector<double> ms;
  ms.reserve(kCreates);
  for (int i = 0; i < kCreates; ++i) {
    const std::string id = tarvo::new_uuid_v4_text();
    const auto start = std::chrono::steady_clock::now();
    if (!(*store)->ensure_conversation(id, "新对话")) {
      std::fprintf(stderr, "create %d failed\n", i + 1);
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  const Window early = window({ms.begin() + 50, ms.begin() + 150});
  const Window late = window({ms.begin() + 9950, ms.begin() + 10050});
  std::printf("create around the 100th: median %.3f ms, mean %.3f ms; around the 10,000th: median %.3f ms, mean %.3f ms\n",
              early.median_ms, early.mean_ms, late.median_ms, late.mean_ms);
  auto ids = (*store)->list_conversation_ids();
  tarvo::bench::Verdicts verdicts;
  verdicts.require("every create indexed", ids && ids->size() == static_cast<std::size_t>(kCreates));
  verdicts.at_most("10,000th create/100th create", late.median_ms / early.median_ms, 1.5);
  store->reset();
  fs::remove_all(root);
  return verdicts.exit_code();
}
