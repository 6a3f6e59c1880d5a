// JSON throughput: parsing into Value and writing a Value, on a generated
// document of about 10 MB that looks like the program's outputs: records of
// strings (some with escapes and non-ASCII text), numbers and nested lists.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "json/json.h"

namespace norvale::json {
namespace {

// A small fixed-seed generator, so every run measures the same document.
class Lcg {
 public:
  // The multiply and add wrap modulo 2^64, which is the generator's modulus. The shift keeps the
  // top 31 bits, because the low bits of such a generator repeat in short cycles. Results are
  // therefore below 2^31, and the ranges in AppendRecord depend on that.
  uint32_t Next() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>(state_ >> 33);
  }
  // Gives 0 to n - 1; n must not be zero, since it is the divisor.
  uint32_t Below(uint32_t n) { return Next() % n; }

 private:
  uint64_t state_ = 42;
};

const char* const kWords[] = {"alpha",   "delta", "river", "model",  "prompt", "token",
                              "summary", "node",  "flow",  "output", "bundle", "trace"};
// These are fragments of JSON source, not plain text: "\\n" is a backslash and an n, so the parser
// has an escape to decode. AppendText copies them unescaped, so a new entry must already be valid
// inside a JSON string.
const char* const kSpecial[] = {
    "caf\xC3\xA9", "\xE2\x82\xAC", "na\xC3\xAFve", "\\n", "\\\"",
    "\\u00e9",     "<b>",          "&amp;",        "\\t", "\xE6\x97\xA5\xE6\x9C\xAC"};

void AppendText(std::string& out, Lcg& rng, int words) {
  out += '"';
  for (int i = 0; i < words; ++i) {
    if (i > 0) out += ' ';
    // About one word in eight is special, and each word takes two draws.
    out += rng.Below(8) == 0 ? kSpecial[rng.Below(std::size(kSpecial))]
                             : kWords[rng.Below(std::size(kWords))];
  }
  out += '"';
}

// The order of the draws determines the document, so adding, removing or moving one changes all
// the text after it.
void AppendRecord(std::string& out, Lcg& rng, int id) {
  char num[64];
  out += "{\"id\":";
  out += std::to_string(id);
  out += ",\"name\":";
  AppendText(out, rng, 2);
  out += ",\"score\":";
  std::snprintf(num, sizeof num, "%.6g", rng.Next() / 1e5);
  out += num;
  out += ",\"ratio\":";
  // A draw below 2^31 over 2^32 gives a ratio in [0, 0.5). Seventeen significant digits give the
  // number parser long fractions, unlike the short score and mean.
  std::snprintf(num, sizeof num, "%.17g", rng.Next() / 4294967296.0);
  out += num;
  out += ",\"active\":";
  out += rng.Below(2) ? "true" : "false";
  out += ",\"parent\":null,\"tags\":[";
  int tags = 1 + static_cast<int>(rng.Below(4));
  for (int t = 0; t < tags; ++t) {
    if (t > 0) out += ',';
    AppendText(out, rng, 1);
  }
  out += "],\"text\":";
  AppendText(out, rng, 10 + static_cast<int>(rng.Below(40)));
  out += ",\"stats\":{\"count\":";
  out += std::to_string(rng.Below(100000));
  out += ",\"mean\":";
  std::snprintf(num, sizeof num, "%.4f", rng.Next() / 3e6);
  out += num;
  out += ",\"series\":[";
  for (int s = 0; s < 8; ++s) {
    if (s > 0) out += ',';
    // The cast comes before the subtraction because unsigned arithmetic would wrap: a draw of 5
    // gives -995. The range is -1000 to 999.
    out += std::to_string(static_cast<int>(rng.Below(2000)) - 1000);
  }
  out += "]}}";
}

// Built on the first call and then shared. Each benchmark calls it before its loop, so generation
// is never timed.
const std::string& Document() {
  static const std::string kDoc = [] {
    std::string out = "{\"records\":[";
    Lcg rng;
    // The size is tested before each record, so the text ends slightly above 10 000 000 bytes, by
    // at most one record and the closing part.
    for (int id = 0; out.size() < 10'000'000; ++id) {
      if (id > 0) out += ',';
      AppendRecord(out, rng, id);
    }
    out += "],\"version\":\"1\"}";
    return out;
  }();
  return kDoc;
}

void BmJsonParse(benchmark::State& state) {
  const std::string& doc = Document();
  for (auto _ : state) {
    Result<Value> v = Parse(doc);
    if (!v) {
      state.SkipWithError(v.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(v);
    // Freeing the tree is the owner's cost, measured by BM_JsonFree.
    state.PauseTiming();
    v = Value();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BmJsonParse)->Unit(benchmark::kMillisecond);

// Only the assignment that destroys the parsed tree is timed. The rate is in bytes of source text,
// so it compares directly with BmJsonParse.
void BmJsonFree(benchmark::State& state) {
  const std::string& doc = Document();
  for (auto _ : state) {
    state.PauseTiming();
    Result<Value> v = Parse(doc);
    state.ResumeTiming();
    v = Value();
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BmJsonFree)->Unit(benchmark::kMillisecond);

void BmJsonWrite(benchmark::State& state) {
  Result<Value> v = Parse(Document());
  if (!v) {
    state.SkipWithError(v.error().Message().c_str());
    return;
  }
  size_t written = 0;
  for (auto _ : state) {
    Result<std::string> out = Encode(*v, state.range(0) != 0);
    written = out->size();
    benchmark::DoNotOptimize(out);
  }
  // Every iteration writes the same text, so the last size stands for all. The rate counts output
  // bytes, which makes the indented form's extra whitespace part of its throughput.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * written));
}
BENCHMARK(BmJsonWrite)->Arg(0)->Arg(1)->ArgName("indent")->Unit(benchmark::kMillisecond);

// Text encoded once and placed into a record, as checkpoints do with outputs.
void BmJsonWriteRaw(benchmark::State& state) {
  Result<Value> v = Parse(Document());
  // A failed parse must not be dereferenced, so an empty string takes its place; that counts as
  // success, which is why the check below tests v as well.
  Result<std::string> encoded = v ? Encode(*v) : Result<std::string>(std::string());
  if (!v || !encoded) {
    state.SkipWithError("cannot encode the document");
    return;
  }
  for (auto _ : state) {
    Writer w;
    w.BeginObject();
    w.Key("output");
    w.Raw(*encoded);
    w.EndObject();
    benchmark::DoNotOptimize(w.Text());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * encoded->size()));
}
BENCHMARK(BmJsonWriteRaw)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace norvale::json
