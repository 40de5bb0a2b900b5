// Listing the 50 newest occurrences of an agenda item whose log holds 100,000 lines in 12 month files,
// against only parsing those lines. Target: the listing within 2x of the parsing (reading, merging by id and
// sorting add little to the parse every line needs).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "agenda_bench_support.h"
#include "bench_support.h"
#include "common/time_text.h"
#include "runtime/agenda/agenda_item.h"
#include "runtime/agenda/agenda_store.h"

namespace {

namespace fs = std::filesystem;
namespace agenda = tarvo::runtime::agenda;

constexpr int kLines = 100000;
constexpr int kMonths = 12;
constexpr std::size_t kLimit = 50;

struct Log {
  fs::path user_root;
  agenda::AgendaStore store;
  std::vector<std::string> lines;  // every line of the log, for the parse-only anchor
};

// Two lines per occurrence ("running", then "succeeded"), spread over the months of 2026.
Log make_log() {
  std::string tmpl = (fs::temp_directory_path() / "tarvo-bench-agenda-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  Log log{tmpl, agenda::agenda_store_at(tmpl), {}};
  const auto start = *tarvo::parse_rfc3339("2026-01-01T00:00:00Z");
  // The store logs firings of an item it holds only, as the program creates the item before it fires.
  if (!agenda::insert_agenda_item(log.store, tarvo::bench::daily_agenda_item(start))) std::abort();
  for (int n = 0; n < kLines / 2; ++n) {
    agenda::Occurrence o;
    o.id = "occ-" + std::to_string(n);
    o.agenda_item_id = "agenda-bench";
    const int month = n % kMonths;
    o.fired_at = start + std::chrono::days(month * 30 + 5) + std::chrono::seconds(n);  // one month each
    o.planned_fire_at = o.fired_at;
    o.started_at = o.fired_at;
    o.primary_employee_id = "emp-1";
    o.conversation_id = "8d1f3c1e-5b7a-4c59-9c1e-0f6c7f3b2a11";
    o.session_id = o.conversation_id;
    o.run_id = "2c0b8e54-1f0e-4a51-8d8e-3e3f0c0d9b47";
    if (!agenda::append_agenda_occurrence(log.store, o)) std::abort();
    log.lines.push_back(agenda::occurrence_line_text(o));
    o.status = agenda::OccurrenceStatus::Succeeded;
    o.finished_at = agenda::AgendaTime(o.fired_at.value + std::chrono::minutes(3));
    if (!agenda::append_agenda_occurrence(log.store, o)) std::abort();
    log.lines.push_back(agenda::occurrence_line_text(o));
  }
  return log;
}

void BM_ListingAgainstParsing(benchmark::State& state) {
  Log log = make_log();
  std::size_t listed = 0;
  auto listing = [&] {
    auto list = agenda::load_agenda_occurrences(log.store, "agenda-bench", kLimit);
    if (!list) std::abort();
    listed = list->size();
  };
  auto parsing = [&] {
    for (const auto& line : log.lines)
      if (!agenda::deserialize_Occurrence(line)) std::abort();
  };
  const double ratio = tarvo::bench::paired_row(state, "listing", listing, "parsing", parsing);
  tarvo::bench::verdicts().require("50 newest of 100000 lines listed", listed == kLimit);
  tarvo::bench::verdicts().at_most("listing/parsing of 100000 occurrence lines", ratio, 2.0);
  fs::remove_all(log.user_root);
}
BENCHMARK(BM_ListingAgainstParsing)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) { return tarvo::bench::run_benchmarks(argc, argv); }
