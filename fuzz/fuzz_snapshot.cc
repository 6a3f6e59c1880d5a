// Fuzzes the snapshot reader (a checkpoint file given to --resume): any
// text decodes or fails cleanly, and a decoded snapshot written out and read
// again gives the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "runstate/snapshot.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvale;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Result<runstate::Snapshot> snapshot = runstate::DecodeSnapshot(text);
  if (!snapshot) return 0;
  Result<std::string> once = runstate::EncodeSnapshot(*snapshot);
  if (!once) return 0;  // a timestamp or number with no written form
  Result<runstate::Snapshot> again = runstate::DecodeSnapshot(*once);
  if (!again) std::abort();
  Result<std::string> twice = runstate::EncodeSnapshot(*again);
  if (!twice || *twice != *once) std::abort();
  return 0;
}
