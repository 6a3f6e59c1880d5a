#include "engine/router.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

#include "base/quote.h"
#include "engine/router_llm.h"
#include "exec/node_inputs.h"
#include "json/json.h"
#include "trace/trace.h"

namespace norvale::engine {
namespace {

// The operator table; read only.
constexpr std::array<std::string_view, 15> kOperators = {
    "eq",     "ne",        "gt",        "gte",       "lt",         "lte",       "contains",  "in",
    "exists", "length_eq", "length_ne", "length_gt", "length_gte", "length_lt", "length_lte"};

bool knownOperator(std::string_view op) {
  return std::find(kOperators.begin(), kOperators.end(), op) != kOperators.end();
}

Error cannotDecode(std::string_view kind, std::string_view wanted) {
  return Error::New("cannot decode " + std::string(kind) + " as " + std::string(wanted));
}

Result<Condition> decodeCondition(const json::Node& n) {
  if (n.kind != json::Node::Kind::kObject)
    return Fail(cannotDecode(json::KindName(n.kind), "object"));
  Condition c;
  if (Result<void> r = json::DecodeString(n, "field", c.Field); !r) return Fail(r.error());
  if (Result<void> r = json::DecodeString(n, "op", c.Op); !r) return Fail(r.error());
  json::DecodeRaw(n, "value", c.Value);
  return c;
}

Result<Branch> decodeBranch(const json::Node& n) {
  Branch b;
  // A null element decodes to an empty branch, which then fails the checks.
  if (n.kind == json::Node::Kind::kNull) return b;
  if (n.kind != json::Node::Kind::kObject)
    return Fail(cannotDecode(json::KindName(n.kind), "object"));
  if (const json::Node* when = n.Field("when"); when && when->kind != json::Node::Kind::kNull) {
    Result<Condition> c = decodeCondition(*when);
    if (!c) return FailWrap("field \"when\"", std::move(c.error()));
    b.When = std::move(*c);
  }
  if (Result<void> r = json::DecodeBool(n, "default", b.Default); !r) return Fail(r.error());
  if (Result<void> r = json::DecodeString(n, "goto", b.Goto); !r) return Fail(r.error());
  return b;
}

Result<std::vector<Branch>> decodeBranches(std::string_view raw) {
  Result<json::Node> tree = json::ParseTree(raw);
  if (!tree) return Fail(std::move(tree.error()));
  std::vector<Branch> branches;
  if (tree->kind == json::Node::Kind::kNull) return branches;
  if (tree->kind != json::Node::Kind::kArray) {
    return Fail(cannotDecode(json::KindName(tree->kind), "array"));
  }
  branches.reserve(tree->elements.size());
  for (const json::Node& element : tree->elements) {
    Result<Branch> b = decodeBranch(element);
    if (!b) return Fail(std::move(b.error()));
    branches.push_back(std::move(*b));
  }
  return branches;
}

// ---- Operand decoding: the operand is JSON text, possibly absent (empty) ----

Result<Value> decodeAny(std::string_view raw) { return json::Parse(raw); }

// A number; null counts as 0.
Result<double> decodeNumber(std::string_view raw) {
  Result<Value> v = json::Parse(raw);
  if (!v) return Fail(std::move(v.error()));
  if (v->is_null()) return 0.0;
  if (!v->is_number()) return Fail(cannotDecode(KindName(*v), "number"));
  return v->AsNumber();
}

// An array; null counts as an empty one.
Result<Value> decodeArray(std::string_view raw) {
  Result<Value> v = json::Parse(raw);
  if (!v) return Fail(std::move(v.error()));
  if (v->is_null()) return Value::FromArray(Array());
  if (!v->is_array()) return Fail(cannotDecode(KindName(*v), "array"));
  return v;
}

Result<bool> evalEquality(const Condition& c, const Value* field) {
  Result<Value> want = decodeAny(c.Value);
  if (!want) return FailWrap("evalCondition: invalid value for " + c.Op, std::move(want.error()));
  const bool eq = c.Op == "eq";
  if (want->is_null()) {
    const bool absent_or_null = field == nullptr || field->is_null();
    return eq ? absent_or_null : !absent_or_null;
  }
  if (field == nullptr) return Fail("evalCondition: field " + Quote(c.Field) + " not found");
  const bool same = numericAwareEq(*field, *want);
  return eq ? same : !same;
}

Result<bool> evalOrdering(const Condition& c, const Value& field) {
  std::optional<double> have = toFloat64(field);
  if (!have) return Fail("evalCondition: field " + Quote(c.Field) + " is not numeric");
  Result<double> want = decodeNumber(c.Value);
  if (!want) {
    return FailWrap("evalCondition: invalid numeric value for " + c.Op, std::move(want.error()));
  }
  if (c.Op == "gt") return *have > *want;
  if (c.Op == "gte") return *have >= *want;
  if (c.Op == "lt") return *have < *want;
  return *have <= *want;
}

Result<bool> evalContains(const Condition& c, const Value& field) {
  Result<Value> want = decodeAny(c.Value);
  if (!want) return FailWrap("evalCondition: invalid value for contains", std::move(want.error()));
  if (const Array* elements = field.IfArray()) {
    return std::any_of(elements->begin(), elements->end(),
                       [&](const Value& e) { return numericAwareEq(e, *want); });
  }
  if (const std::string* text = field.IfString()) {
    const std::string* needle = want->IfString();
    if (needle == nullptr) {
      return Fail("contains: field " + Quote(c.Field) + " is a string but value is not");
    }
    return text->find(*needle) != std::string::npos;
  }
  return Fail("contains: field " + Quote(c.Field) + " is neither string nor array, got " +
              std::string(KindName(field)));
}

Result<bool> evalIn(const Condition& c, const Value& field) {
  Result<Value> choices = decodeArray(c.Value);
  if (!choices) return FailWrap("in: value must be a JSON array", std::move(choices.error()));
  const Array& elements = choices->AsArray();
  return std::any_of(elements.begin(), elements.end(),
                     [&](const Value& e) { return numericAwareEq(field, e); });
}

Result<bool> evalLength(const Condition& c, const Value& field) {
  if (field.is_null()) return Fail("length_*: field " + Quote(c.Field) + " is nil");
  Result<double> want = decodeNumber(c.Value);
  if (!want) {
    return FailWrap("evalCondition: invalid numeric value for " + c.Op, std::move(want.error()));
  }
  size_t length = 0;
  if (const Array* elements = field.IfArray()) {
    length = elements->size();
  } else if (const std::string* text = field.IfString()) {
    length = text->size();
  } else {
    return Fail("length_*: field " + Quote(c.Field) + " is neither array nor string, got " +
                std::string(KindName(field)));
  }
  // Both sides are whole numbers, so comparing them as doubles is exact for
  // any length a value can have, and an operand beyond the integer range
  // compares as the huge number it is instead of overflowing a conversion.
  const double n = std::trunc(*want);
  const double have = static_cast<double>(length);
  std::string_view op = std::string_view(c.Op).substr(std::string_view("length_").size());
  if (op == "eq") return have == n;
  if (op == "ne") return have != n;
  if (op == "gt") return have > n;
  if (op == "gte") return have >= n;
  if (op == "lt") return have < n;
  return have <= n;
}

Value routerOutput(const std::string& target, const Object& inputs) {
  Object out;
  out.Set("_goto", Value::String(target));
  if (const Value* decision = inputs.Find("decision")) out.Set("decision", *decision);
  return Value::FromObject(std::move(out));
}

}  // namespace

std::string Condition::String() const {
  if (Op == "exists") return Field + " exists";
  return Field + " " + Op + " " + Value;
}

Result<std::vector<Branch>> parseBranches(const bundle::RawMap& config) {
  auto raw = config.find("branches");
  if (raw == config.end()) return Fail("router: config missing 'branches'");
  Result<std::vector<Branch>> branches = decodeBranches(raw->second);
  if (!branches) return FailWrap("router: invalid 'branches'", std::move(branches.error()));
  for (size_t i = 0; i < branches->size(); ++i) {
    const Branch& b = (*branches)[i];
    const std::string at = "router: branch[" + std::to_string(i) + "]: ";
    if (b.Goto.empty()) return Fail(at + "goto must not be empty");
    if (b.Default && b.When) return Fail(at + "cannot have both default:true and a when condition");
    if (!b.Default && !b.When) return Fail(at + "non-default branch must have a when condition");
    if (b.When && !knownOperator(b.When->Op))
      return Fail(at + "unknown operator " + Quote(b.When->Op));
  }
  return branches;
}

bool numericAwareEq(const Value& a, const Value& b) {
  std::optional<double> x = toFloat64(a);
  std::optional<double> y = toFloat64(b);
  if (x && y) return *x == *y;
  return a == b;
}

std::optional<double> toFloat64(const Value& v) {
  if (!v.is_number()) return std::nullopt;
  return v.AsNumber();
}

Result<bool> evalCondition(const Condition* condition, const Object& inputs) {
  if (condition == nullptr) return Fail("evalCondition: nil condition");
  const Condition& c = *condition;
  if (c.Field.empty()) return Fail("evalCondition: field name is empty");
  const Value* field = inputs.Find(c.Field);
  const std::string& op = c.Op;

  if (op == "eq" || op == "ne") return evalEquality(c, field);
  if (op == "exists") {
    if (!c.Value.empty() && c.Value != "null") {
      return Fail("exists: unexpected value for field " + Quote(c.Field));
    }
    return field != nullptr && !field->is_null();
  }
  if (!knownOperator(op)) return Fail("evalCondition: unknown operator " + Quote(op));
  if (field == nullptr) return Fail("evalCondition: field " + Quote(c.Field) + " not found");
  if (op == "contains") return evalContains(c, *field);
  if (op == "in") return evalIn(c, *field);
  if (op.starts_with("length_")) return evalLength(c, *field);
  return evalOrdering(c, *field);
}

Result<Value> ExecuteRouter(const RunContext& ctx, const std::string& node_name,
                            const std::string& node_dir, const exec::ExecutionContext& exec_ctx,
                            const llm::LLMProvider* provider, const bundle::Node& node) {
  Result<std::vector<Branch>> branches = parseBranches(node.Config);
  if (!branches) return Fail(std::move(branches.error()));
  Result<Object> inputs = exec::resolveNodeInputs(node, exec_ctx);
  if (!inputs) return Fail(std::move(inputs.error()));

  // The LLM classification runs before the branches and adds the input
  // "decision" for them to test.
  if (auto decide = node.Config.find("decide_with"); decide != node.Config.end()) {
    Result<LLMDecision> decided =
        executeLLMDecision(ctx, node_name, decide->second, node_dir, *inputs, provider);
    if (!decided) return FailWrap("router: decide_with", std::move(decided.error()));
    inputs->Set("decision", Value::String(decided->decision));
    trace::Emit(ctx, {.Event = trace::kRouterLLMDecision,
                      .Node = node_name,
                      .Model = decided->model,
                      .ChosenTarget = decided->decision});
  }

  for (const Branch& b : *branches) {
    if (b.Default) {
      trace::Emit(ctx, {.Event = trace::kRouterBranch, .Node = node_name, .ChosenTarget = b.Goto});
      return routerOutput(b.Goto, *inputs);
    }
    Result<bool> hit = evalCondition(&*b.When, *inputs);
    if (!hit) return Fail(std::move(hit.error()));
    if (*hit) {
      trace::Emit(ctx, {.Event = trace::kRouterBranch,
                        .Node = node_name,
                        .Condition = b.When->String(),
                        .ChosenTarget = b.Goto});
      return routerOutput(b.Goto, *inputs);
    }
  }
  return Fail("router: no branch matched and no default branch set");
}

}  // namespace norvale::engine
