// Fuzzes the bundle loader and validator: the input replaces one document
// of a small valid bundle (the first byte picks the manifest, the flow, the
// node or the tool signature), which is then loaded, validated and linted.
#include <sys/stat.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bundle/bundle.h"
#include "bundle/lint.h"
#include "fuzz_support.h"

namespace {

struct Doc {
  std::string_view path;
  std::string_view text;
};

// Paths are relative to the bundle root. The order matters: the first byte modulo 4 selects an
// index, so a byte of 6 replaces entry 2, the prompt node, while the router at index 4 always
// keeps its text.
constexpr std::array<Doc, 5> kBundle = {{
    {"manifest.json",
     R"({"name":"f","entry":"main@1","tools_required":["t@1"],"bundle_version":"1"})"},
    {"flows/main/1/flow.json",
     R"({"inputs":{"q":{"type":"string"}},"entry":"a","nodes":{"a":"p@1","b":"r@1"},)"
     R"("edges":[{"from":"a","to":"b"}],"outputs":{"x":{"from":"$.a.output"}}})"},
    {"nodes/p/1/node.json",
     R"({"type":"prompt","inputs":{"q":{"from":"$.inputs.q"}},)"
     R"("config":{"model":"anthropic/m","max_tokens":100,"tools":["t@1"]}})"},
    {"tools/t/1/signature.json",
     R"({"description":"d","input_schema":{"type":"object"},"timeout_seconds":5})"},
    {"nodes/r/1/node.json",
     R"({"type":"router","config":{"branches":[{"default":true,"goto":"a"}]}})"},
}};

// Creates each missing directory below root, which must itself exist and lie under ScratchDir().
// For "flows/main/1/flow.json" that is flows, flows/main and flows/main/1. The result of mkdir is
// ignored because the directories remain from earlier inputs.
void Write(const std::string& root, std::string_view rel, std::string_view text) {
  std::string path = root + "/" + std::string(rel);
  for (size_t slash = path.find('/', root.size() + 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    mkdir(path.substr(0, slash).c_str(), 0700);
  }
  // WriteScratch takes a name relative to the scratch directory, so that prefix and its slash are
  // cut off.
  norvale::fuzz::WriteScratch(path.substr(norvale::fuzz::ScratchDir().size() + 1), text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvale;
  if (size == 0) return 0;
  static const std::string kRoot = [] {
    std::string dir = fuzz::ScratchDir() + "/bundle";
    mkdir(dir.c_str(), 0700);
    return dir;
  }();
  const size_t pick = data[0] % 4;
  // All five documents are rewritten for every input; otherwise a replacement from an earlier
  // input would remain and the result would depend on run order.
  for (size_t i = 0; i < kBundle.size(); ++i) {
    std::string_view text = kBundle[i].text;
    // A one-byte input gives an empty document.
    if (i == pick) text = std::string_view(reinterpret_cast<const char*>(data + 1), size - 1);
    Write(kRoot, kBundle[i].path, text);
  }
  Result<bundle::Bundle> loaded = bundle::Load(kRoot);
  if (loaded) {
    (void)bundle::Validate(*loaded);
    (void)bundle::Lint(*loaded);
  }
  return 0;
}
