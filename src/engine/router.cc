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

bool KnownOperator(std::string_view op) {
  return std::find(kOperators.begin(), kOperators.end(), op) != kOperators.end();
}

Error CannotDecode(std::string_view kind, std::string_view wanted) {
  return Error::New("cannot decode " + std::string(kind) + " as " + std::string(wanted));
}

Result<Condition> DecodeCondition(const json::Node& n) {
  if (n.kind != json::Node::Kind::kObject)
    return Fail(CannotDecode(json::KindName(n.kind), "object"));
  Condition c;
  if (Result<void> r = json::DecodeString(n, "field", c.field); !r) return Fail(r.error());
  if (Result<void> r = json::DecodeString(n, "op", c.op); !r) return Fail(r.error());
  json::DecodeRaw(n, "value", c.value);
  return c;
}

Result<Branch> DecodeBranch(const json::Node& n) {
  Branch b;
  // A null element decodes to an empty branch, which then fails the checks.
  if (n.kind == json::Node::Kind::kNull) return b;
  if (n.kind != json::Node::Kind::kObject)
    return Fail(CannotDecode(json::KindName(n.kind), "object"));
  if (const json::Node* when = n.Field("when"); when && when->kind != json::Node::Kind::kNull) {
    Result<Condition> c = DecodeCondition(*when);
    if (!c) return FailWrap("field \"when\"", std::move(c.error()));
    b.when = std::move(*c);
  }
  if (Result<void> r = json::DecodeBool(n, "default", b.Default); !r) return Fail(r.error());
  if (Result<void> r = json::DecodeString(n, "goto", b.Goto); !r) return Fail(r.error());
  return b;
}

Result<std::vector<Branch>> DecodeBranches(std::string_view raw) {
  Result<json::Node> tree = json::ParseTree(raw);
  if (!tree) return Fail(std::move(tree.error()));
  std::vector<Branch> branches;
  if (tree->kind == json::Node::Kind::kNull) return branches;
  if (tree->kind != json::Node::Kind::kArray) {
    return Fail(CannotDecode(json::KindName(tree->kind), "array"));
  }
  branches.reserve(tree->elements.size());
  for (const json::Node& element : tree->elements) {
    Result<Branch> b = DecodeBranch(element);
    if (!b) return Fail(std::move(b.error()));
    branches.push_back(std::move(*b));
  }
  return branches;
}

// ---- Operand decoding: the operand is JSON text, possibly absent (empty) ----

Result<Value> DecodeAny(std::string_view raw) { return json::Parse(raw); }

// A number; null counts as 0.
Result<double> DecodeNumber(std::string_view raw) {
  Result<Value> v = json::Parse(raw);
  if (!v) return Fail(std::move(v.error()));
  if (v->IsNull()) return 0.0;
  if (!v->IsNumber()) return Fail(CannotDecode(KindName(*v), "number"));
  return v->AsNumber();
}

// An array; null counts as an empty one.
Result<Value> DecodeArray(std::string_view raw) {
  Result<Value> v = json::Parse(raw);
  if (!v) return Fail(std::move(v.error()));
  if (v->IsNull()) return Value::FromArray(Array());
  if (!v->IsArray()) return Fail(CannotDecode(KindName(*v), "array"));
  return v;
}

Result<bool> EvalEquality(const Condition& c, const Value* field) {
  Result<Value> want = DecodeAny(c.value);
  if (!want) return FailWrap("evalCondition: invalid value for " + c.op, std::move(want.error()));
  const bool eq = c.op == "eq";
  if (want->IsNull()) {
    const bool absent_or_null = field == nullptr || field->IsNull();
    return eq ? absent_or_null : !absent_or_null;
  }
  if (field == nullptr) return Fail("evalCondition: field " + Quote(c.field) + " not found");
  const bool same = NumericAwareEq(*field, *want);
  return eq ? same : !same;
}

Result<bool> EvalOrdering(const Condition& c, const Value& field) {
  std::optional<double> have = ToFloat64(field);
  if (!have) return Fail("evalCondition: field " + Quote(c.field) + " is not numeric");
  Result<double> want = DecodeNumber(c.value);
  if (!want) {
    return FailWrap("evalCondition: invalid numeric value for " + c.op, std::move(want.error()));
  }
  if (c.op == "gt") return *have > *want;
  if (c.op == "gte") return *have >= *want;
  if (c.op == "lt") return *have < *want;
  return *have <= *want;
}

Result<bool> EvalContains(const Condition& c, const Value& field) {
  Result<Value> want = DecodeAny(c.value);
  if (!want) return FailWrap("evalCondition: invalid value for contains", std::move(want.error()));
  if (const Array* elements = field.IfArray()) {
    return std::any_of(elements->begin(), elements->end(),
                       [&](const Value& e) { return NumericAwareEq(e, *want); });
  }
  if (const std::string* text = field.IfString()) {
    const std::string* needle = want->IfString();
    if (needle == nullptr) {
      return Fail("contains: field " + Quote(c.field) + " is a string but value is not");
    }
    return text->find(*needle) != std::string::npos;
  }
  return Fail("contains: field " + Quote(c.field) + " is neither string nor array, got " +
              std::string(KindName(field)));
}

Result<bool> EvalIn(const Condition& c, const Value& field) {
  Result<Value> choices = DecodeArray(c.value);
  if (!choices) return FailWrap("in: value must be a JSON array", std::move(choices.error()));
  const Array& elements = choices->AsArray();
  return std::any_of(elements.begin(), elements.end(),
                     [&](const Value& e) { return NumericAwareEq(field, e); });
}

Result<bool> EvalLength(const Condition& c, const Value& field) {
  if (field.IsNull()) return Fail("length_*: field " + Quote(c.field) + " is nil");
  Result<double> want = DecodeNumber(c.value);
  if (!want) {
    return FailWrap("evalCondition: invalid numeric value for " + c.op, std::move(want.error()));
  }
  size_t length = 0;
  if (const Array* elements = field.IfArray()) {
    length = elements->size();
  } else if (const std::string* text = field.IfString()) {
    length = text->size();
  } else {
    return Fail("length_*: field " + Quote(c.field) + " is neither array nor string, got " +
                std::string(KindName(field)));
  }
  // Both sides are whole numbers, so comparing them as doubles is exact for
  // any length a value can have, and an operand beyond the integer range
  // compares as the huge number it is instead of overflowing a conversion.
  const double n = std::trunc(*want);
  const double have = static_cast<double>(length);
  std::string_view op = std::string_view(c.op).substr(std::string_view("length_").size());
  if (op == "eq") return have == n;
  if (op == "ne") return have != n;
  if (op == "gt") return have > n;
  if (op == "gte") return have >= n;
  if (op == "lt") return have < n;
  return have <= n;
}

Value RouterOutput(const std::string& target, const Object& inputs) {
  Object out;
  out.Set("_goto", Value::String(target));
  if (const Value* decision = inputs.Find("decision")) out.Set("decision", *decision);
  return Value::FromObject(std::move(out));
}

}  // namespace

std::string Condition::String() const {
  if (op == "exists") return field + " exists";
  return field + " " + op + " " + value;
}

Result<std::vector<Branch>> ParseBranches(const bundle::RawMap& config) {
  auto raw = config.find("branches");
  if (raw == config.end()) return Fail("router: config missing 'branches'");
  Result<std::vector<Branch>> branches = DecodeBranches(raw->second);
  if (!branches) return FailWrap("router: invalid 'branches'", std::move(branches.error()));
  for (size_t i = 0; i < branches->size(); ++i) {
    const Branch& b = (*branches)[i];
    const std::string at = "router: branch[" + std::to_string(i) + "]: ";
    if (b.Goto.empty()) return Fail(at + "goto must not be empty");
    if (b.Default && b.when) return Fail(at + "cannot have both default:true and a when condition");
    if (!b.Default && !b.when) return Fail(at + "non-default branch must have a when condition");
    if (b.when && !KnownOperator(b.when->op))
      return Fail(at + "unknown operator " + Quote(b.when->op));
  }
  return branches;
}

bool NumericAwareEq(const Value& a, const Value& b) {
  std::optional<double> x = ToFloat64(a);
  std::optional<double> y = ToFloat64(b);
  if (x && y) return *x == *y;
  return a == b;
}

std::optional<double> ToFloat64(const Value& v) {
  if (!v.IsNumber()) return std::nullopt;
  return v.AsNumber();
}

Result<bool> EvalCondition(const Condition* condition, const Object& inputs) {
  if (condition == nullptr) return Fail("evalCondition: nil condition");
  const Condition& c = *condition;
  if (c.field.empty()) return Fail("evalCondition: field name is empty");
  const Value* field = inputs.Find(c.field);
  const std::string& op = c.op;

  if (op == "eq" || op == "ne") return EvalEquality(c, field);
  if (op == "exists") {
    if (!c.value.empty() && c.value != "null") {
      return Fail("exists: unexpected value for field " + Quote(c.field));
    }
    return field != nullptr && !field->IsNull();
  }
  if (!KnownOperator(op)) return Fail("evalCondition: unknown operator " + Quote(op));
  if (field == nullptr) return Fail("evalCondition: field " + Quote(c.field) + " not found");
  if (op == "contains") return EvalContains(c, *field);
  if (op == "in") return EvalIn(c, *field);
  if (op.starts_with("length_")) return EvalLength(c, *field);
  return EvalOrdering(c, *field);
}

Result<Value> ExecuteRouter(const RunContext& ctx, const std::string& node_name,
                            const std::string& node_dir, const exec::ExecutionContext& exec_ctx,
                            const llm::LLMProvider* provider, const bundle::Node& node) {
  Result<std::vector<Branch>> branches = ParseBranches(node.config);
  if (!branches) return Fail(std::move(branches.error()));
  Result<Object> inputs = exec::ResolveNodeInputs(node, exec_ctx);
  if (!inputs) return Fail(std::move(inputs.error()));

  // The LLM classification runs before the branches and adds the input
  // "decision" for them to test.
  if (auto decide = node.config.find("decide_with"); decide != node.config.end()) {
    Result<LLMDecision> decided =
        ExecuteLlmDecision(ctx, node_name, decide->second, node_dir, *inputs, provider);
    if (!decided) return FailWrap("router: decide_with", std::move(decided.error()));
    inputs->Set("decision", Value::String(decided->decision));
    trace::Emit(ctx, {.event = trace::kRouterLLMDecision,
                      .node = node_name,
                      .model = decided->model,
                      .chosen_target = decided->decision});
  }

  for (const Branch& b : *branches) {
    if (b.Default) {
      trace::Emit(ctx, {.event = trace::kRouterBranch, .node = node_name, .chosen_target = b.Goto});
      return RouterOutput(b.Goto, *inputs);
    }
    Result<bool> hit = EvalCondition(&*b.when, *inputs);
    if (!hit) return Fail(std::move(hit.error()));
    if (*hit) {
      trace::Emit(ctx, {.event = trace::kRouterBranch,
                        .node = node_name,
                        .condition = b.when->String(),
                        .chosen_target = b.Goto});
      return RouterOutput(b.Goto, *inputs);
    }
  }
  return Fail("router: no branch matched and no default branch set");
}

}  // namespace norvale::engine
