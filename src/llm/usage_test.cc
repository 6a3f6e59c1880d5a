/*
 * Checks price lookup, usage accounting, budget enforcement and the counts read by the provider
 * adapters. The meter tests put a UsageMeter before a CannedProvider, whose call counter shows
 * whether a refused call was really held back. Tests that need a call to stay in flight use Begin
 * and Finish directly; the others go through Complete. Expected costs come from small price tables
 * written in the test, so they do not depend on the built-in prices.
 */
#include "llm/usage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "json/json.h"
#include "llm/adapter_test_support.h"
#include "llm/prices.h"

namespace norvale::llm {
namespace {

using testing::FakeApi;

// A parse failure is recorded against the running test and an empty table returned, so the test
// goes on rather than reading a missing value.
PriceTable Prices(std::string_view json) {
  Result<PriceTable> t = PriceTable::Parse(json);
  EXPECT_TRUE(t) << t.error().Message();
  return t ? *t : PriceTable();
}

// Answers every call with the usage it is given, or fails when told to.
class CannedProvider : public LLMProvider {
 public:
  explicit CannedProvider(CompletionResponse resp) : resp_(std::move(resp)) {}
  Result<CompletionResponse> Complete(const RunContext&,
                                      const CompletionRequest& req) const override {
    // Counted before the failure branch, so `calls` includes calls that fail, just as the meter's
    // model_calls does.
    ++calls;
    if (req.system == "fail") return Fail("canned failure");
    return resp_;
  }
  // Mutable because Complete is const, and atomic because the concurrency test calls it from eight
  // threads.
  mutable std::atomic<int> calls{0};  // calls made so far

 private:
  CompletionResponse resp_;
};

// System prompt, messages and tools stay empty, so the input estimate is 0 and a call reserves
// exactly max_tokens unless the test adds text.
CompletionRequest Request(std::string model, int64_t max_tokens, std::string caller = "n") {
  CompletionRequest req;
  req.model = std::move(model);
  req.max_tokens = max_tokens;
  req.caller = std::move(caller);
  return req;
}

TEST(PriceTableTest, FindsAModelByExactNameOrReleaseTag) {
  PriceTable t = Prices(R"({"models": {
      "claude-sonnet-4": {"input": 3, "output": 15},
      "claude-sonnet-4-5": {"input": 4, "output": 16},
      "gpt-4o": {"input": 2.5, "output": 10},
      "gpt-4o-mini": {"input": 0.15, "output": 0.6},
      "gemini-2.5-flash": {"input": 0.3, "output": 2.5}}})");
  struct Case {
    std::string_view model;
    std::optional<double> input;  // nullopt: unpriced
  };
  // A listed name matches itself or itself followed by a release tag: a full date with or without
  // dashes, "latest" or a number such as "001". A tag that is cut short, as in "gpt-4o-2024-",
  // leaves the model unpriced, and so does a word such as "audio-preview". When one listed name
  // begins another, the longer must win: "claude-sonnet-4-5-20250929" costs 4, not 3.
  const Case cases[] = {
      {"claude-sonnet-4", 3},
      {"claude-sonnet-4-20250514", 3},
      {"claude-sonnet-4-5", 4},
      {"claude-sonnet-4-5-20250929", 4},
      {"claude-sonnet-4-latest", 3},
      // A model of its own, not a release of claude-sonnet-4.
      {"claude-sonnet-4-9", std::nullopt},
      {"claude-sonnet-4-9-20260101", std::nullopt},
      {"gpt-4o-2024-08-06", 2.5},
      {"gpt-4o-mini", 0.15},
      {"gpt-4o-mini-2024-07-18", 0.15},
      {"gpt-4o-audio-preview", std::nullopt},
      {"gemini-2.5-flash-001", 0.3},
      {"gemini-2.5-flash-preview-05-20", std::nullopt},
      {"gpt-4o-", std::nullopt},
      {"gpt-4o-2024-", std::nullopt},
      {"claude", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    std::optional<ModelPrice> p = t.Find(c.model);
    ASSERT_EQ(p.has_value(), c.input.has_value());
    if (p) {
      EXPECT_EQ(p->input, *c.input);
    }
  }
}

TEST(PriceTableTest, ParsesAndMergesPriceFiles) {
  PriceTable t = Prices(
      R"({"models": {"m": {"input": 2, "output": 8, "cache_read": 0.5, "checked": "2026-01-02"},
                     "n": {"input": 1, "output": 1}}})");
  std::optional<ModelPrice> m = t.Find("m");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->cache_read, 0.5);
  EXPECT_EQ(m->cache_write, 2);  // defaults to the input price
  EXPECT_EQ(m->checked, "2026-01-02");

  PriceTable over =
      Prices(R"({"models": {"n": {"input": 7, "output": 9}, "o": {"input": 1, "output": 2}}})");
  // "n" is in both tables and takes the merged price, "o" is new, and "m" stays as it was, which
  // makes three models.
  t.Merge(over);
  EXPECT_EQ(t.size(), 3u);
  EXPECT_EQ(t.Find("n")->input, 7);
  EXPECT_EQ(t.Find("m")->input, 2);

  struct Bad {
    std::string_view json;
    std::string_view error;
  };
  // One fault per entry, so each message can be tied to a single check. The messages name the
  // model and the field, because a price file may list many models.
  const Bad bad[] = {
      {R"({"models": {"m": {"output": 1}}})", "model \"m\": \"input\" is missing"},
      {R"({"models": {"m": {"input": "3", "output": 1}}})",
       "model \"m\": \"input\" is not a number"},
      {R"({"models": {"m": {"input": 1, "output": -1}}})",
       "model \"m\": \"output\" must be a number from 0 up"},
      {R"({"models": {"m": {"input": 1e300, "output": 1}}})",
       "model \"m\": \"input\" is over 1000000 USD per million tokens"},
      {R"({"models": {"m": {"input": 1, "output": 1, "cache_read": true}}})",
       "model \"m\": \"cache_read\" is not a number"},
      {R"({"models": {"m": 3}})", "model \"m\": want an object of prices"},
      {R"({"models": {"m": {"input": 1, "output": 1, "checked": 20260101}}})",
       "model \"m\": \"checked\" is not a string"},
      {R"({"models": [1]})", "\"models\" is not an object"},
      {R"({"models": {"": {"input": 1, "output": 1}}})", "a model with an empty name"},
  };
  for (const Bad& b : bad) {
    Result<PriceTable> r = PriceTable::Parse(b.json);
    ASSERT_FALSE(r) << b.json;
    EXPECT_EQ(r.error().Message(), b.error);
  }
  // JSON that is cut off must fail as well; its message is left unchecked.
  EXPECT_FALSE(PriceTable::Parse("{\"models\": "));
}

TEST(PriceTableTest, BuiltInTableParsesAndPricesEachProvider) {
  const PriceTable& t = PriceTable::BuiltIn();
  EXPECT_GT(t.size(), 10u);
  for (std::string_view model : {"claude-sonnet-4-5-20250929", "claude-haiku-4-5-20251001",
                                 "gpt-4o-2024-08-06", "o3-mini", "gemini-2.5-flash"}) {
    std::optional<ModelPrice> p = t.Find(model);
    ASSERT_TRUE(p) << model;
    // Compares prices with one another instead of with fixed amounts, so the test still holds when
    // the table's figures are updated.
    EXPECT_GT(p->output, p->input) << model;
    EXPECT_LE(p->cache_read, p->input) << model;
    EXPECT_FALSE(p->checked.empty()) << model;
  }
}

TEST(UsageTest, CostAndTotalsOverATableOfCalls) {
  PriceTable prices = Prices(R"({"models": {
      "claude-x": {"input": 3, "output": 15, "cache_read": 0.3, "cache_write": 3.75},
      "gpt-y": {"input": 2, "output": 8, "cache_read": 1}}})");
  struct Call {
    std::string model;
    std::string node;
    TokenUsage usage;
  };
  const std::vector<Call> calls = {
      {"claude-x", "a", {.input_tokens = 1000, .output_tokens = 100}},
      // 600 input tokens of which 200 read from and 300 written to the cache.
      {"anthropic/claude-x",
       "a",
       {.input_tokens = 600,
        .output_tokens = 0,
        .cache_read_tokens = 200,
        .cache_write_tokens = 300}},
      {"openai/gpt-y", "b", {.input_tokens = 500, .output_tokens = 50, .cache_read_tokens = 100}},
  };
  CannedProvider inner{CompletionResponse{}};
  UsageMeter meter(inner, "anthropic", prices, Budget{});
  for (const Call& c : calls) {
    // The budget is empty and the reservation just 0 + 10 tokens. The usage given to Finish is far
    // larger, which shows that totals come from real usage and not from the reservation.
    Result<UsageMeter::Ticket> t = meter.Begin(RunContext(), c.node, c.model, 0, 10);
    ASSERT_TRUE(t) << t.error().Message();
    meter.Finish(*t, c.usage);
  }
  UsageReport r = meter.Report();
  // The second call's 600 input tokens split into 200 read, 300 written and 100 at the full price.
  // The two calls cost 0.0045 and 0.001485, together 0.005985.
  const double claude = (1000 * 3 + 100 * 15) / 1e6 + (100 * 3 + 200 * 0.3 + 300 * 3.75) / 1e6;
  // Of 500 input tokens 100 came from the cache, leaving 400 at the full price: 800 + 100 + 400 =
  // 1300 millionths, or 0.0013.
  const double gpt = (400 * 2 + 100 * 1 + 50 * 8) / 1e6;
  const double gpt_cost = gpt;
  EXPECT_EQ(r.total.model_calls, 3);
  EXPECT_EQ(r.total.tokens.input_tokens, 2100);
  EXPECT_EQ(r.total.tokens.output_tokens, 150);
  EXPECT_EQ(r.total.tokens.cache_read_tokens, 300);
  // Compared with a tolerance, because the meter adds the costs call by call and may round
  // differently from the sum worked out here.
  EXPECT_NEAR(r.total.cost_usd, claude + gpt, 1e-12);
  EXPECT_TRUE(r.total.Priced());
  ASSERT_EQ(r.by_model.size(), 2u);  // "claude-x" and "anthropic/claude-x" are one model
  EXPECT_EQ(r.by_model["anthropic/claude-x"].model_calls, 2);
  EXPECT_NEAR(r.by_model["anthropic/claude-x"].cost_usd, claude, 1e-12);
  // Node "b" made one call, so its figures must be that call's alone.
  EXPECT_EQ(r.by_node["b"].tokens.output_tokens, 50);
  EXPECT_EQ(UsageLine(r), "usage: 3 model calls, 2100 input tokens, 150 output tokens, " +
                              FormatUsd(claude + gpt) + "\n");

  // One call of a model without a price: counted in tokens, never priced as $0.
  Result<UsageMeter::Ticket> t = meter.Begin(RunContext(), "c", "gemini/mystery", 0, 10);
  ASSERT_TRUE(t);
  meter.Finish(*t, TokenUsage{.input_tokens = 7, .output_tokens = 1});
  r = meter.Report();
  EXPECT_FALSE(r.total.Priced());
  EXPECT_EQ(r.total.tokens.input_tokens, 2107);
  // The unpriced call marks the total and its own model, while other models keep their known cost.
  EXPECT_EQ(r.UnpricedModels(), std::vector<std::string>{"gemini/mystery"});
  EXPECT_TRUE(r.by_model["openai/gpt-y"].Priced());
  EXPECT_EQ(UsageLine(r),
            "usage: 4 model calls, 2107 input tokens, 151 output tokens, cost unknown (unpriced: "
            "gemini/mystery)\n");
  Object o = UsageObject(r);
  // The object leaves the total cost out and lists the unpriced model instead; the priced model
  // below still carries its cost.
  EXPECT_EQ(o.Find("cost_usd"), nullptr);
  EXPECT_EQ(o.Get("model_calls"), Value::Int(4));
  EXPECT_EQ(o.Get("unpriced"), Value::FromArray(Array{Value::String("gemini/mystery")}));
  Value by_model = o.Get("by_model");
  Value gpt_figures = by_model.AsObject().Get("openai/gpt-y");
  EXPECT_NEAR(gpt_figures.AsObject().Get("cost_usd").AsNumber(), gpt_cost, 1e-12);
  EXPECT_EQ(gpt_figures.AsObject().Get("cache_read_tokens"), Value::Int(100));
  Value by_node = o.Get("by_node");
  Value node_c = by_node.AsObject().Get("c");
  // The same rule holds per node: "c" made just the unpriced call, so it shows no cost.
  EXPECT_EQ(node_c.AsObject().Find("cost_usd"), nullptr);
}

// A resumed run adds what its earlier processes spent, read back from the
// state its snapshots keep; a damaged state reads as nothing spent.
TEST(UsageTest, StateRoundTripsAndReportsAdd) {
  UsageReport a;
  // A cost together with an unpriced call is the telling case: UsageObject would drop the cost,
  // but the state has to bring both back.
  a.total = {.model_calls = 2,
             .tokens = {.input_tokens = 10, .output_tokens = 4, .cache_read_tokens = 3},
             .cost_usd = 0.5,
             .unpriced_calls = 1};
  a.by_model["anthropic/x"] = a.total;
  a.by_node["n"] = a.total;
  const UsageReport back = UsageFromState(UsageState(a));
  EXPECT_EQ(back.total.model_calls, 2);
  EXPECT_EQ(back.total.tokens, a.total.tokens);
  EXPECT_EQ(back.total.cost_usd, 0.5);
  EXPECT_EQ(back.total.unpriced_calls, 1);
  EXPECT_EQ(back.by_model.at("anthropic/x").tokens, a.total.tokens);
  EXPECT_EQ(back.by_node.at("n").model_calls, 2);

  // Adding the original to its copy doubles the figures: 2 + 2 calls and 10 + 10 input tokens. The
  // unpriced calls add up as well, so the sum stays unpriced.
  UsageReport sum = back;
  sum += a;
  EXPECT_EQ(sum.total.model_calls, 4);
  EXPECT_EQ(sum.by_model.at("anthropic/x").tokens.input_tokens, 20);
  EXPECT_FALSE(sum.total.Priced());

  // Covers a negative count, text in place of a number, a negative cost and an array in place of a
  // map. by_model is missing altogether, which must be accepted too.
  Result<Object> damaged = json::ParseObject(
      R"({"total":{"model_calls":-5,"input_tokens":"many","cost_usd":-3},"by_node":[]})");
  ASSERT_TRUE(damaged);
  const UsageReport none = UsageFromState(*damaged);
  EXPECT_EQ(none.total.model_calls, 0);
  EXPECT_EQ(none.total.tokens.input_tokens, 0);
  EXPECT_EQ(none.total.cost_usd, 0);
  EXPECT_TRUE(none.by_node.empty());
}

TEST(UsageTest, FormatsDollars) {
  // 12.34567 is first written as "12.345670" and loses one zero, while 0 keeps four decimals.
  // 0.00001234 is rounded to six decimals, which drops its last two digits.
  const std::pair<double, std::string_view> cases[] = {
      {0, "$0.0000"},   {0.0123, "$0.0123"},     {0.000015, "$0.000015"},
      {1.5, "$1.5000"}, {12.34567, "$12.34567"}, {0.00001234, "$0.000012"},
  };
  for (const auto& [usd, want] : cases) EXPECT_EQ(FormatUsd(usd), want) << usd;
}

TEST(UsageTest, UsageOfCountsCachedInputOnce) {
  CompletionResponse anthropic{.input_tokens = 10, .output_tokens = 5};
  anthropic.cache_read_tokens = 300;
  anthropic.cache_write_tokens = 200;
  // The flag is unset here, so the cached tokens are added: 10 + 300 + 200 = 510.
  EXPECT_EQ(UsageOf(anthropic), (TokenUsage{.input_tokens = 510,
                                            .output_tokens = 5,
                                            .cache_read_tokens = 300,
                                            .cache_write_tokens = 200}));
  CompletionResponse openai{.input_tokens = 100, .output_tokens = 40};
  openai.cache_read_tokens = 64;
  openai.reasoning_tokens = 32;
  // With the flag set the 64 cached tokens are already part of the 100, so input_tokens must stay
  // 100.
  openai.input_tokens_include_cache = true;
  EXPECT_EQ(UsageOf(openai), (TokenUsage{.input_tokens = 100,
                                         .output_tokens = 40,
                                         .cache_read_tokens = 64,
                                         .reasoning_tokens = 32}));
}

TEST(BudgetTest, RefusesTheCallThatCouldPassEachLimit) {
  // Every call: input estimated at 0 (empty request), max_tokens 100, and
  // it spends 30 input and 70 output tokens: $0.0001 at $1 per million.
  PriceTable prices = Prices(R"({"models": {"m": {"input": 1, "output": 1}}})");
  CompletionResponse resp{.input_tokens = 30, .output_tokens = 70};
  resp.input_tokens_include_cache = true;
  struct Case {
    std::string_view name;
    Budget budget;
    int calls_allowed;
    std::string_view error;
  };
  // A call is allowed while what is spent plus its most does not exceed the limit. At 300 tokens
  // the third call reaches 200 + 100 and passes; the fourth would reach 400. At $0.00045 the
  // fourth call ends at $0.0004, and a fifth could reach $0.0005.
  const Case cases[] = {
      {"calls",
       {.max_model_calls = 3},
       3,
       "budget: the next model call would pass --max-model-calls 3 (3 calls made, none in "
       "flight)"},
      // 250 tokens: after two calls 200 are spent and the next may add 100.
      {"tokens",
       {.max_total_tokens = 250},
       2,
       "budget: the next model call could pass --max-total-tokens 250 (spent 200 tokens in 2 "
       "calls, 0 reserved by calls in flight, up to 100 for this call)"},
      {"tokens exactly",
       {.max_total_tokens = 300},
       3,
       "budget: the next model call could pass --max-total-tokens 300 (spent 300 tokens in 3 "
       "calls, 0 reserved by calls in flight, up to 100 for this call)"},
      {"cost",
       {.max_cost_usd = 0.00045},
       4,
       "budget: the next model call could pass --max-cost 0.00045 (spent $0.0004 in 4 calls, "
       "$0.0000 reserved by calls in flight, up to $0.0001 for this call)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CannedProvider inner(resp);
    // A new meter per case, because a refusal is permanent and would carry over into the next
    // case.
    UsageMeter meter(inner, "anthropic", prices, c.budget);
    for (int i = 0; i < c.calls_allowed; ++i) {
      Result<CompletionResponse> r = meter.Complete(RunContext(), Request("m", 100));
      ASSERT_TRUE(r) << "call " << i << ": " << r.error().Message();
    }
    Result<CompletionResponse> refused = meter.Complete(RunContext(), Request("m", 100));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().Is(kBudgetExceeded));
    EXPECT_EQ(refused.error().Message(), c.error);
    // Together with the report below, this shows that a refused call neither reaches the provider
    // nor counts as made.
    EXPECT_EQ(inner.calls, c.calls_allowed);  // the refused call was never made
    EXPECT_EQ(meter.Report().total.model_calls, c.calls_allowed);
  }
}

TEST(BudgetTest, CountsThePromptEstimateAndFailedCalls) {
  CannedProvider inner{CompletionResponse{}};
  // The limit sits between the two sums: max_tokens alone is 100 and would fit, but with the 11
  // estimated prompt tokens the call could reach 111. The empty price table does not matter, as no
  // cost limit is set.
  UsageMeter meter(inner, "anthropic", PriceTable(), Budget{.max_total_tokens = 110});
  CompletionRequest req = Request("m", 100);
  req.system = std::string(44, 'x');  // 11 tokens estimated
  Result<CompletionResponse> r = meter.Complete(RunContext(), req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kBudgetExceeded));
  EXPECT_EQ(inner.calls, 0);

  // A second meter is needed because the first has already refused a call and would refuse the
  // failing one before it was made.
  UsageMeter calls(inner, "anthropic", PriceTable(), Budget{.max_model_calls = 1});
  CompletionRequest failing = Request("m", 1);
  failing.system = "fail";
  EXPECT_FALSE(calls.Complete(RunContext(), failing));  // made, and counted, though it failed
  Result<CompletionResponse> second = calls.Complete(RunContext(), Request("m", 1));
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(kBudgetExceeded));
  EXPECT_EQ(calls.Report().total.model_calls, 1);
}

TEST(BudgetTest, MaxCostRefusesAModelWithoutAPrice) {
  CannedProvider inner{CompletionResponse{}};
  // Nothing has been spent and a whole dollar is free, so the missing price is the sole ground for
  // refusal.
  UsageMeter meter(inner, "anthropic", PriceTable(), Budget{.max_cost_usd = 1});
  Result<CompletionResponse> r = meter.Complete(RunContext(), Request("openai/nameless", 10));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kBudgetExceeded));
  EXPECT_EQ(r.error().Message(),
            "budget: --max-cost cannot be kept: model \"openai/nameless\" has no price (give it "
            "one with --prices)");
  EXPECT_EQ(inner.calls, 0);
}

TEST(BudgetTest, CallsInFlightCountAtTheirMaxTokens) {
  CannedProvider inner{CompletionResponse{}};
  UsageMeter meter(inner, "anthropic", PriceTable(), Budget{.max_total_tokens = 2500});
  const RunContext ctx;
  // Two calls at 1000 tokens reserve 2000 of the 2500 and both stay in flight.
  Result<UsageMeter::Ticket> a = meter.Begin(ctx, "a", "m", 0, 1000);
  Result<UsageMeter::Ticket> b = meter.Begin(ctx, "b", "m", 0, 1000);
  ASSERT_TRUE(a && b);
  // A finished call counts what it spent, not what it might have.
  meter.Finish(*a, TokenUsage{.input_tokens = 100, .output_tokens = 100});
  // Finishing "a" turned its 1000 reserved tokens into 200 spent. With "b" still at 1000 and this
  // call's 1000 the sum is 2200, which fits.
  Result<UsageMeter::Ticket> d = meter.Begin(ctx, "d", "m", 0, 1000);
  ASSERT_TRUE(d) << d.error().Message();

  // 200 spent and 2000 reserved: the next call could pass the limit. It is
  // refused only once the calls in flight have finished.
  std::atomic<bool> returned{false};
  // The thread fills this in, so it starts empty; it is read only after join(), which makes the
  // result visible here.
  std::optional<Result<UsageMeter::Ticket>> e;
  std::thread refused([&] {
    // 200 spent, 2000 reserved and 1000 more make 3200, over the limit of 2500.
    e = meter.Begin(ctx, "e", "m", 0, 1000);
    returned = true;
  });
  // Longer than the meter's 20 ms wait, so the refused call has time to wake at least once and
  // find other calls still in flight.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(returned);
  // Both calls must finish before the refusal can return, and join() would block if one were left
  // open. Zero usage keeps the amount spent at 200.
  meter.Finish(*b, TokenUsage{});
  meter.Finish(*d, TokenUsage{});
  refused.join();
  ASSERT_FALSE(*e);
  // The message still tells of 2000 reserved tokens, although nothing is in flight by the time it
  // is returned: it was written when the limit was checked.
  const std::string want =
      "budget: the next model call could pass --max-total-tokens 2500 (spent 200 tokens in 1 "
      "call, 2000 reserved by calls in flight, up to 1000 for this call)";
  EXPECT_EQ(e->error().Message(), want);

  // The run is stopping: even a call that would fit now is refused.
  Result<UsageMeter::Ticket> f = meter.Begin(ctx, "f", "m", 0, 1);
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().Is(kBudgetExceeded));
  EXPECT_EQ(f.error().Message(), want);
  // "a", "b" and "d" were made; the refused "e" and "f" do not count.
  EXPECT_EQ(meter.Report().total.model_calls, 3);
}

// A refused call whose run is cancelled stops waiting for the calls in
// flight.
TEST(BudgetTest, ARefusalWaitsNoLongerThanItsContext) {
  CannedProvider inner{CompletionResponse{}};
  UsageMeter meter(inner, "anthropic", PriceTable(), Budget{.max_model_calls = 1});
  // Takes the one allowed call and stays in flight until the end of the test. If the refusal below
  // ignored its context, it would wait for this call and the test would hang.
  Result<UsageMeter::Ticket> a = meter.Begin(RunContext(), "a", "m", 0, 1);
  ASSERT_TRUE(a);
  RunContext cancelled = RunContext().WithCancel();
  cancelled.Cancel();
  Result<UsageMeter::Ticket> b = meter.Begin(cancelled, "b", "m", 0, 1);
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().Is(kBudgetExceeded));
  meter.Finish(*a, TokenUsage{});
}

// Many threads at once never let the calls made pass the limit, however
// they interleave.
TEST(BudgetTest, ConcurrentCallsStayWithinTheLimit) {
  CompletionResponse resp{.input_tokens = 1, .output_tokens = 1};
  CannedProvider inner(resp);
  // Each call reserves 3 tokens and spends 2, less than it reserved, so what is spent and reserved
  // together cannot pass 50 in any interleaving.
  UsageMeter meter(inner, "anthropic", PriceTable(), Budget{.max_total_tokens = 50});
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 20; ++j) {
        if (!meter.Complete(RunContext(), Request("m", 3))) ++refused;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  UsageReport r = meter.Report();
  EXPECT_LE(r.total.tokens.input_tokens + r.total.tokens.output_tokens, 50);
  // The provider's own counter agrees with the meter, so no call went uncounted or was counted
  // without being made.
  EXPECT_EQ(r.total.model_calls, inner.calls.load());
  // Eight threads with 20 attempts each give 160, and each attempt is either made or refused.
  EXPECT_EQ(r.total.model_calls + refused, 160);
  // The first check finds 3 of 50 tokens, so at least one call gets through; without this, a meter
  // that refused everything would pass the test.
  EXPECT_GT(r.total.model_calls, 0);
}

// A batch's meter above its runs' meters: its limit holds for all of them
// together, a run it refuses stops with the refusal and keeps no
// reservation, and the batch counts every call the runs make.
TEST(BudgetTest, AParentMeterCapsItsChildrenTogether) {
  CompletionResponse resp{.input_tokens = 1, .output_tokens = 1};
  CannedProvider inner(resp);
  UsageMeter batch(inner, "anthropic", PriceTable(), Budget{.max_model_calls = 3});
  std::vector<std::unique_ptr<UsageMeter>> runs;
  for (int i = 0; i < 2; ++i) {
    // Held by pointer because a meter has a reference member, const members and a mutex, so a
    // vector could not move it. The limit of 1000 tokens is far above what these calls use, so any
    // refusal must come from the batch.
    runs.push_back(std::make_unique<UsageMeter>(inner, "anthropic", PriceTable(),
                                                Budget{.max_total_tokens = 1000}));
    runs.back()->SetParent(&batch);
  }
  ASSERT_TRUE(runs[0]->Complete(RunContext(), Request("m", 10)));
  ASSERT_TRUE(runs[1]->Complete(RunContext(), Request("m", 10)));
  ASSERT_TRUE(runs[0]->Complete(RunContext(), Request("m", 10)));
  // This run's own budget would allow the call, but the batch has counted three. Begin reserves in
  // the run first and gives that back when the parent refuses.
  Result<CompletionResponse> refused = runs[1]->Complete(RunContext(), Request("m", 10));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(kBudgetExceeded));
  EXPECT_THAT(refused.error().Message(), ::testing::HasSubstr("--max-model-calls 3"));
  EXPECT_EQ(inner.calls.load(), 3);
  // A budget refusal from the parent becomes the run's own, so its later calls fail without asking
  // the batch again.
  EXPECT_TRUE(runs[1]->Stopping());
  EXPECT_TRUE(batch.Stopping());
  EXPECT_EQ(batch.Report().total.model_calls, 3);
  EXPECT_EQ(runs[0]->Report().total.model_calls, 2);
  // The run made one call; the attempt the batch refused left nothing in its report.
  EXPECT_EQ(runs[1]->Report().total.model_calls, 1);
  // The run the batch did not refuse is not stopping itself; its next call
  // meets the batch's refusal.
  EXPECT_FALSE(runs[0]->Stopping());
  EXPECT_FALSE(runs[0]->Complete(RunContext(), Request("m", 10)));
}

// The cache and reasoning counts each API reports, parsed by its adapter.
class UsageAdapterTest : public test::AdapterTest {};

TEST_F(UsageAdapterTest, AdaptersReadCacheAndReasoningCounts) {
  // The counts arrive in two events. The first gives 10 input and 200 cache-creation tokens, with
  // 0 read and 1 output token; the later one sets output to 5 and cache reads to 300. The adapter
  // must take the later figures and keep the earlier ones that are not repeated.
  const std::string anthropic =
      "event: message_start\n"
      "data: {\"type\":\"message_start\",\"message\":{\"id\":\"m\",\"type\":\"message\",\"role\":"
      "\"assistant\",\"content\":[],\"stop_reason\":null,\"usage\":{\"input_tokens\":10,\"cache_"
      "creation_input_tokens\":200,\"cache_read_input_tokens\":0,\"output_tokens\":1}}}\n\n"
      "event: content_block_start\n"
      "data: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"text\","
      "\"text\":\"\"}}\n\n"
      "event: content_block_delta\n"
      "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\","
      "\"text\":\"hi\"}}\n\n"
      "event: content_block_stop\n"
      "data: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
      "event: message_delta\n"
      "data: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},\"usage\":{"
      "\"output_tokens\":5,\"cache_read_input_tokens\":300}}\n\n"
      "event: message_stop\n"
      "data: {\"type\":\"message_stop\"}\n\n";
  // The first chunk has a null usage and the figures come in a chunk with no choices, so the
  // adapter has to cope with both.
  const std::string openai =
      "data: {\"id\":\"c\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"hi\"},\"finish_"
      "reason\":\"stop\"}],\"usage\":null}\n\n"
      "data: {\"id\":\"c\",\"choices\":[],\"usage\":{\"prompt_tokens\":100,\"completion_tokens\":"
      "40,\"total_tokens\":140,\"prompt_tokens_details\":{\"cached_tokens\":64},\"completion_"
      "tokens_details\":{\"reasoning_tokens\":32}}}\n\n"
      "data: [DONE]\n\n";
  // Thinking tokens are reported apart from the answer's: the expected output is 10 + 20 = 30,
  // with the 20 also shown as reasoning tokens.
  const std::string gemini =
      "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"hi\"}],\"role\":\"model\"},"
      "\"finishReason\":\"STOP\",\"index\":0}],\"usageMetadata\":{\"promptTokenCount\":100,"
      "\"candidatesTokenCount\":10,\"thoughtsTokenCount\":20,\"cachedContentTokenCount\":50,"
      "\"totalTokenCount\":130}}\n\n";
  struct Case {
    FakeApi api;
    std::string model;
    // Refers to the strings above, which outlive the table.
    const std::string& body;
    TokenUsage want;
  };
  // The first case adds cached tokens to the input, 10 + 300 + 200 = 510. In the other two the
  // prompt count of 100 already holds them and stays unchanged.
  const Case cases[] = {
      {FakeApi::kAnthropic,
       "claude-x",
       anthropic,
       {.input_tokens = 510,
        .output_tokens = 5,
        .cache_read_tokens = 300,
        .cache_write_tokens = 200}},
      {FakeApi::kOpenAI,
       "gpt-4o",
       openai,
       {.input_tokens = 100, .output_tokens = 40, .cache_read_tokens = 64, .reasoning_tokens = 32}},
      {FakeApi::kGemini,
       "gemini-2.5-flash",
       gemini,
       {.input_tokens = 100, .output_tokens = 30, .cache_read_tokens = 50, .reasoning_tokens = 20}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    std::unique_ptr<LLMProvider> p = c.api == FakeApi::kAnthropic
                                         ? NewAnthropicProvider(Client(c.api))
                                     : c.api == FakeApi::kOpenAI ? NewOpenAIProvider(Client(c.api))
                                                                 : NewGeminiProvider(Client(c.api));
    fake_.Enqueue(c.api, testing::SplitStreamReply(c.body, c.body.size()));
    CompletionRequest req = Request(c.model, 100);
    req.messages = {Message{.role = "user", .content = "hello"}};
    Result<CompletionResponse> r = p->Complete(ctx_, req);
    ASSERT_TRUE(r) << r.error().Message();
    // The text is checked as well, so that right counts from a wrongly read reply do not pass.
    EXPECT_EQ(r->content, "hi");
    EXPECT_EQ(UsageOf(*r), c.want);
  }
}

}  // namespace
}  // namespace norvale::llm
