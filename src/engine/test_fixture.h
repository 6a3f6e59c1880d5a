// Test support for the node tests of this folder: a bundle written from
// inline JSON into a temporary directory, loaded and run through RunFlow
// with stub tools, and the JSON trace lines of the run read back and held
// to the published trace-event schema.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "bundle/bundle.h"
#include "engine/flow.h"
#include "json/json.h"
#include "testing/json_schema.h"
#include "testing/temp_dir.h"
#include "tools/tools.h"
#include "trace/trace.h"

namespace norvale::engine {

class BundleTest : public ::testing::Test {
 protected:
  BundleTest() {
    ctx_ = RunContext().WithTracer(&tracer_);
    SetEntry("main@1");
    // echo@1 answers with its arguments.
    Tool("echo@1", [](const RunContext&, const Object& args) -> Result<Value> {
      return Value::FromObject(args);
    });
  }

  // Every event the test's runs traced must match the published schema.
  void TearDown() override {
    tracer_.Flush();
    for (const std::string& problem : testing::CheckTraceLines(sink_.Text())) {
      ADD_FAILURE() << "trace event off its schema: " << problem;
    }
  }

  void SetEntry(std::string_view ref) {
    dir_.Write("manifest.json", R"({"name":"demo","entry":")" + std::string(ref) + R"("})");
  }
  // Writes flows/<name>/<version>/flow.json for `ref`.
  void Flow(std::string_view ref, std::string_view json) {
    dir_.Write(RefPath("flows", ref, "flow.json"), json);
  }
  // Writes nodes/<name>/<version>/node.json for `ref`.
  void Node(std::string_view ref, std::string_view json) {
    dir_.Write(RefPath("nodes", ref, "node.json"), json);
  }
  // A tool_call node calling echo@1 with {"x": "{{ x }}"}, input x from
  // `from`; an optional input that does not resolve is null, rendered "".
  void EchoNode(std::string_view ref, std::string_view from, bool optional = false) {
    Node(ref, R"({"type":"tool_call","inputs":{"x":{"from":")" + std::string(from) +
                  R"(","optional":)" + (optional ? "true" : "false") +
                  R"(}},"config":{"tool":"echo@1","args":{"x":"{{ x }}"}}})");
  }
  void Tool(const std::string& ref, tools::ToolFunc::Func f) {
    ASSERT_TRUE(registry_.Register(ref, std::make_shared<tools::ToolFunc>(std::move(f)), {}));
  }

  // Loads the bundle and runs its entry flow under ctx_.
  Result<Object> Run(Object inputs = {}) {
    Result<bundle::Bundle> b = bundle::Load(dir_.Path());
    if (!b) return std::unexpected(std::move(b.error()));
    bundle_ = std::move(*b);
    return RunFlow(ctx_, bundle_, inputs, registry_, provider_, nullptr);
  }

  // Every JSON trace line, without the keys that vary between runs (ts,
  // duration_ms) and with a run_id, where there is one, shown as "R".
  std::vector<Object> Events() const {
    std::vector<Object> events;
    std::istringstream lines(sink_.Text());
    for (std::string line; std::getline(lines, line);) {
      Result<Object> e = json::ParseObject(line);
      EXPECT_TRUE(e) << line;
      if (!e) continue;
      e->Erase("ts");
      e->Erase("duration_ms");
      if (e->Erase("run_id")) e->Set("run_id", Value::String("R"));
      events.push_back(*std::move(e));
    }
    return events;
  }
  // "event:node" for every event, or just "event" for those without a node.
  std::vector<std::string> EventNames() const {
    std::vector<std::string> names;
    for (const Object& e : Events()) {
      std::string name = e.Get("event").AsString();
      if (const Value* node = e.Find("node")) name += ":" + node->AsString();
      names.push_back(std::move(name));
    }
    return names;
  }
  // The compact JSON of every event named `event`.
  std::vector<std::string> EventsNamed(std::string_view event) const {
    std::vector<std::string> out;
    for (const Object& e : Events()) {
      if (e.Get("event").AsString() == event) out.push_back(Json(Value::FromObject(e)));
    }
    return out;
  }

  static std::string Json(const Value& v) { return json::Encode(v).value_or("<unencodable>"); }
  static std::string Json(const Result<Object>& r) {
    return r ? Json(Value::FromObject(*r)) : "error: " + r.error().Message();
  }

  testing::TempDir dir_;
  tools::Registry registry_;
  llm::LLMProvider* provider_ = nullptr;  // serves prompt and router nodes
  trace::StringSink sink_;
  trace::Tracer tracer_{&sink_, nullptr};
  RunContext ctx_;
  bundle::Bundle bundle_;

 private:
  static std::string RefPath(std::string_view kind, std::string_view ref, std::string_view file) {
    bundle::Ref r = bundle::ParseRef(ref);
    EXPECT_TRUE(r.ok) << ref;
    return std::string(kind) + "/" + r.name + "/" + r.version + "/" + std::string(file);
  }
};

}  // namespace norvale::engine
