// Fingerprinting a prompt node whose folder holds a 50 MB asset beside its
// node.json and prompt files, against hashing the same 50 MB in memory: the
// asset is streamed through SHA-256, so the two should run at the same
// speed. Files go to $TMPDIR or /tmp.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/crypto.h"
#include "base/file.h"
#include "runstate/fingerprint.h"

namespace norvale::runstate {
namespace {

constexpr size_t kAssetBytes = 50'000'000;

std::string AssetBytes() {
  std::string data(kAssetBytes, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
  return data;
}

void BmFingerprintLargeAsset(benchmark::State& state) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string dir =
      std::string(tmp && *tmp ? tmp : "/tmp") + "/norvale-bench-node-" + std::to_string(::getpid());
  if (Result<void> r = MakeDirs(dir, 0755); !r) {
    state.SkipWithError(r.error().Message().c_str());
    return;
  }
  (void)WriteFile(dir + "/node.json", R"({"type":"prompt","config":{"model":"m"}})", 0644);
  (void)WriteFile(dir + "/system.prompt", "Be brief.\n", 0644);
  (void)WriteFile(dir + "/user.prompt", "Summarise {{ text }}\n", 0644);
  (void)WriteFile(dir + "/corpus.bin", AssetBytes(), 0644);
  bundle::Node node;
  node.type = "prompt";
  node.inputs["text"] = bundle::InputBinding{"$.inputs.text", "string", false};
  Object inputs;
  inputs.Set("text", Value::String("hello"));
  for (auto _ : state) {
    Result<std::string> fp = Fingerprint("summarize@1", dir, inputs, {}, node);
    if (!fp) {
      state.SkipWithError(fp.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(fp);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kAssetBytes));
  for (const char* f : {"node.json", "system.prompt", "user.prompt", "corpus.bin"}) {
    ::unlink((dir + "/" + f).c_str());
  }
  ::rmdir(dir.c_str());
}
BENCHMARK(BmFingerprintLargeAsset)->Unit(benchmark::kMillisecond);

void BmSha256InMemory(benchmark::State& state) {
  const std::string data = AssetBytes();
  for (auto _ : state) {
    std::string hex = Sha256Hex(data);
    benchmark::DoNotOptimize(hex);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kAssetBytes));
}
BENCHMARK(BmSha256InMemory)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace norvale::runstate
