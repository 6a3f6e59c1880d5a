/*
 * Plans a run of a bundle, prices the plan and prints both as a table or as JSON. CmdPlan takes
 * out its own flags, hands the rest to the run flag parser, checks them against the bundle and
 * each other, and loads any seed, snapshot and prior outputs into the options for
 * engine::MakePlan. PricePlan then works on the finished plan, and Json or Table renders plan and
 * cost together. Problems go to standard error with status 1, before any of the plan is printed.
 */
#include "cli/plan_command.h"

#include <fmt/core.h>

#include <charconv>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/file.h"
#include "base/quote.h"
#include "bundle/bundle.h"
#include "cli/command_output.h"
#include "cli/run_flags.h"
#include "engine/plan.h"
#include "engine/plan_cost.h"
#include "json/json.h"
#include "llm/prices.h"
#include "runstate/prior_outputs.h"
#include "runstate/snapshot.h"

namespace norvale::cli {
namespace {

constexpr std::string_view kPlanUsage =
    "usage: norvale plan <bundle-path> [run flags] [--format table|json]\n";

// The most tokens --assume-tool-tokens takes, as many as a provider may
// report for one answer.
constexpr int64_t kMaxAssumedToolTokens = 1000000000;

// Writes the bytes as they are, so braces in a quoted argument or an error message are not taken
// for format fields.
void PrintErr(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); }

// A whole number of tokens from 0 to kMaxAssumedToolTokens.
std::optional<int64_t> ParseTokens(std::string_view text) {
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The end check rejects trailing text: "12k" parses as 12 but stops at the k. Empty text and
  // numbers too large for int64_t fail through ec, while "-1" parses and is caught by the range
  // check.
  if (ec != std::errc() || end != text.data() + text.size() || n < 0 || n > kMaxAssumedToolTokens) {
    return std::nullopt;
  }
  return n;
}

// The input and output tokens of calls whose number is bounded: input
// under the plan's assumptions.
std::optional<int64_t> MaxTokens(const engine::PlanUsage& u) {
  // One unknown part makes the sum unknown, so a caller shows null and not a figure that is too
  // low.
  if (!u.assumed_input_tokens || !u.output_tokens) return std::nullopt;
  int64_t sum = 0;
  // On overflow the sum is held at the largest int64_t, because a wrapped sum would come out
  // negative.
  if (__builtin_add_overflow(*u.assumed_input_tokens, *u.output_tokens, &sum)) {
    return std::numeric_limits<int64_t>::max();
  }
  return sum;
}

// The key is written even without a value, so a reader of the JSON can tell "unknown" (null) from
// zero.
void OptionalInt(json::Writer& w, std::string_view key, std::optional<int64_t> v) {
  w.Key(key);
  if (v) {
    w.Int(*v);
  } else {
    w.Null();
  }
}

void OptionalNumber(json::Writer& w, std::string_view key, std::optional<double> v) {
  w.Key(key);
  if (v) {
    w.Number(*v);
  } else {
    w.Null();
  }
}

// The fields model, note, may_go_to and goes_to appear only on nodes they apply to; unknown values
// under the other keys are written as null. Key order follows the order of the calls here.
std::string Json(const engine::Plan& plan, const engine::PlanCost& cost) {
  json::Writer w;
  w.BeginObject();
  w.Key("nodes");
  w.BeginArray();
  for (const engine::PlanStep& s : plan.steps) {
    w.BeginObject();
    w.Key("id");
    w.String(s.id);
    w.Key("type");
    w.String(s.type);
    if (!s.model.empty()) {
      w.Key("model");
      w.String(s.model);
    }
    w.Key("within");
    w.String(s.within);
    w.Key("reused");
    // Three states: true, false, and null when the plan leaves it open, which the table shows as
    // "?".
    if (s.reused) {
      w.Bool(*s.reused);
    } else {
      w.Null();
    }
    OptionalInt(w, "runs", s.runs);
    w.Key("conditional");
    w.Bool(s.conditional);
    if (s.type == "router") {
      w.Key("may_go_to");
      w.BeginArray();
      for (const std::string& t : s.may_go_to) w.String(t);
      w.EndArray();
      w.Key("goes_to");
      // An empty goes_to means the plan does not know the router's choice; may_go_to still lists
      // the candidates.
      if (s.goes_to.empty()) {
        w.Null();
      } else {
        w.String(s.goes_to);
      }
    }
    OptionalInt(w, "model_calls", s.usage.model_calls);
    OptionalInt(w, "input_tokens", s.usage.input_tokens);
    OptionalInt(w, "output_tokens", s.usage.output_tokens);
    OptionalInt(w, "max_tokens", MaxTokens(s.usage));
    if (!s.note.empty()) {
      w.Key("note");
      w.String(s.note);
    }
    w.EndObject();
  }
  w.EndArray();
  const engine::PlanUsage& t = plan.total;
  OptionalInt(w, "max_model_calls", t.model_calls);
  OptionalInt(w, "max_input_tokens", t.input_tokens);
  OptionalInt(w, "max_output_tokens", t.output_tokens);
  OptionalInt(w, "max_tokens", MaxTokens(t));
  OptionalNumber(w, "max_cost_usd", cost.max_usd);
  w.Key("cost_usd");
  // Without an estimate the whole object is null. With one, at_most can still be null, and the
  // assumptions are listed beside the figures that rest on them.
  if (cost.estimate_usd) {
    w.BeginObject();
    OptionalNumber(w, "estimate", cost.estimate_usd);
    OptionalNumber(w, "at_most", cost.at_most_usd);
    w.Key("assumptions");
    w.BeginArray();
    for (const std::string& a : plan.assumptions) w.String(a);
    w.EndArray();
    w.EndObject();
  } else {
    w.Null();
  }
  w.Key("unpriced_models");
  w.BeginArray();
  for (const std::string& m : cost.unpriced) w.String(m);
  w.EndArray();
  w.Key("chars_per_token");
  w.Int(engine::kCharsPerToken);
  w.EndObject();
  return w.Take() + "\n";
}

std::string Count(std::optional<int64_t> v, std::string_view none) {
  return v ? std::to_string(*v) : std::string(none);
}

std::string Table(const engine::Plan& plan, const engine::PlanCost& cost) {
  // The widths are minimums, here and in the rows below: a longer cell is not cut but pushes the
  // rest of its row to the right.
  std::string out = fmt::format("{:<4}{:<32}{:<11}{:<30}{:<8}{:<6}{:<7}{:<9}{}\n", "#", "node",
                                "type", "model", "reused", "runs", "calls", "tokens", "notes");
  size_t n = 0;
  for (const engine::PlanStep& s : plan.steps) {
    const std::string where = s.within.empty() ? s.id : s.within + " > " + s.id;
    const std::string reused = s.reused ? (*s.reused ? "yes" : "no") : "?";
    std::optional<int64_t> tokens;
    // This sum takes input_tokens, while MaxTokens takes the input under the plan's assumptions,
    // so the column can show "?" where the JSON has a max_tokens value.
    if (s.usage.input_tokens && s.usage.output_tokens) {
      tokens = *s.usage.input_tokens + *s.usage.output_tokens;
    }
    std::string notes;
    auto add = [&](const std::string& text) { notes += (notes.empty() ? "" : "; ") + text; };
    if (s.conditional) add("only on some router choices");
    if (!s.goes_to.empty()) add("goes to " + s.goes_to);
    // The candidates are listed only while the choice is open; once goes_to is known, the note
    // above replaces them.
    if (s.type == "router" && s.goes_to.empty() && !s.may_go_to.empty()) {
      std::string targets;
      for (const std::string& t : s.may_go_to) targets += (targets.empty() ? "" : ", ") + t;
      add("may go to " + targets);
    }
    if (!s.note.empty()) add(s.note);
    std::string row =
        fmt::format("{:<4}{:<32}{:<11}{:<30}{:<8}{:<6}{:<7}{:<9}{}", ++n, where, s.type,
                    s.model.empty() ? "-" : s.model, reused, Count(s.runs, "?"),
                    Count(s.usage.model_calls, "?"), Count(tokens, "?"), notes);
    // With empty notes the row would end in padding. The row number is never blank, so a character
    // other than a space is always found.
    row.erase(row.find_last_not_of(' ') + 1);
    out += row + "\n";
  }
  const engine::PlanUsage& t = plan.total;
  out += fmt::format("\nat most {} model call(s)\n", Count(t.model_calls, "unbounded"));
  out += fmt::format("at most {} output token(s)\n", Count(t.output_tokens, "unbounded"));
  out += fmt::format("about {} input token(s) ({} characters a token)\n",
                     Count(t.input_tokens, "an unknown number of"), engine::kCharsPerToken);
  // A known bound is printed with four decimals, so 0.01234 appears as $0.0123. Otherwise the
  // models without a price are named; with neither, the line is left out.
  if (cost.max_usd) {
    out += fmt::format("at most ${:.4f}\n", *cost.max_usd);
  } else if (!cost.unpriced.empty()) {
    std::string models;
    for (const std::string& m : cost.unpriced) models += (models.empty() ? "" : ", ") + m;
    out += "cost unknown: no price for " + models + "\n";
  }
  if (plan.cut) out += fmt::format("plan cut after {} executions\n", engine::kMaxPlanSteps);
  // Priced under the plan's assumptions, also where no bound is known.
  if (cost.estimate_usd) {
    out += fmt::format(
        "estimated cost: ${:.4f}; at most {}\n", *cost.estimate_usd,
        cost.at_most_usd ? fmt::format("${:.4f}", *cost.at_most_usd) : std::string("unbounded"));
    if (!plan.assumptions.empty()) out += "assumptions:\n";
    for (const std::string& a : plan.assumptions) out += "  - " + a + "\n";
  }
  return out;
}

}  // namespace

int CmdPlan(const std::vector<std::string>& args) {
  if (args.empty()) {
    PrintErr(kPlanUsage);
    return 1;
  }
  // --format and --assume-tool-tokens belong to plan; everything else goes
  // to the run flag parser in its pairs.
  std::string format = "table";
  int64_t tool_result_tokens = engine::kDefaultToolResultTokens;
  std::vector<std::string> run_args;
  // The steps of two keep flags and values apart, so a value that looks like a flag is not read as
  // one: in "--from --format", the second word is the value of --from.
  for (size_t i = 1; i < args.size(); i += 2) {
    if (args[i] == "--assume-tool-tokens") {
      if (i + 1 == args.size()) {
        PrintErr("error parsing flags: --assume-tool-tokens requires a number of tokens\n");
        return 1;
      }
      std::optional<int64_t> n = ParseTokens(args[i + 1]);
      if (!n) {
        PrintErr(fmt::format(
            "error parsing flags: --assume-tool-tokens {}: want a whole number from 0 to {}\n",
            Quote(args[i + 1]), kMaxAssumedToolTokens));
        return 1;
      }
      tool_result_tokens = *n;
      continue;
    }
    if (args[i] != "--format") {
      run_args.push_back(args[i]);
      // A last flag without a value is passed on alone, leaving it to the run flag parser to
      // judge.
      if (i + 1 < args.size()) run_args.push_back(args[i + 1]);
      continue;
    }
    if (i + 1 == args.size()) {
      PrintErr("error parsing flags: --format requires table or json\n");
      return 1;
    }
    format = args[i + 1];
  }
  // Checked after the loop, so with several --format flags only the last value has to be valid.
  if (format != "table" && format != "json") {
    PrintErr(fmt::format("error parsing flags: --format {}: want table or json\n", Quote(format)));
    return 1;
  }
  // No tool is called, so HTTP tools need no client.
  Result<RunFlags> parsed = ParseRunFlags(run_args, nullptr);
  if (!parsed) {
    PrintErr(fmt::format("error parsing flags: {}\n", parsed.error().Message()));
    return 1;
  }
  // A reference into parsed, which therefore has to stay alive and unmoved until the prices are
  // merged at the end.
  const RunFlags& flags = *parsed;

  const std::optional<bundle::Bundle> loaded = LoadValidBundle(args[0]);
  if (!loaded) return 1;
  const bundle::Bundle& b = *loaded;
  // Node ids are looked up in the entry flow only, not in flows called by its subflow nodes. An
  // empty id means the flag was not given.
  if (const bundle::Flow* flow = b.FindFlow(b.manifest.entry); flow != nullptr) {
    for (auto [flag, node] :
         {std::pair<std::string_view, const std::string*>{"--from", &flags.from},
          {"--to", &flags.to}}) {
      if (!node->empty() && !flow->nodes.contains(*node)) {
        PrintErr(fmt::format("error: {} {}: node not found in flow {}\n", flag, Quote(*node),
                             Quote(b.manifest.entry)));
        return 1;
      }
    }
  }
  // --to is not part of this check, so a resumed plan can still be given an end node.
  if (!flags.resume_file.empty() &&
      (!flags.inputs.empty() || !flags.from.empty() || !flags.seed_file.empty())) {
    PrintErr(
        "error: --resume cannot be combined with --input, --inputs-file, --from, or --seed "
        "(state is in the snapshot)\n");
    return 1;
  }
  // Either file flag turns the pool on. With only --prior-outputs-out, the pool is loaded below
  // with an empty path.
  const bool with_pool = !flags.prior_outputs_file.empty() || !flags.prior_outputs_out_file.empty();
  if (!with_pool && !flags.advisory.empty()) {
    PrintErr("error: --advisory only has meaning with --prior-outputs or --prior-outputs-out\n");
    return 1;
  }

  engine::PlanOptions opts{.from = flags.from,
                           .to = flags.to,
                           .inputs = flags.inputs,
                           .advisory = flags.advisory,
                           .tool_result_tokens = tool_result_tokens};
  if (!flags.seed_file.empty()) {
    Result<std::string> text = ReadFile(flags.seed_file);
    if (!text) {
      PrintErr(fmt::format("error reading seed file: {}\n", text.error().Message()));
      return 1;
    }
    Result<std::optional<Object>> seeds = json::ReadObjectField(*text, "seed_outputs");
    if (!seeds) {
      PrintErr(fmt::format("error parsing seed file {}: {}\n", Quote(flags.seed_file),
                           seeds.error().Message()));
      return 1;
    }
    // A seed file without seed_outputs counts as one with no seeds, not as an error.
    opts.seed_outputs = std::move(*seeds).value_or(Object());
  }
  // Declared outside the block because opts.resume points into it: the snapshot must stay in place
  // until MakePlan has returned.
  std::optional<runstate::Snapshot> snapshot;
  if (!flags.resume_file.empty()) {
    Result<std::string> text = ReadFile(flags.resume_file);
    if (!text) {
      PrintErr(fmt::format("error reading snapshot file: {}\n", text.error().Message()));
      return 1;
    }
    Result<runstate::Snapshot> decoded = runstate::DecodeSnapshot(*text);
    if (!decoded) {
      PrintErr(fmt::format("error parsing snapshot file {}: {}\n", Quote(flags.resume_file),
                           decoded.error().Message()));
      return 1;
    }
    snapshot = *std::move(decoded);
    opts.resume = &*snapshot;
  }
  // Owns the pool for the rest of the function, as opts.pool is only a bare pointer to it.
  std::unique_ptr<runstate::PriorOutputs> pool;
  if (with_pool) {
    pool = runstate::LoadPriorOutputs(flags.prior_outputs_file);
    opts.pool = pool.get();
  }

  Result<engine::Plan> plan = engine::MakePlan(b, opts);
  if (!plan) {
    PrintErr(fmt::format("error planning run: {}\n", plan.error().Message()));
    return 1;
  }
  llm::PriceTable prices = llm::PriceTable::BuiltIn();
  // Has to come before PricePlan, so that prices given by flags count in the cost.
  prices.Merge(flags.prices);
  const engine::PlanCost cost = engine::PricePlan(*plan, prices);
  return PrintResult(format == "json" ? Json(*plan, cost) : Table(*plan, cost));
}

}  // namespace norvale::cli
