/*
 * Chooses the next target of a router node by testing its branches in order against the node's
 * inputs. ExecuteRouter may first add a model's decision to the inputs, then passes branch
 * conditions to EvalCondition, which looks up the field and hands it, with the operand kept as
 * JSON text, to the evaluator for that operator. The first branch that holds, or the default,
 * becomes an object with its target under "_goto". The code keeps no state between calls.
 */
#include "engine/router.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "base/quote.h"
#include "engine/router_llm.h"
#include "exec/path_expr.h"
#include "json/json.h"
#include "trace/trace.h"

namespace norvale::engine {
namespace {

bool KnownOperator(std::string_view op) {
  return std::find(bundle::kRouterOperators.begin(), bundle::kRouterOperators.end(), op) !=
         bundle::kRouterOperators.end();
}

Error CannotDecode(std::string_view kind, std::string_view wanted) {
  return Error::New("cannot decode " + std::string(kind) + " as " + std::string(wanted));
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

// The field comes as a pointer because a missing one has a meaning here: against a null operand it
// counts as null, so eq gives true and ne gives false. Against any other operand a missing field
// is an error for both operators.
Result<bool> EvalEquality(const bundle::RouterCondition& c, const Value* field) {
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

Result<bool> EvalOrdering(const bundle::RouterCondition& c, const Value& field) {
  std::optional<double> have = ToFloat64(field);
  if (!have) return Fail("evalCondition: field " + Quote(c.field) + " is not numeric");
  Result<double> want = DecodeNumber(c.value);
  if (!want) {
    return FailWrap("evalCondition: invalid numeric value for " + c.op, std::move(want.error()));
  }
  if (c.op == "gt") return *have > *want;
  if (c.op == "gte") return *have >= *want;
  if (c.op == "lt") return *have < *want;
  // Whatever is not gt, gte or lt ends up as <=, so a new entry in bundle::kRouterOperators needs
  // its own dispatch in EvalCondition before it gets here.
  return *have <= *want;
}

// An array field is searched for an equal element, a string field for a substring. The operand is
// parsed first, so malformed JSON is reported whatever the field's kind.
Result<bool> EvalContains(const bundle::RouterCondition& c, const Value& field) {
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

// The mirror of contains: the operand holds the list and the field is the element sought. A null
// operand is an empty list and so matches nothing.
Result<bool> EvalIn(const bundle::RouterCondition& c, const Value& field) {
  Result<Value> choices = DecodeArray(c.value);
  if (!choices) return FailWrap("in: value must be a JSON array", std::move(choices.error()));
  const Array& elements = choices->AsArray();
  return std::any_of(elements.begin(), elements.end(),
                     [&](const Value& e) { return NumericAwareEq(field, e); });
}

Result<bool> EvalLength(const bundle::RouterCondition& c, const Value& field) {
  if (field.IsNull()) return Fail("length_*: field " + Quote(c.field) + " is nil");
  Result<double> want = DecodeNumber(c.value);
  if (!want) {
    return FailWrap("evalCondition: invalid numeric value for " + c.op, std::move(want.error()));
  }
  size_t length = 0;
  if (const Array* elements = field.IfArray()) {
    length = elements->size();
  } else if (const std::string* text = field.IfString()) {
    // Strings count bytes, not characters, so a UTF-8 "é" has length 2.
    length = text->size();
  } else {
    return Fail("length_*: field " + Quote(c.field) + " is neither array nor string, got " +
                std::string(KindName(field)));
  }
  // Both sides are whole numbers, so comparing them as doubles is exact for
  // any length a value can have, and an operand beyond the integer range
  // compares as the huge number it is instead of overflowing a conversion.
  const double n = std::trunc(*want);
  // The operand has just lost its fraction, toward zero: 2.7 becomes 2, so length_eq 2.7 holds for
  // two elements and length_lt 2.7 does not.
  const double have = static_cast<double>(length);
  // Leaves the bare comparison, length_gte becoming gte. EvalCondition sends only operators with
  // this prefix here, which keeps substr within the string.
  std::string_view op = std::string_view(c.op).substr(std::string_view("length_").size());
  if (op == "eq") return have == n;
  if (op == "ne") return have != n;
  if (op == "gt") return have > n;
  if (op == "gte") return have >= n;
  if (op == "lt") return have < n;
  return have <= n;
}

// The decision is passed on whenever the inputs hold one, also when it came with the resolved
// inputs and not from the model.
Value RouterOutput(const std::string& target, const Object& inputs) {
  Object out;
  out.Set("_goto", Value::String(target));
  if (const Value* decision = inputs.Find("decision")) out.Set("decision", *decision);
  return Value::FromObject(std::move(out));
}

}  // namespace

// The operand is shown as its JSON text, so a string keeps its quotes, as in status eq "ok".
std::string ConditionText(const bundle::RouterCondition& c) {
  if (c.op == "exists") return c.field + " exists";
  return c.field + " " + c.op + " " + c.value;
}

// Two numbers compare as doubles, which makes 1 equal to 1.0. Any other pair goes to Value's own
// ==, including arrays and objects, so numbers nested in them do not pass through ToFloat64.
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

Result<bool> EvalCondition(const bundle::RouterCondition* condition, const Object& inputs) {
  if (condition == nullptr) return Fail("evalCondition: nil condition");
  const bundle::RouterCondition& c = *condition;
  if (c.field.empty()) return Fail("evalCondition: field name is empty");
  const Value* field = exec::Lookup(inputs, c.field);
  const std::string& op = c.op;

  // eq, ne and exists come before the missing-field check because absence can be an answer for
  // them: exists gives false, and eq with null gives true. Moved below it, they would fail
  // instead.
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
                            const llm::LLMProvider* provider, const bundle::Node& node,
                            const Result<Object>& resolved) {
  Result<const bundle::RouterSettings*> settings =
      bundle::SettingsAs<bundle::RouterSettings>(node.settings);
  if (!settings) return Fail(std::move(settings.error()));
  if (!resolved) return Fail(resolved.error());
  Object inputs = *resolved;

  // The LLM classification runs before the branches and adds the input
  // "decision" for them to test.
  if (const std::optional<bundle::DecideWithSettings>& decide = (*settings)->decide_with) {
    Result<LLMDecision> decided = ExecuteLlmDecision(ctx, node_name, *decide, inputs, provider);
    if (!decided) return FailWrap("router: decide_with", std::move(decided.error()));
    inputs.Set("decision", Value::String(decided->decision));
    trace::Emit(ctx, {.event = trace::kRouterLLMDecision,
                      .node = node_name,
                      .model = decided->model,
                      .chosen_target = decided->decision});
  }

  for (const bundle::RouterBranch& b : (*settings)->branches) {
    // The default ends the search where it stands, so branches listed after it are not tested.
    if (b.is_default) {
      trace::Emit(
          ctx, {.event = trace::kRouterBranch, .node = node_name, .chosen_target = b.goto_target});
      return RouterOutput(b.goto_target, inputs);
    }
    Result<bool> hit = EvalCondition(&*b.when, inputs);
    // An error is not a mere mismatch: a gt on a missing field ends the node here, even if a
    // default branch follows.
    if (!hit) return Fail(std::move(hit.error()));
    if (*hit) {
      trace::Emit(ctx, {.event = trace::kRouterBranch,
                        .node = node_name,
                        .condition = ConditionText(*b.when),
                        .chosen_target = b.goto_target});
      return RouterOutput(b.goto_target, inputs);
    }
  }
  return Fail("router: no branch matched and no default branch set");
}

}  // namespace norvale::engine
