// Fuzzes path expressions and templates against a small context that has
// inputs, node outputs and an iteration variable: the first line of the
// input is a path, the rest a template.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "exec/path_expr.h"
#include "exec/state.h"
#include "json/json.h"

namespace {

norvale::Object ParseObjectOrDie(std::string_view text) {
  norvale::Result<norvale::Object> o = norvale::json::ParseObject(text);
  if (!o) std::abort();
  return *o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace norvale;
  static const Object kInputs =
      ParseObjectOrDie(R"({"q":"hi","n":3,"doc":{"title":"t","tags":["a","b"]},"e":null})");
  static const Object kVars = ParseObjectOrDie(
      R"({"name":"x","num":1.5,"list":[1,{"k":"v"}],"obj":{"a":{"b":true}},"nil":null})");

  exec::ExecutionContext ctx(kInputs);
  ctx.SetNodeOutput("search", Value::FromObject(kVars));
  ctx.SetIterVar("item", Value::FromObject(kVars));

  std::string_view text(reinterpret_cast<const char*>(data), size);
  size_t nl = text.find('\n');
  std::string_view path = text.substr(0, nl);
  std::string_view tmpl = nl == std::string_view::npos ? "" : text.substr(nl + 1);
  (void)exec::Resolve(ctx, path);
  (void)exec::Render(tmpl, kVars);
  (void)exec::Render(path, kVars);
  return 0;
}
