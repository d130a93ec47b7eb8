// Body building on documents held in memory (the file read is left out):
//   cmake --preset release && cmake --build --preset release --target incident_record_bench
//   build/bench/incident_record_bench --benchmark_repetitions=10 --benchmark_report_aggregates_only
// The memory of one body built from a huge document (run it on its own, it takes a while):
//   build/bench/incident_record_bench --benchmark_filter=HugeDocument
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "mapping/incident_record.h"
#include "support/files.h"
#include "support/json/reader.h"
#include "support/json/writer.h"

namespace tavel {
namespace {

// The machine is shared: the fastest repetition is the least disturbed one.
double Fastest(const std::vector<double>& runs) {
  return *std::min_element(runs.begin(), runs.end());
}

std::string ExampleDocument() {
  const std::string path = std::string(TAVEL_SOURCE_DIR) + "/src/mapping/testdata/alarm.json";
  Result<std::string> bytes = ReadFile(path);
  if (!bytes.ok()) {
    std::fprintf(stderr, "%s\n", bytes.error().text().c_str());
    std::abort();
  }
  return std::move(bytes).value();
}

// The example's fields with 50 departments of 5 vehicles each.
std::string LargeDocument() {
  std::string doc = R"({"casenumber":"F 2.1 240517 0815","caseHeadword":"B 3 Wohnungsbrand",)"
                    R"("casetime":"2024-05-17T14:32:10+02:00","casecategory":"B3",)"
                    R"("caselocation":"Hauptstraße 5, Musterstadt","caselat":50.1234567,)"
                    R"("caselon":8.7654321,"case_info":"Rauch aus Fenster <2. OG>",)"
                    R"("caseDepartments":[)";
  for (int d = 0; d < 50; ++d) {
    if (d > 0) doc += ",";
    doc += R"({"viewName":"Löschzug )" + std::to_string(d) +
           R"(","alarmedAt":"2024-05-17T14:33:05+02:00","caseVehicles":[)";
    for (int v = 0; v < 5; ++v) {
      if (v > 0) doc += ",";
      doc += R"({"viewName":"HLF )" + std::to_string(d * 10 + v) + R"(","typ":"HLF"})";
    }
    doc += "]}";
  }
  return doc + "]}";
}

void BuildBody(benchmark::State& state, const std::string& doc) {
  for (auto _ : state) {
    Result<std::string> body = buildJSONBodyFromBytes(doc, "alarm.json");
    if (!body.ok()) state.SkipWithError(body.error().text().c_str());
    benchmark::DoNotOptimize(body);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(doc.size()));
}

void BM_BuildBodyExample(benchmark::State& state) { BuildBody(state, ExampleDocument()); }
BENCHMARK(BM_BuildBodyExample)->ComputeStatistics("min", Fastest);

void BM_BuildBody50Departments(benchmark::State& state) { BuildBody(state, LargeDocument()); }
BENCHMARK(BM_BuildBody50Departments)->ComputeStatistics("min", Fastest);

// The three stages of the example on their own, to see where the time goes.
void BM_ExampleDecode(benchmark::State& state) {
  const std::string doc = ExampleDocument();
  for (auto _ : state) benchmark::DoNotOptimize(json::ParseObject(doc));
}
BENCHMARK(BM_ExampleDecode)->ComputeStatistics("min", Fastest);

void BM_ExampleApplyMapping(benchmark::State& state) {
  const json::Object source = json::ParseObject(ExampleDocument()).value();
  for (auto _ : state) benchmark::DoNotOptimize(applyMapping(source));
}
BENCHMARK(BM_ExampleApplyMapping)->ComputeStatistics("min", Fastest);

void BM_ExampleWrite(benchmark::State& state) {
  const json::Value record = applyMapping(json::ParseObject(ExampleDocument()).value());
  for (auto _ : state) benchmark::DoNotOptimize(json::Write(record));
}
BENCHMARK(BM_ExampleWrite)->ComputeStatistics("min", Fastest);

// Growth with the size of hostile documents: a title made of keywords, many
// departments, many unknown members. Each should grow linearly (BigO ~ N).
std::string ManyKeywords(int64_t size) {
  std::string title;
  for (int i = 0; static_cast<int64_t>(title.size()) < size; ++i) {
    title += "B " + std::to_string(i % 9 + 1) + " THL WASSER" + std::string(i % 50, ' ') + "2 ";
  }
  return R"({"caseheadword":")" + title + R"("})";
}

std::string ManyDepartments(int64_t size) {
  std::string doc = R"({"caseDepartments":[)";
  while (static_cast<int64_t>(doc.size()) < size) {
    doc += R"({"viewName":"Nord","caseVehicles":[{"viewName":"HLF","typ":"HLF"}]},)";
  }
  return doc + "null]}";
}

std::string ManyMembers(int64_t size) {
  std::string doc = "{";
  for (int i = 0; static_cast<int64_t>(doc.size()) < size; ++i) {
    doc += R"("case_)" + std::to_string(i) + R"(":1,)";
  }
  return doc + R"("casenumber":"F 2.1 240517 0815"})";
}

template <std::string (*Make)(int64_t)>
void BM_Growth(benchmark::State& state) {
  const std::string doc = Make(state.range(0));
  BuildBody(state, doc);
  state.SetComplexityN(static_cast<int64_t>(doc.size()));
}
BENCHMARK_TEMPLATE(BM_Growth, ManyKeywords)
    ->RangeMultiplier(8)
    ->Range(1 << 10, 1 << 19)
    ->Complexity();
BENCHMARK_TEMPLATE(BM_Growth, ManyDepartments)
    ->RangeMultiplier(8)
    ->Range(1 << 10, 1 << 19)
    ->Complexity();
BENCHMARK_TEMPLATE(BM_Growth, ManyMembers)
    ->RangeMultiplier(8)
    ->Range(1 << 10, 1 << 19)
    ->Complexity();

// The huge document of the field report: 800,000 departments of one vehicle each, about 65 MB
// (bench/big_alarm.py writes the same document for the daemon).
std::string HugeDocument() {
  std::string doc = R"({"casenumber":"F 2.1 240517 0815","caseheadword":"B 3 Wohnungsbrand",)"
                    R"("casetime":"2024-05-17T14:32:10+02:00","caseDepartments":[)";
  for (int d = 0; d < 800'000; ++d) {
    if (d > 0) doc += ",";
    doc += R"({"viewName":"Feuerwehr )" + std::to_string(d) +
           R"(","caseVehicles":[{"viewName":"HLF 1","typ":"HLF"}]})";
  }
  return doc + "]}";
}

// Resident memory in MiB from /proc/self/status: the current size ("VmRSS") or the peak
// ("VmHWM"), which writing 5 to /proc/self/clear_refs resets to the current size.
double ResidentMiB(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0)
      return std::strtod(line.c_str() + field.size() + 1, nullptr) / 1024;
  }
  return 0;
}

void ResetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Peak resident memory while the body is built, beside the document's own size: "peak_MiB" is
// the process's peak, "build_MiB" what building added to the memory the document already took.
void BM_BuildBodyHugeDocument(benchmark::State& state) {
  const std::string doc = HugeDocument();
  ResetPeakResident();
  const double before = ResidentMiB("VmRSS:");
  std::size_t bodySize = 0;
  for (auto _ : state) {
    Result<std::string> body = buildJSONBodyFromBytes(doc, "alarm.json");
    if (!body.ok()) state.SkipWithError(body.error().text().c_str());
    bodySize = body.ok() ? body->size() : 0;
  }
  const double peak = ResidentMiB("VmHWM:");
  state.counters["doc_MiB"] = static_cast<double>(doc.size()) / (1 << 20);
  state.counters["body_MiB"] = static_cast<double>(bodySize) / (1 << 20);
  state.counters["before_MiB"] = before;
  state.counters["peak_MiB"] = peak;
  state.counters["build_MiB"] = peak - before;
  state.counters["peak_per_doc"] = peak / (static_cast<double>(doc.size()) / (1 << 20));
}
BENCHMARK(BM_BuildBodyHugeDocument)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace tavel

BENCHMARK_MAIN();
