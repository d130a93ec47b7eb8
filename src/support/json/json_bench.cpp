// Reading and writing a small alarm document: the work the incident mapping does per file.

#include <benchmark/benchmark.h>

#include <string>

#include "support/json/reader.h"
#include "support/json/writer.h"

namespace {

// Times parsing, writing and the two together on one fixed document in memory, so no file access
// is measured. Its strings hold no escapes, which keeps the reader on its fast path, though the
// umlauts still go through UTF-8 decoding. The text must stay valid JSON with an object at the
// top, because the results are used without a check.
const std::string kAlarm = R"({
  "casenumber": "F 2.1 240517 0815",
  "caseHeadword": "B 3 Wohnungsbrand",
  "casetime": "2024-05-17T14:32:10+02:00",
  "casecategory": "B3",
  "caselocation": "Hauptstraße 5, Musterstadt",
  "caselat": 50.1234567,
  "caselon": 8.7654321,
  "case_info": "Rauch aus Fenster <2. OG> & Person vermisst",
  "operator": "Leitstelle",
  "caseDepartments": [
    {
      "viewName": "Löschzug Nord",
      "alarmedAt": "2024-05-17T14:33:05+02:00",
      "caseVehicles": [
        {"viewName": "HLF 20", "typ": "HLF"},
        {"view_name": "DLK 23/12"},
        {"typ": "MTW"}
      ]
    },
    {"viewName": "", "alarmedAt": "2024-05-17T14:34:00+02:00"},
    {"ViewName": "Löschzug Süd", "caseVehicles": []},
    "Rettungsdienst"
  ]
})";

void BM_ParseObject(benchmark::State& state) {
  for (auto _ : state) {
    // The parsed object is destroyed at the end of each round, so freeing it is part of the
    // measured time.
    auto object = tavel::json::ParseObject(kAlarm);
    benchmark::DoNotOptimize(object);
  }
}
BENCHMARK(BM_ParseObject);

void BM_Write(benchmark::State& state) {
  // Parsed once ahead of the loop, so that only writing is timed.
  const tavel::json::Value value = *tavel::json::Parse(kAlarm);
  for (auto _ : state) {
    std::string text = tavel::json::Write(value);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_Write);

void BM_ParseAndWrite(benchmark::State& state) {
  for (auto _ : state) {
    auto object = tavel::json::ParseObject(kAlarm);
    // The object is new in every round and can be moved into the Value, which keeps a deep copy
    // out of the measurement.
    std::string text = tavel::json::Write(tavel::json::Value(std::move(*object)));
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_ParseAndWrite);

}  // namespace

BENCHMARK_MAIN();
