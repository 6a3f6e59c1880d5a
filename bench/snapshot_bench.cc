// Checkpointing a 1 000-node chain: after node k the snapshot holds k
// outputs (about 150 bytes of JSON each), as the runner hands one over
// after every node. "Cached" keeps one SnapshotEncoder for the run, so each
// output is encoded once; "Naive" encodes the whole state every time. The
// "per_snapshot" counter is the mean cost of one snapshot. "FileNoSync"
// adds writing "<path>.tmp" and the rename; "File" runs the real checkpoint
// writer, whose difference to "FileNoSync" is the flush to disk. Files go
// to $TMPDIR or /tmp.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/file.h"
#include "runstate/snapshot.h"

namespace norvale::runstate {
namespace {

constexpr int kNodes = 1000;

// The output of node k: a record like a tool's answer.
Value NodeOutput(int k) {
  Object o;
  o.Set("id", Value::Number(k));
  o.Set("status", Value::String("ok"));
  o.Set("text", Value::String("result " + std::to_string(k) +
                              " of the chain: a short summary of what this step found <b>"));
  o.Set("tags", Value::FromArray({Value::String("alpha"), Value::String("beta")}));
  o.Set("score", Value::Number(0.25 * k));
  return Value::FromObject(std::move(o));
}

std::string NodeName(int k) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "n%04d", k);
  return buf;
}

// Runs the chain once per iteration, calling `checkpoint` with the snapshot
// after every node; an error ends the benchmark with its message.
template <class Checkpoint>
void RunChain(benchmark::State& state, const Checkpoint& checkpoint) {
  std::vector<Value> outputs;
  std::vector<std::string> names;
  for (int k = 0; k < kNodes; ++k) {
    outputs.push_back(NodeOutput(k));
    names.push_back(NodeName(k));
  }
  size_t bytes = 0;
  for (auto _ : state) {
    Snapshot s;
    s.run_id = "18a2b3c4d5e6f708";
    s.bundle_version = "1.0.0";
    s.flow_ref = "main@1";
    s.inputs.Set("query", Value::String("what happened"));
    Object outputs_so_far;
    for (int k = 0; k < kNodes; ++k) {
      outputs_so_far.Set(names[k], outputs[k]);
      s.node_outputs = outputs_so_far;  // a fresh copy, as the runner takes one
      s.visited.push_back(names[k]);
      s.frontier =
          k + 1 < kNodes ? std::vector<std::string>{NodeName(k + 1)} : std::vector<std::string>{};
      s.timestamp = LocalTime::Now();
      Result<size_t> written = checkpoint(s);
      if (!written) {
        state.SkipWithError(written.error().Message().c_str());
        return;
      }
      bytes += *written;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["per_snapshot"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kNodes),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BmSnapshotChainCached(benchmark::State& state) {
  SnapshotEncoder encoder;
  RunChain(state, [&](const Snapshot& s) -> Result<size_t> {
    Result<std::string> text = encoder.Encode(s);
    if (!text) return Fail(std::move(text.error()));
    return text->size();
  });
}
BENCHMARK(BmSnapshotChainCached)->Unit(benchmark::kMillisecond);

void BmSnapshotChainNaive(benchmark::State& state) {
  RunChain(state, [&](const Snapshot& s) -> Result<size_t> {
    Result<std::string> text = EncodeSnapshot(s);
    if (!text) return Fail(std::move(text.error()));
    return text->size();
  });
}
BENCHMARK(BmSnapshotChainNaive)->Unit(benchmark::kMillisecond);

std::string CheckpointPath() {
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp && *tmp ? tmp : "/tmp") + "/norvale-bench-checkpoint-" +
         std::to_string(::getpid()) + ".json";
}

// The checkpoint writer's steps without the flush to disk: encode (cached),
// write "<path>.tmp", rename. What checkpointing costs a run before fsync.
void BmSnapshotChainFileNoSync(benchmark::State& state) {
  const std::string path = CheckpointPath();
  SnapshotEncoder encoder;
  RunChain(state, [&](const Snapshot& s) -> Result<size_t> {
    Result<std::string> text = encoder.Encode(s);
    if (!text) return Fail(std::move(text.error()));
    if (Result<void> r = WriteFile(path + ".tmp", *text, 0644); !r)
      return Fail(std::move(r.error()));
    if (std::rename((path + ".tmp").c_str(), path.c_str()) != 0) return Fail("rename failed");
    return text->size();
  });
  ::unlink(path.c_str());
}
BENCHMARK(BmSnapshotChainFileNoSync)->Unit(benchmark::kMillisecond);

void BmSnapshotChainFile(benchmark::State& state) {
  const std::string path = CheckpointPath();
  const CheckpointWriter write(path);
  RunChain(state, [&](const Snapshot& s) -> Result<size_t> {
    if (Result<void> r = write(s); !r) return Fail(std::move(r.error()));
    return size_t{0};
  });
  ::unlink(path.c_str());
}
BENCHMARK(BmSnapshotChainFile)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
}  // namespace norvale::runstate
