// Fuzzes the small record files a user hands to `run`: the first byte picks
// the kind (a --seed file, an --inputs-file, a --prior-outputs pool, a
// --tool value), the rest is its text.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "cli/run_flags.h"
#include "fuzz_support.h"
#include "json/json.h"
#include "net/http_client.h"
#include "runstate/prior_outputs.h"

namespace {

void Pool(std::string_view text) {
  using namespace norvale;
  std::string path = fuzz::WriteScratch("pool.json", text);
  std::unique_ptr<runstate::PriorOutputs> pool =
      runstate::LoadPriorOutputs(path, [](std::string_view) {});
  // Hand out every entry the file names, so each stored output is decoded.
  Result<Value> doc = json::Parse(text);
  if (!doc || !doc->IsObject()) return;
  for (const auto& [key, value] : doc->AsObject()) {
    if (!value.IsObject()) continue;
    for (const auto& [fingerprint, output] : value.AsObject()) {
      (void)output;
      (void)pool->Get(fingerprint);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvale;
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0:
      (void)json::ReadObjectField(text, "seed_outputs");
      break;
    case 1: {
      Object inputs;
      (void)cli::MergeInputsFile(inputs, fuzz::WriteScratch("inputs.json", text));
      break;
    }
    case 2:
      Pool(text);
      break;
    case 3: {
      static const auto kHttp = std::make_shared<const net::HttpClient>();
      (void)cli::ParseToolArg(std::string(text), kHttp);
      break;
    }
  }
  return 0;
}
