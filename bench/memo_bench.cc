// The prior-outputs pool file at scale: 50 000 banked outputs of about 2 KB
// of JSON each (about 100 MB). "Load" reads and checks the file and
// decodes one output (the rest stay as text until a node asks for them);
// "Save" encodes and writes the outputs banked in a run (to $TMPDIR or
// /tmp, flushed to disk). Throughput is in bytes of the file per second.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/file.h"
#include "runstate/prior_outputs.h"

namespace norvale::runstate {
namespace {

constexpr int kEntries = 50000;

std::string TempPath(std::string_view name) {
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp && *tmp ? tmp : "/tmp") + "/norvale-bench-" + std::to_string(::getpid()) +
         "-" + std::string(name);
}

// A fingerprint-like key for entry i.
std::string FP(int i) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string fp(64, '0');
  uint64_t x = 0x9e3779b97f4a7c15ULL * static_cast<uint64_t>(i + 1);
  for (char& c : fp) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    c = kHex[x >> 60];
  }
  return fp;
}

// A prompt node's output: an answer text with some escapes and non-ASCII
// characters, a few fields and a list.
Value Output(int i) {
  std::string text;
  while (text.size() < 1800) {
    text += "Paragraph " + std::to_string(i) +
            ": the model's answer, with \"quotes\", caf\u00e9 and a line break.\n";
  }
  Object o;
  o.Set("answer", Value::String(std::move(text)));
  o.Set("confidence", Value::Number(0.875));
  o.Set("sources", Value::FromArray({Value::String("https://example.com/a?x=1&y=2"),
                                     Value::String("doc-" + std::to_string(i))}));
  o.Set("tokens", Value::Number(412 + i % 100));
  return Value::FromObject(std::move(o));
}

std::unique_ptr<PriorOutputs> FilledPool() {
  auto pool = std::make_unique<PriorOutputs>();
  for (int i = 0; i < kEntries; ++i) pool->Put(FP(i), Output(i));
  return pool;
}

void BmPoolLoad(benchmark::State& state) {
  const std::string path = TempPath("pool-load.json");
  if (Result<void> r = FilledPool()->Save(path); !r) {
    state.SkipWithError(r.error().Message().c_str());
    return;
  }
  const size_t size = ReadFile(path)->size();
  for (auto _ : state) {
    std::unique_ptr<PriorOutputs> pool = LoadPriorOutputs(path);
    benchmark::DoNotOptimize(pool);
    if (!pool->Get(FP(kEntries - 1))) {
      state.SkipWithError("the last entry did not load");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.counters["file_MB"] = static_cast<double>(size) / 1e6;
  ::unlink(path.c_str());
}
BENCHMARK(BmPoolLoad)->Unit(benchmark::kMillisecond)->Iterations(3);

void BmPoolSave(benchmark::State& state) {
  const std::string path = TempPath("pool-save.json");
  const std::unique_ptr<PriorOutputs> pool = FilledPool();
  for (auto _ : state) {
    if (Result<void> r = pool->Save(path); !r) {
      state.SkipWithError(r.error().Message().c_str());
      break;
    }
  }
  const size_t size = ReadFile(path)->size();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.counters["file_MB"] = static_cast<double>(size) / 1e6;
  ::unlink(path.c_str());
}
BENCHMARK(BmPoolSave)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace norvale::runstate
