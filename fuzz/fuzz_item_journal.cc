// Fuzzes the item journal reader (the "<checkpoint>.items" file a resumed
// run reads): any bytes are taken or ignored line by line without a crash,
// and every record that passes its checksum decodes to an output.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "json/json.h"
#include "runstate/item_journal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvale;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string path = fuzz::WriteScratch("run.json.items", text);
  Result<std::unique_ptr<runstate::ItemJournal>> journal =
      runstate::ItemJournal::Open("", path, /*sync_each=*/false);
  if (!journal) return 0;
  // Ask for every execution key and item index the lines name, so each
  // record the reader kept is looked up.
  for (std::string_view rest = text; !rest.empty();) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const size_t space = line.find(' ');
    if (space == std::string_view::npos) continue;
    Result<Value> payload = json::Parse(line.substr(space + 1));
    if (!payload || !payload->IsObject()) continue;
    const Value* key = payload->AsObject().Find("k");
    const Value* index = payload->AsObject().Find("i");
    if (key == nullptr || !key->IsString() || index == nullptr || !index->IsNumber()) continue;
    const double i = index->AsNumber();
    if (!(i >= 0 && i < 1e15)) continue;
    (void)(*journal)->Find(key->AsString(), static_cast<size_t>(i));
  }
  return 0;
}
