/*
 * Keeps a run's token and cost accounts and refuses model calls that could break its budget.
 * UsageMeter::Complete estimates the prompt, lets Begin check and reserve the call's most, asks
 * the inner provider, and has Finish swap the reservation for the real usage. Reservations, totals
 * and the first refusal share one mutex, and a parent meter goes through the same Begin and Finish
 * after the child's lock is released. The free functions turn the resulting report into JSON, a
 * snapshot state that can be read back, or a line of text.
 */
#include "llm/usage.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "base/quote.h"

namespace norvale::llm {
namespace {

constexpr int64_t kBytesPerToken = 4;
// How often a refused call that waits for the calls in flight looks at its
// context.
constexpr std::chrono::milliseconds kSettleWait{20};

// Recurses into sub_blocks, so text nested at any depth counts towards the estimate.
int64_t TextBytes(const ContentBlock& b) {
  int64_t n = static_cast<int64_t>(b.text.size() + b.tool_input.size() + b.tool_name.size());
  for (const ContentBlock& sub : b.sub_blocks) n += TextBytes(sub);
  return n;
}

// An unpriced call still adds its tokens, but raises unpriced_calls in place of the cost. One such
// call is enough to make Priced() false for these figures.
void Add(UsageFigures& figures, const TokenUsage& usage, const std::optional<ModelPrice>& price) {
  ++figures.model_calls;
  figures.tokens += usage;
  if (price) {
    figures.cost_usd += CostUsd(*price, usage);
  } else {
    ++figures.unpriced_calls;
  }
}

Object FiguresObject(const UsageFigures& f) {
  Object o;
  o.Set("model_calls", Value::Int(f.model_calls));
  o.Set("input_tokens", Value::Int(f.tokens.input_tokens));
  o.Set("output_tokens", Value::Int(f.tokens.output_tokens));
  o.Set("cache_read_tokens", Value::Int(f.tokens.cache_read_tokens));
  o.Set("cache_write_tokens", Value::Int(f.tokens.cache_write_tokens));
  o.Set("reasoning_tokens", Value::Int(f.tokens.reasoning_tokens));
  // Left out when a call had no price, because cost_usd then covers just part of the calls and
  // would read as the full cost.
  if (f.Priced()) o.Set("cost_usd", Value::Number(f.cost_usd));
  return o;
}

// Unlike the form for reports, this one keeps the partial cost and the number of unpriced calls,
// so that adding a resumed run's figures loses neither.
Object FiguresState(const UsageFigures& f) {
  Object o = FiguresObject(f);
  o.Set("cost_usd", Value::Number(f.cost_usd));
  o.Set("unpriced_calls", Value::Int(f.unpriced_calls));
  return o;
}

// Each entry of `figures` in the form `as` gives it.
Value FiguresMap(const std::map<std::string, UsageFigures>& figures,
                 Object (*as)(const UsageFigures&) = FiguresObject) {
  Object o;
  for (const auto& [name, f] : figures) o.Set(name, Value::FromObject(as(f)));
  return Value::FromObject(std::move(o));
}

UsageFigures FiguresFromState(const Value& v) {
  UsageFigures f;
  const Object* o = v.IfObject();
  if (o == nullptr) return f;
  auto number = [&](std::string_view key) {
    const Value* n = o->Find(key);
    const double d = n != nullptr && n->IsNumber() ? n->AsNumber() : 0;
    // A missing key, a value of another type, a negative number, NaN and infinity all become 0, so
    // damaged state cannot lower the totals.
    return std::isfinite(d) && d > 0 ? d : 0;
  };
  auto count = [&](std::string_view key) {
    // Converting a double beyond the int64_t range is undefined behaviour; 9e18 lies just under
    // the maximum of about 9.22e18.
    return static_cast<int64_t>(std::min(number(key), 9e18));
  };
  f.model_calls = count("model_calls");
  f.tokens = {.input_tokens = count("input_tokens"),
              .output_tokens = count("output_tokens"),
              .cache_read_tokens = count("cache_read_tokens"),
              .cache_write_tokens = count("cache_write_tokens"),
              .reasoning_tokens = count("reasoning_tokens")};
  f.cost_usd = number("cost_usd");
  f.unpriced_calls = count("unpriced_calls");
  return f;
}

void FiguresMapFromState(const Value& v, std::map<std::string, UsageFigures>& out) {
  const Object* o = v.IfObject();
  if (o == nullptr) return;
  for (const auto& [name, figures] : *o) out[name] = FiguresFromState(figures);
}

std::string Plural(int64_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

}  // namespace

TokenUsage UsageOf(const CompletionResponse& resp) {
  TokenUsage u{.input_tokens = resp.input_tokens,
               .output_tokens = resp.output_tokens,
               .cache_read_tokens = resp.cache_read_tokens,
               .cache_write_tokens = resp.cache_write_tokens,
               .reasoning_tokens = resp.reasoning_tokens};
  // With 10 fresh, 300 read and 200 written tokens reported apart, input_tokens becomes 510. When
  // the response already includes the cached ones, adding them would count them twice.
  if (!resp.input_tokens_include_cache)
    u.input_tokens += u.cache_read_tokens + u.cache_write_tokens;
  return u;
}

int64_t EstimateInputTokens(const CompletionRequest& req) {
  int64_t bytes = static_cast<int64_t>(req.system.size());
  for (const Message& m : req.messages) {
    bytes += static_cast<int64_t>(m.content.size());
    for (const ContentBlock& b : m.blocks) bytes += TextBytes(b);
  }
  for (const ToolDefinition& t : req.tools) {
    bytes += static_cast<int64_t>(t.name.size() + t.description.size());
  }
  // Adding 3 before the division rounds up: 44 bytes give 11 tokens, 45 give 12, and an empty
  // request gives 0.
  return (bytes + kBytesPerToken - 1) / kBytesPerToken;
}

std::vector<std::string> UsageReport::UnpricedModels() const {
  std::vector<std::string> names;
  for (const auto& [model, figures] : by_model) {
    if (!figures.Priced()) names.push_back(model);
  }
  return names;
}

Object UsageObject(const UsageReport& report) {
  Object o = FiguresObject(report.total);
  if (!report.total.Priced()) {
    Array names;
    for (std::string& name : report.UnpricedModels())
      names.push_back(Value::String(std::move(name)));
    o.Set("unpriced", Value::FromArray(std::move(names)));
  }
  o.Set("by_model", FiguresMap(report.by_model));
  o.Set("by_node", FiguresMap(report.by_node));
  return o;
}

UsageReport& UsageReport::operator+=(const UsageReport& other) {
  total += other.total;
  // operator[] starts an unknown key at zero figures, so a model found just in `other` is carried
  // over whole.
  for (const auto& [model, f] : other.by_model) by_model[model] += f;
  for (const auto& [node, f] : other.by_node) by_node[node] += f;
  return *this;
}

Object UsageState(const UsageReport& report) {
  Object o;
  o.Set("total", Value::FromObject(FiguresState(report.total)));
  o.Set("by_model", FiguresMap(report.by_model, FiguresState));
  o.Set("by_node", FiguresMap(report.by_node, FiguresState));
  return o;
}

UsageReport UsageFromState(const Object& state) {
  UsageReport report;
  report.total = FiguresFromState(state.Get("total"));
  FiguresMapFromState(state.Get("by_model"), report.by_model);
  FiguresMapFromState(state.Get("by_node"), report.by_node);
  return report;
}

std::string FormatUsd(double usd) {
  // Six decimals are the finest shown, and trailing zeros are then cut down to four: 1.5 goes from
  // "1.500000" to "1.5000", while 0.000015 keeps all six. A positive amount under half a millionth
  // prints as "$0.0000".
  std::string text = fmt::format("{:.6f}", usd);
  const size_t dot = text.find('.');
  while (text.size() - dot - 1 > 4 && text.back() == '0') text.pop_back();
  return "$" + text;
}

std::string UsageLine(const UsageReport& report, std::string_view label) {
  const UsageFigures& t = report.total;
  std::string line = std::string(label) + ": " +
                     Plural(t.model_calls, "model call", "model calls") + ", " +
                     Plural(t.tokens.input_tokens, "input token", "input tokens") + ", " +
                     Plural(t.tokens.output_tokens, "output token", "output tokens") + ", ";
  if (t.Priced()) {
    line += FormatUsd(t.cost_usd);
  } else {
    line += "cost unknown (unpriced: ";
    std::vector<std::string> unpriced = report.UnpricedModels();
    for (size_t i = 0; i < unpriced.size(); ++i) {
      if (i > 0) line += ", ";
      line += unpriced[i];
    }
    line += ")";
  }
  return line + "\n";
}

UsageMeter::UsageMeter(const LLMProvider& inner, std::string default_provider, PriceTable prices,
                       Budget budget)
    : inner_(inner),
      default_provider_(std::move(default_provider)),
      prices_(std::move(prices)),
      budget_(budget) {}

// Limits are tested in the order calls, tokens, cost, and the first one passed gives the error.
// Comparisons use ">", so a call that lands exactly on a limit is allowed. Changes nothing itself;
// Begin stores the error and makes the reservation under the same lock.
Result<void> UsageMeter::CheckBudget(const Ticket& next,
                                     const std::optional<ModelPrice>& price) const {
  const UsageFigures& spent = report_.total;
  const std::string in_flight =
      in_flight_ == 0 ? std::string("none in flight") : std::to_string(in_flight_) + " in flight";
  if (budget_.max_model_calls && spent.model_calls + in_flight_ + 1 > *budget_.max_model_calls) {
    return Fail(fmt::format("budget: the next model call would pass --max-model-calls {} ({} "
                            "made, {})",
                            *budget_.max_model_calls, Plural(spent.model_calls, "call", "calls"),
                            in_flight),
                &kBudgetExceeded);
  }
  // Cache counts are not added, since UsageOf already places them inside input_tokens.
  const int64_t spent_tokens = spent.tokens.input_tokens + spent.tokens.output_tokens;
  // With a limit of 250, 200 tokens spent, none reserved and a call of up to 100, the sum is 300
  // and the call is refused.
  if (budget_.max_total_tokens &&
      spent_tokens + reserved_tokens_ + next.reserved_tokens > *budget_.max_total_tokens) {
    return Fail(fmt::format("budget: the next model call could pass --max-total-tokens {} (spent "
                            "{} in {}, {} reserved by calls in flight, up to {} for this call)",
                            *budget_.max_total_tokens, Plural(spent_tokens, "token", "tokens"),
                            Plural(spent.model_calls, "call", "calls"), reserved_tokens_,
                            next.reserved_tokens),
                &kBudgetExceeded);
  }
  if (budget_.max_cost_usd) {
    // Without a price the reservation would be 0 and the call would slip past the cost limit
    // unnoticed.
    if (!price) {
      return Fail("budget: --max-cost cannot be kept: model " + Quote(next.model) +
                      " has no price (give it one with --prices)",
                  &kBudgetExceeded);
    }
    if (spent.cost_usd + reserved_cost_usd_ + next.reserved_cost_usd > *budget_.max_cost_usd) {
      return Fail(fmt::format("budget: the next model call could pass --max-cost {} (spent {} in "
                              "{}, {} reserved by calls in flight, up to {} for this call)",
                              *budget_.max_cost_usd, FormatUsd(spent.cost_usd),
                              Plural(spent.model_calls, "call", "calls"),
                              FormatUsd(reserved_cost_usd_), FormatUsd(next.reserved_cost_usd)),
                  &kBudgetExceeded);
    }
  }
  return {};
}

Result<UsageMeter::Ticket> UsageMeter::Begin(const RunContext& ctx, std::string_view node,
                                             std::string_view model, int64_t input_tokens,
                                             int64_t max_tokens) const {
  ParsedModel parsed = ParseModel(model, default_provider_);
  Ticket t{.node = std::string(node),
           .model = parsed.provider + "/" + parsed.model,
           .bare_model = parsed.model};
  std::optional<ModelPrice> price = prices_.Find(t.bare_model);
  t.reserved_tokens = input_tokens + max_tokens;
  if (price) t.reserved_cost_usd = EstimateCostUsd(*price, input_tokens, max_tokens);
  // Held from the check to the reservation; otherwise two threads could both pass on the same
  // remaining budget.
  MutexLock lock(mu_);
  if (!stopped_) {
    // Just the first refusal is stored, so later callers get its message with the figures of that
    // moment.
    if (Result<void> ok = CheckBudget(t, price); !ok) stopped_ = std::move(ok.error());
  }
  if (stopped_) {
    // The wait must let go of mu_ so that Finish can settle the other calls. It wakes at least
    // every kSettleWait because a cancelled context does not signal settled_.
    while (in_flight_ > 0 && !ctx.Done()) {
      settled_.WaitFor(mu_, kSettleWait, [this]() REQUIRES(mu_) { return in_flight_ == 0; });
    }
    return Fail(*stopped_);
  }
  ++in_flight_;
  reserved_tokens_ += t.reserved_tokens;
  reserved_cost_usd_ += t.reserved_cost_usd;
  if (parent_ == nullptr) return t;
  lock.Unlock();
  // Outside this meter's lock: the parent may wait for calls of other runs.
  Result<Ticket> up = parent_->Begin(ctx, node, model, input_tokens, max_tokens);
  // The parent's own ticket is dropped. Finish passes this one up instead, which releases the
  // right amount because both meters use the same prices.
  if (up) return t;
  lock.Lock();
  Release(t);
  // Another call may have set stopped_ while the lock was free, and that first refusal is kept. An
  // error without the budget tag fails this call but does not stop the run.
  if (!stopped_ && up.error().Is(kBudgetExceeded)) stopped_ = up.error();
  return Fail(std::move(up.error()));
}

// Must run exactly once for each reservation: from Finish, or from Begin when the parent refuses.
// A second run would push the counters below what is really in flight.
void UsageMeter::Release(const Ticket& ticket) const {
  --in_flight_;
  reserved_tokens_ -= ticket.reserved_tokens;
  reserved_cost_usd_ -= ticket.reserved_cost_usd;
  if (in_flight_ == 0) reserved_cost_usd_ = 0;  // no rounding left behind
  settled_.NotifyAll();
}

void UsageMeter::Finish(const Ticket& ticket, const TokenUsage& usage) const {
  std::optional<ModelPrice> price = prices_.Find(ticket.bare_model);
  {
    MutexLock lock(mu_);
    // Release and the three additions share one lock, so CheckBudget cannot see the call as
    // neither reserved nor spent, which would let another call through.
    Release(ticket);
    Add(report_.total, usage, price);
    Add(report_.by_model[ticket.model], usage, price);
    Add(report_.by_node[ticket.node], usage, price);
  }
  // Called with mu_ released, as in Begin, so a thread does not hold the child's and the parent's
  // locks together.
  if (parent_ != nullptr) parent_->Finish(ticket, usage);
}

bool UsageMeter::Stopping() const {
  MutexLock lock(mu_);
  return stopped_.has_value();
}

Result<CompletionResponse> UsageMeter::Complete(const RunContext& ctx,
                                                const CompletionRequest& req) const {
  Result<Ticket> ticket =
      Begin(ctx, req.caller, req.model, EstimateInputTokens(req), req.max_tokens);
  if (!ticket) return Fail(std::move(ticket.error()));
  Result<CompletionResponse> resp = inner_.Complete(ctx, req);
  // A failed call is settled with zero usage: it still counts as a model call, and its reservation
  // is freed. Skipping Finish here would leave later refusals waiting for a call that has ended.
  Finish(*ticket, resp ? UsageOf(*resp) : TokenUsage{});
  return resp;
}

UsageReport UsageMeter::Report() const {
  MutexLock lock(mu_);
  return report_;
}

}  // namespace norvale::llm
