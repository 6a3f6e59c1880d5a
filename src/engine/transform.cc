/*
 * Builds the output object field by field in the order of the settings and gives up at the first
 * field that fails, naming it in the error. Paths are looked up in the execution context, while
 * templates see just the node's resolved inputs.
 */
#include "engine/transform.h"

#include <string>
#include <utility>
#include <vector>

#include "base/quote.h"
#include "exec/path_expr.h"

namespace norvale::engine {

Result<Value> ExecuteTransform(const exec::ExecutionContext& exec_ctx, const bundle::Node& node,
                               const Result<Object>& inputs) {
  // Passed on without a "transform node" prefix, before the settings are looked at.
  if (!inputs) return Fail(inputs.error());
  Result<const bundle::TransformSettings*> settings =
      bundle::SettingsAs<bundle::TransformSettings>(node.settings);
  if (!settings) return Fail(std::move(settings.error()));
  std::vector<Object::Entry> entries;
  entries.reserve((*settings)->output.size());
  for (const bundle::TransformField& field : (*settings)->output) {
    using Source = bundle::TransformField::Source;
    switch (field.source) {
      case Source::kValue:
        entries.emplace_back(field.name, field.value);
        break;
      case Source::kFrom: {
        // The value keeps its type here, so a path to a list yields a list.
        Result<Value> v = exec::Resolve(exec_ctx, field.text);
        if (!v) {
          return FailWrap("transform node: output " + Quote(field.name), std::move(v.error()));
        }
        entries.emplace_back(field.name, *std::move(v));
        break;
      }
      case Source::kTemplate: {
        // Rendering yields text, so this field is a string whatever the inputs were.
        Result<std::string> text = exec::Render(field.text, *inputs);
        if (!text) {
          return FailWrap("transform node: output " + Quote(field.name), std::move(text.error()));
        }
        entries.emplace_back(field.name, Value::String(*std::move(text)));
        break;
      }
    }
  }
  return Value::FromObject(Object::FromEntries(std::move(entries)));
}

}  // namespace norvale::engine
