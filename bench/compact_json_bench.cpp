// Writing and reading a ~1 MiB document of numbers and strings, the shape of a large posted
// document; both report bytes of JSON text per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>

#include "json/compact_json.h"
#include "json/json_reader.h"

namespace depot {
namespace {

JsonValue MakeRecord(std::mt19937_64& random, int index) {
  std::uniform_real_distribution<double> price(0.0, 100000.0);
  std::uniform_real_distribution<double> ratio(-1.0, 1.0);
  JsonValue::Object record;
  record.emplace("id", static_cast<std::int64_t>(index));
  record.emplace("price", price(random));
  record.emplace("ratio", ratio(random));
  record.emplace("count", static_cast<double>(random() % 100000));
  record.emplace("name", "record number " + std::to_string(index) + " of the sample set");
  record.emplace("note", "上传成功!这是一个样本记录");
  record.emplace("html", "<b>bold</b> & \"quoted\"\n");
  JsonValue::Array values;
  for (int i = 0; i < 6; ++i) values.emplace_back(ratio(random) * 1e3);
  record.emplace("values", std::move(values));
  JsonValue::Array tags;
  for (const char* tag : {"alpha", "beta", "gamma"}) tags.emplace_back(tag);
  record.emplace("tags", std::move(tags));
  record.emplace("active", index % 2 == 0);
  record.emplace("parent", JsonValue());
  return JsonValue(std::move(record));
}

// The text of a top-level object holding records, about 1 MiB long.
std::string MakeDocumentText() {
  std::mt19937_64 random(7);
  JsonValue::Array records;
  std::size_t size = 0;
  for (int index = 0; size < (1u << 20); ++index) {
    records.push_back(MakeRecord(random, index));
    size += CompactJson(records.back()).size() + 1;
  }
  JsonValue::Object document;
  document.emplace("records", std::move(records));
  return CompactJson(JsonValue(std::move(document)));
}

void BM_CompactJson(benchmark::State& state) {
  // Read back from text, as a posted document is, so the tree is laid out as in service.
  const JsonDocument document = ReadPostedDocument(MakeDocumentText());
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = CompactJson(document);
    bytes += text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_CompactJson)->Unit(benchmark::kMillisecond);

void BM_ReadPostedDocument(benchmark::State& state) {
  const std::string text = MakeDocumentText();
  for (auto _ : state) {
    JsonDocument document = ReadPostedDocument(text);
    benchmark::DoNotOptimize(&document);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(text.size() * state.iterations()));
}
BENCHMARK(BM_ReadPostedDocument)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace depot
