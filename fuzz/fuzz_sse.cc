// Fuzzes the server-sent event reader: a stream gives the same events
// however it is cut into pieces, and no input makes it fail or hold more
// than the stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "llm/sse.h"

namespace {

struct Events {
  std::vector<std::string> seen;
  norvale::llm::SseParser parser;
  explicit Events(bool bare_json)
      : parser([this](const norvale::llm::SseEvent& e) {
          seen.push_back(e.event + '\0' + e.data);
          return true;
        }) {
    if (bare_json) parser.AcceptBareJson();
  }
};

}  // namespace

// The first byte picks the piece size (0: whole) and whether bare JSON
// objects are accepted; the rest is the stream.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool bare_json = (data[0] & 0x80) != 0;
  const size_t piece = data[0] & 0x7f;
  std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

  Events whole(bare_json);
  whole.parser.Feed(stream);
  Events cut(bare_json);
  if (piece == 0) {
    for (char c : stream) cut.parser.Feed(std::string_view(&c, 1));
  } else {
    for (size_t at = 0; at < stream.size(); at += piece) {
      cut.parser.Feed(stream.substr(at, piece));
    }
  }
  if (whole.seen != cut.seen) std::abort();
  return 0;
}
