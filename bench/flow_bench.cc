// The nodes that run other nodes, trace on (both lines built and dropped):
// a sequential map over 100 000 items of a stub tool; a concurrent map of
// 2 000 items, concurrency 32, against a loopback tool server that answers
// after 20 ms, whose "vs_ideal" counter is the wall time over the ideal
// ceil(2000/32) x 20 ms = 1.26 s; and a parallel node with 100 branches.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "bundle/bundle.h"
#include "engine/flow.h"
#include "net/http_client.h"
#include "testing/http_test_server.h"
#include "tools/tools.h"
#include "trace/trace.h"

namespace norvale::engine {
namespace {

// Builds every line and throws it away, so the trace's cost is counted.
class DropSink : public trace::Sink {
 public:
  void Write(std::string_view) override {}
};

// main@1 whose entry node "n" has `type` and `config`; node "d" calls tool
// t@1 with the iteration variable "it" as its argument x.
bundle::Bundle BenchBundle(std::string type, bundle::RawMap config) {
  bundle::Bundle b;
  b.path = "/nonexistent";
  b.manifest.name = "bench";
  b.manifest.entry = "main@1";
  bundle::Flow& flow = b.flows["main"]["1"];
  flow.entry = "n";
  flow.nodes = {{"n", "n@1"}, {"d", "d@1"}};
  flow.outputs["out"] = {"$.n.output", std::nullopt};
  bundle::Node& n = b.nodes["n"]["1"];
  n.type = std::move(type);
  n.config = std::move(config);
  bundle::Node& d = b.nodes["d"]["1"];
  d.type = "tool_call";
  d.inputs = {{"x", {"$.it", "", true}}};
  d.config = {{"tool", R"("t@1")"}, {"args", R"({"x": "{{ x }}"})"}};
  return b;
}

Object ListOf(size_t n) {
  Array items;
  items.reserve(n);
  for (size_t i = 0; i < n; ++i) items.push_back(Value::Number(static_cast<double>(i)));
  Object inputs;
  inputs.Set("list", Value::FromArray(std::move(items)));
  return inputs;
}

// Runs the bundle's flow once per iteration; fails the benchmark on error.
void RunEach(benchmark::State& state, const bundle::Bundle& b, const tools::Registry& registry,
             const Object& inputs) {
  DropSink sink;
  trace::Tracer tracer(&sink, &sink);
  const RunContext ctx = RunContext().WithTracer(&tracer);
  for (auto _ : state) {
    Object in = inputs;
    Result<Object> out = RunFlow(ctx, b, in, registry, nullptr, nullptr);
    if (!out) {
      state.SkipWithError(out.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(out);
  }
}

void BmSequentialMap(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  tools::Registry registry;
  (void)registry.Register("t@1", tools::NewStubTool(), {});
  const bundle::Bundle b =
      BenchBundle("map", {{"over", R"("$.inputs.list")"}, {"as", R"("it")"}, {"do", R"("d")"}});
  RunEach(state, b, registry, ListOf(n));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
}
BENCHMARK(BmSequentialMap)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BmConcurrentMapLoopback(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const int64_t concurrency = state.range(1);
  const auto latency = std::chrono::milliseconds(20);
  testing::HttpTestServer server;
  server.Handle("/t", testing::HttpTestServer::Reply{.body = "{}", .delay = latency});
  tools::Registry registry;
  (void)registry.Register(
      "t@1",
      std::make_shared<tools::HTTPTool>(server.Url("/t"), std::make_shared<net::HttpClient>()), {});
  const bundle::Bundle b = BenchBundle("map", {{"over", R"("$.inputs.list")"},
                                               {"as", R"("it")"},
                                               {"do", R"("d")"},
                                               {"concurrency", std::to_string(concurrency)}});
  const auto start = std::chrono::steady_clock::now();
  RunEach(state, b, registry, ListOf(n));
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  const size_t whole_rounds = (n + concurrency - 1) / concurrency;
  const auto rounds = static_cast<double>(whole_rounds);
  const double ideal = rounds * std::chrono::duration<double>(latency).count();
  state.counters["vs_ideal"] = took.count() / static_cast<double>(state.iterations()) / ideal;
  state.counters["max_in_flight"] = server.MaxInFlight();
  state.counters["connections"] = server.Connections();
}
BENCHMARK(BmConcurrentMapLoopback)
    ->Args({2000, 32})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();

void BmParallel(benchmark::State& state) {
  const int64_t n = state.range(0);
  tools::Registry registry;
  (void)registry.Register("t@1", tools::NewStubTool(), {});
  std::string branches = "{";
  for (int64_t i = 0; i < n; ++i) branches += (i ? ",\"b" : "\"b") + std::to_string(i) + "\":\"d\"";
  branches += "}";
  const bundle::Bundle b = BenchBundle("parallel", {{"branches", branches}});
  RunEach(state, b, registry, Object());
}
BENCHMARK(BmParallel)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace norvale::engine
