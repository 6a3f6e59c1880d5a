#include "engine/plan.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <limits>
#include <set>
#include <utility>

#include "base/quote.h"
#include "engine/extract.h"
#include "engine/internal/runner.h"
#include "engine/prompt_request.h"
#include "engine/router.h"
#include "engine/router_llm.h"
#include "engine/transform.h"
#include "exec/flow_inputs.h"
#include "exec/node_inputs.h"
#include "exec/path_expr.h"
#include "runstate/fingerprint.h"
#include "runstate/prior_outputs.h"

namespace norvale::engine {
namespace {

// Counts are never negative; a sum or product past the largest int64_t
// stays there.
int64_t SatAdd(int64_t a, int64_t b) {
  int64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<int64_t>::max() : r;
}

int64_t SatMul(int64_t a, int64_t b) {
  int64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<int64_t>::max() : r;
}

}  // namespace

TokenCount& TokenCount::operator+=(const TokenCount& other) {
  model_calls = SatAdd(model_calls, other.model_calls);
  input_tokens = SatAdd(input_tokens, other.input_tokens);
  output_tokens = SatAdd(output_tokens, other.output_tokens);
  return *this;
}

PlanUsage& PlanUsage::operator+=(const PlanUsage& other) {
  auto add = [](std::optional<int64_t>& a, const std::optional<int64_t>& b) {
    a = a && b ? std::optional<int64_t>(SatAdd(*a, *b)) : std::nullopt;
  };
  add(model_calls, other.model_calls);
  add(input_tokens, other.input_tokens);
  add(output_tokens, other.output_tokens);
  add(assumed_input_tokens, other.assumed_input_tokens);
  estimate += other.estimate;
  if (repair && other.repair) {
    *repair += *other.repair;
  } else {
    repair = std::nullopt;
  }
  return *this;
}

namespace {

// The lines the extraction fallback puts around the schema and the answer.
constexpr size_t kExtractionFrameChars = 76;

// `a` times `n`; unknown when either is, except that nothing times 0 is 0.
std::optional<int64_t> Times(std::optional<int64_t> a, std::optional<int64_t> n) {
  if ((a && *a == 0) || (n && *n == 0)) return 0;
  if (!a || !n) return std::nullopt;
  return SatMul(*a, *n);
}

TokenCount Times(const TokenCount& c, int64_t n) {
  return {SatMul(c.model_calls, n), SatMul(c.input_tokens, n), SatMul(c.output_tokens, n)};
}

std::optional<TokenCount> Times(const std::optional<TokenCount>& c, std::optional<int64_t> n) {
  if ((c && *c == TokenCount{}) || (n && *n == 0)) return TokenCount{};
  if (!c || !n) return std::nullopt;
  return Times(*c, *n);
}

// `u` over `n` runs, `assumed_n` of them where `n` is not known.
PlanUsage Scaled(const PlanUsage& u, std::optional<int64_t> n, int64_t assumed_n) {
  return {.model_calls = Times(u.model_calls, n),
          .input_tokens = Times(u.input_tokens, n),
          .output_tokens = Times(u.output_tokens, n),
          .assumed_input_tokens = Times(u.assumed_input_tokens, n),
          .estimate = Times(u.estimate, assumed_n),
          .repair = Times(u.repair, n)};
}

// Calls with these figures, every one known; a caller clears the input
// bound where the input is only assumed.
PlanUsage KnownCalls(int64_t calls, int64_t input_tokens, int64_t output_tokens) {
  return {.model_calls = calls,
          .input_tokens = input_tokens,
          .output_tokens = output_tokens,
          .assumed_input_tokens = input_tokens,
          .estimate = {calls, input_tokens, output_tokens}};
}

int64_t TokensOf(size_t chars) {
  return static_cast<int64_t>((chars + kCharsPerToken - 1) / kCharsPerToken);
}

// The stand-in of an input not known before the run: text of the assumed
// size.
Value StandIn() {
  return Value::String(std::string(static_cast<size_t>(kAssumedInputTokens * kCharsPerToken), 'x'));
}

// The template texts of a prompt node, where its request cannot be
// rendered over stand-ins (a template that reads into an input).
size_t TemplateChars(const bundle::PromptSettings& p) {
  size_t n = p.system.size() + p.user.size();
  if (p.messages) {
    for (const bundle::PromptTurn& turn : *p.messages) {
      n += turn.text.size();
      for (const bundle::ContentItem& item : turn.items) n += item.value.size() + item.label.size();
    }
  }
  if (!p.output_schema.json.empty()) n += kSchemaInstruction.size() + p.output_schema.json.size();
  return n;
}

// The characters of the definitions of the bundle's tools a prompt node
// sends with every request of its tool loop.
size_t ToolDefinitionChars(const bundle::Bundle& b, const bundle::PromptSettings& p) {
  size_t n = 0;
  for (const std::string& t : p.tools) {
    if (t.find(':') != std::string::npos) continue;
    n += t.size();
    if (const bundle::ToolSignature* sig = b.FindTool(t); sig != nullptr) {
      n += sig->description.size() + sig->input_schema.size();
    }
  }
  return n;
}

// 0 + 1 + ... + (n - 1).
int64_t PairsBelow(int64_t n) {
  if (n < 2) return 0;
  return n % 2 == 0 ? SatMul(n / 2, n - 1) : SatMul(n, (n - 1) / 2);
}

// The characters a request sends: system text, message texts and the bytes
// of attached files.
size_t RequestChars(const llm::CompletionRequest& r) {
  size_t n = r.system.size();
  for (const llm::Message& m : r.messages) {
    n += m.content.size();
    for (const llm::ContentBlock& block : m.blocks) {
      n += block.text.size() + (block.data ? block.data->size() : 0);
    }
  }
  return n;
}

// The name a path reads first: "inputs", an iteration variable or a node.
std::string_view PathRoot(std::string_view path) {
  if (!path.starts_with("$.")) return {};
  path.remove_prefix(2);
  return path.substr(0, path.find_first_of(".["));
}

// One flow execution being planned: the values known so far and the names
// (nodes, iteration variables) whose values are not.
struct Scope {
  const bundle::Flow& flow;
  exec::ExecutionContext ctx;
  std::set<std::string, std::less<>> unknown{};
  bool inputs_known = true;
  std::string within{};
  std::optional<int64_t> repeat = 1;  // runs of this execution; nullopt: unbounded
  int64_t assumed_repeat = 1;         // the runs estimates count: one where `repeat` is unknown
  int depth = 0;
  bool conditional = false;

  bool Known(std::string_view path) const {
    std::string_view root = PathRoot(path);
    if (root == "inputs") return inputs_known;
    return !unknown.contains(root);
  }

  // A scope for one body run (a map or loop item, a parallel branch) of
  // this flow, over a copy of its values.
  Scope Body(std::string where, std::optional<int64_t> runs, int64_t assumed_runs) const {
    return Scope{.flow = flow,
                 .ctx = ctx.Clone(),
                 .unknown = unknown,
                 .inputs_known = inputs_known,
                 .within = within.empty() ? std::move(where) : within + " > " + where,
                 .repeat = runs,
                 .assumed_repeat = assumed_runs,
                 .depth = depth,
                 .conditional = conditional};
  }
};

std::string Joined(const std::string& within, const std::string& where) {
  return within.empty() ? where : within + " > " + where;
}

bool InputsKnown(const Scope& s, const bundle::Node& node) {
  for (const auto& [name, binding] : node.inputs) {
    if (!binding.value && !s.Known(binding.from)) return false;
  }
  if (auto t = bundle::SettingsAs<bundle::TransformSettings>(node.settings); t) {
    for (const bundle::TransformField& f : (*t)->output) {
      if (f.source == bundle::TransformField::Source::kFrom && !s.Known(f.text)) return false;
    }
  }
  return true;
}

// The inputs of `node` as far as they are known before the run, a
// stand-in in place of each of the others.
Object AssumedInputs(const Scope& s, const bundle::Node& node) {
  bundle::Node known;
  Object out;
  for (const auto& [name, binding] : node.inputs) {
    if (binding.value || s.Known(binding.from)) {
      known.inputs.emplace(name, binding);
    } else {
      out.Set(name, StandIn());
    }
  }
  Result<Object> resolved = exec::ResolveNodeInputs(known, s.ctx);
  for (const auto& [name, binding] : known.inputs) {
    const Value* v = resolved ? resolved->Find(name) : nullptr;
    out.Set(name, v != nullptr ? *v : StandIn());
  }
  return out;
}

using ModelUsage = std::map<std::string, PlanUsage>;

// One attempt of a prompt node that is not served: its calls (the tool
// loop's limit with tools of the bundle, else one), their output limit, the
// size of its requests under the plan's assumptions and, with known inputs
// and no tools, a bound of it; plus the extraction fallback and the schema
// repair of a node with an output schema. `assumed` holds its inputs with
// stand-ins where `inputs` (null: not known) does not.
Result<ModelUsage> PromptUsage(const bundle::Bundle& b, const bundle::PromptSettings& p,
                               const Object* inputs, const Object& assumed,
                               int64_t tool_result_tokens) {
  bool loop = false;
  bool builtin = false;
  for (const std::string& t : p.tools) {
    const bool provider_tool = t.find(':') != std::string::npos;
    loop = loop || !provider_tool;
    builtin = builtin || provider_tool;
  }
  const int64_t calls = loop ? p.max_tool_iterations : 1;
  Result<llm::CompletionRequest> req = BuildCompletionRequest(p, assumed);
  if (!req && inputs != nullptr) return Fail(std::move(req.error()));
  const size_t chars = req ? RequestChars(*req) : TemplateChars(p);
  int64_t first = TokensOf(chars + ToolDefinitionChars(b, p));
  // A provider's tool adds its results to the call that used it.
  if (builtin) first = SatAdd(first, tool_result_tokens);
  // Every turn of a tool loop sends the conversation so far again: the
  // first request and, per earlier turn, its answer and a tool result.
  const int64_t growth = loop ? SatAdd(p.max_tokens, tool_result_tokens) : 0;
  const int64_t assumed_input = SatAdd(SatMul(calls, first), SatMul(growth, PairsBelow(calls)));

  PlanUsage call = KnownCalls(calls, assumed_input, SatMul(calls, p.max_tokens));
  // Tool results (of the bundle's tools or the provider's) join the
  // conversation with sizes nobody knows before the run.
  if (!p.tools.empty() || inputs == nullptr) call.input_tokens = std::nullopt;
  ModelUsage out{{p.model, call}};
  if (!p.output_schema.json.empty()) {
    // The answer it reads is at most the node's own output limit.
    out[std::string(kExtractionModel)] += KnownCalls(
        1,
        TokensOf(kExtractionPrompt.size() + p.output_schema.json.size() + kExtractionFrameChars) +
            p.max_tokens,
        kExtractionMaxTokens);
    // A repair sends the last request, the answer that did not match and,
    // in its own turn, the object read from that answer.
    if (calls > 0) {
      const int64_t last = SatAdd(first, SatMul(calls - 1, growth));
      out[p.model].repair = TokenCount{1, SatAdd(last, SatMul(2, p.max_tokens)), p.max_tokens};
    }
  }
  return out;
}

// A router's classification call; `assumed` as for PromptUsage.
Result<ModelUsage> DecideUsage(const bundle::DecideWithSettings& d, const Object* inputs,
                               const Object& assumed) {
  Result<std::string> prompt = exec::Render(d.prompt_text, assumed);
  if (!prompt && inputs != nullptr) return Fail(std::move(prompt.error()));
  size_t chars = kClassifySystem.size() + (prompt ? prompt->size() : d.prompt_text.size());
  for (const std::string& c : d.choices) chars += c.size();
  for (const llm::ContentBlock& block : CollectFileBlocks(assumed)) {
    chars += block.data ? block.data->size() : 0;
  }
  PlanUsage call =
      KnownCalls(1, TokensOf(chars), d.max_tokens > 0 ? d.max_tokens : bundle::kDecisionMaxTokens);
  if (inputs == nullptr) call.input_tokens = std::nullopt;
  return ModelUsage{{d.model, call}};
}

class Planner {
 public:
  // Which nodes every choice of the open routers leads to, per walk (by
  // the `within` of its scope), as a first pass over the same values found.
  using CertainNodes = std::map<std::string, std::set<std::string>, std::less<>>;

  Planner(const bundle::Bundle& b, const PlanOptions& o, CertainNodes certain)
      : b_(b), o_(o), certain_(std::move(certain)) {}

  // Walks `s` from `start` as the runner does, each node at most once; a
  // router whose choice is not known leads to every target it may take,
  // and the nodes after it are conditional unless every choice reaches
  // them. Stops following a path after `to`.
  void Walk(Scope& s, std::deque<std::string> start, std::set<std::string> visited,
            const std::string& to) {
    WalkRecord& record = walks_[s.within];
    record = WalkRecord{.start = start, .visited = visited, .to = to};
    const auto certain = certain_.find(s.within);
    const bool base = s.conditional;
    std::deque<std::pair<std::string, bool>> frontier;
    for (std::string& name : start) frontier.emplace_back(std::move(name), false);
    while (!frontier.empty() && !plan_.cut) {
      auto [name, conditional] = std::move(frontier.front());
      frontier.pop_front();
      if (!visited.insert(name).second) continue;
      if (certain != certain_.end() && certain->second.contains(name)) conditional = false;
      s.conditional = base || conditional;
      Next next = Site(s, name);
      record.next[name] = next;
      if (!to.empty() && name == to) continue;
      for (std::string& target : next.targets) {
        frontier.emplace_back(std::move(target), conditional || next.branching);
      }
    }
    s.conditional = base;
  }

  // The nodes every choice of the open routers of each walk reaches.
  CertainNodes Certain() const {
    CertainNodes out;
    for (const auto& [within, record] : walks_) out[within] = record.Certain();
    return out;
  }

  Plan Finish() && {
    for (const PlanStep& step : plan_.steps) {
      plan_.total += step.usage;
      for (const auto& [model, usage] : step.by_model) plan_.by_model[model] += usage;
    }
    if (plan_.cut) {
      plan_.total.model_calls = plan_.total.input_tokens = plan_.total.output_tokens =
          plan_.total.assumed_input_tokens = std::nullopt;
      plan_.total.repair = std::nullopt;
    }
    plan_.assumptions = Assumptions();
    return std::move(plan_);
  }

 private:
  // Which assumptions the counted calls rest on.
  struct Assumed {
    bool calls = false;      // any model call
    bool stand_ins = false;  // a request holds an input not known before the run
    bool tool_results = false;
    bool tool_loop = false;
    bool retries = false;
    bool schema = false;    // extraction and repair calls
    bool one_item = false;  // calls in runs whose number is not known
  };

  std::vector<std::string> Assumptions() const {
    std::vector<std::string> out;
    if (assumed_.calls) {
      out.push_back(std::to_string(kCharsPerToken) +
                    " characters a token of the rendered prompts, tool definitions and files");
      out.push_back("every call answers with its full max_tokens");
    }
    if (assumed_.stand_ins) {
      out.push_back(
          "an input not known before the run (a model's answer, a tool's result, an "
          "item) is " +
          std::to_string(kAssumedInputTokens) + " tokens");
    }
    if (assumed_.tool_results) {
      out.push_back("a tool result is " + std::to_string(o_.tool_result_tokens) +
                    " tokens (--assume-tool-tokens, default " +
                    std::to_string(kDefaultToolResultTokens) + ")");
    }
    if (assumed_.tool_loop) {
      out.push_back(
          "a tool loop runs all its max_tool_iterations turns, and every turn sends the "
          "conversation so far again: the first request and, per earlier turn, an answer of "
          "max_tokens and one tool result");
    }
    if (assumed_.retries) out.push_back("a node with retry:N makes all its N+1 attempts");
    if (assumed_.schema) {
      out.push_back(
          "every run of a node with an output_schema makes the structured-output extraction "
          "call");
      out.push_back(
          "at_most, not estimate: every run of a node with an output_schema makes one schema "
          "repair call, sending the conversation, its answer and the object read from it, and "
          "answering with up to max_tokens");
    }
    if (assumed_.one_item) {
      out.push_back(
          "estimate: one item where the items of a map or loop are not known before the run "
          "(at_most: unbounded)");
    }
    if (plan_.cut) {
      out.push_back("estimate: the first " + std::to_string(kMaxPlanSteps) +
                    " executions only, where the plan was cut (at_most: unbounded)");
    }
    return out;
  }

  struct Next {
    std::vector<std::string> targets{};
    bool branching = false;  // a router whose choice is not known
  };

  // One walk as planned: where it started and where each node led.
  struct WalkRecord {
    std::deque<std::string> start{};
    std::set<std::string> visited{};
    std::string to{};
    std::map<std::string, Next, std::less<>> next{};

    // The nodes that run whatever the open routers choose: the walk is
    // followed once per choice (up to a budget; past it, none is certain)
    // and the nodes of all the runs kept.
    std::set<std::string> Certain() const {
      std::optional<std::set<std::string>> common;
      size_t budget = 4096;
      std::function<void(std::deque<std::string>, std::set<std::string>, std::set<std::string>)>
          follow = [&](std::deque<std::string> frontier, std::set<std::string> seen,
                       std::set<std::string> ran) {
            while (!frontier.empty()) {
              std::string name = std::move(frontier.front());
              frontier.pop_front();
              if (!seen.insert(name).second) continue;
              ran.insert(name);
              auto it = next.find(name);
              if ((!to.empty() && name == to) || it == next.end()) continue;
              if (it->second.branching && it->second.targets.size() > 1) {
                for (const std::string& target : it->second.targets) {
                  if (budget == 0) return;
                  --budget;
                  std::deque<std::string> choice = frontier;
                  choice.push_back(target);
                  follow(std::move(choice), seen, ran);
                }
                return;
              }
              for (const std::string& target : it->second.targets) frontier.push_back(target);
            }
            if (!common) {
              common = std::move(ran);
            } else {
              std::erase_if(*common, [&](const std::string& n) { return !ran.contains(n); });
            }
          };
      follow(start, visited, {});
      if (budget == 0 || !common) return {};
      return *std::move(common);
    }
  };

  // Plans one execution of node `name` in `s`, with the executions it runs
  // inside itself after it; records its output in `s` when it is known.
  Next Site(Scope& s, const std::string& name) {
    if (plan_.steps.size() >= kMaxPlanSteps) {
      plan_.cut = true;
      return {};
    }
    PlanStep step{.id = name, .within = s.within, .runs = s.repeat, .conditional = s.conditional};
    const size_t index = plan_.steps.size();
    plan_.steps.emplace_back();
    auto finish = [&](Next next) {
      plan_.steps[index] = std::move(step);
      return next;
    };

    auto entry = s.flow.nodes.find(name);
    if (entry == s.flow.nodes.end()) {
      step.note = "not a node of the flow: the run fails here";
      return finish({});
    }
    const std::string& ref = entry->second;
    const bundle::Node* node = b_.FindNode(ref);
    if (node == nullptr) {
      step.note = Quote(ref) + " not found in bundle: the run fails here";
      return finish({});
    }
    step.type = node->type;

    const bool known = InputsKnown(s, *node);
    const Result<Object> inputs = known ? exec::ResolveNodeInputs(*node, s.ctx)
                                        : Result<Object>(Fail("inputs not known before the run"));
    const Object* known_inputs = known && inputs ? &*inputs : nullptr;
    int64_t attempts = 1;
    if (node->on_error_policy && node->on_error_policy->kind == bundle::OnErrorKind::kRetry) {
      attempts += node->on_error_policy->retries;
    }

    std::optional<Value> output;
    bool served = false;
    if (node->type == "prompt" || node->type == "router") {
      if (o_.pool != nullptr && !known) {
        step.reused = std::nullopt;
      } else if (std::string fp = FingerprintOf(ref, *node, known_inputs); fp.empty()) {
        step.reused = false;
      } else if (std::optional<Value> hit = o_.pool->Get(fp)) {
        step.reused = served = true;
        output = std::move(hit);
      } else {
        // An output banked earlier in the same run serves this one too.
        step.reused = served = banked_.contains(fp);
        banked_.insert(std::move(fp));
      }
    }

    Next next;
    if (std::optional<std::string> edge = NextOf(s.flow, name)) next.targets.push_back(*edge);
    std::optional<ModelUsage> usage = ModelUsage{};
    auto count = [&](Result<ModelUsage> u) {
      if (u) {
        usage = *std::move(u);
      } else {
        step.note = "fails: " + u.error().Message();
      }
    };

    // The inputs that estimates render requests over.
    auto estimate_inputs = [&] {
      return known_inputs != nullptr ? *known_inputs : AssumedInputs(s, *node);
    };
    if (auto p = bundle::SettingsAs<bundle::PromptSettings>(node->settings); p) {
      step.model = (*p)->model;
      if (!served) {
        count(PromptUsage(b_, **p, known_inputs, estimate_inputs(), o_.tool_result_tokens));
        if (!usage->empty()) {
          assumed_.stand_ins = assumed_.stand_ins || known_inputs == nullptr;
          for (const std::string& t : (*p)->tools) {
            assumed_.tool_results = true;
            assumed_.tool_loop = assumed_.tool_loop || t.find(':') == std::string::npos;
          }
          assumed_.schema = assumed_.schema || !(*p)->output_schema.json.empty();
        }
      }
    } else if (auto r = bundle::SettingsAs<bundle::RouterSettings>(node->settings); r) {
      if ((*r)->decide_with) step.model = (*r)->decide_with->model;
      for (const bundle::RouterBranch& branch : (*r)->branches) {
        if (std::find(step.may_go_to.begin(), step.may_go_to.end(), branch.goto_target) ==
            step.may_go_to.end()) {
          step.may_go_to.push_back(branch.goto_target);
        }
      }
      if (!served && (*r)->decide_with) {
        count(DecideUsage(*(*r)->decide_with, known_inputs, estimate_inputs()));
        assumed_.stand_ins = assumed_.stand_ins || (!usage->empty() && known_inputs == nullptr);
      }
      if (!served && !(*r)->decide_with && known) {
        Result<Value> routed = ExecuteRouter(RunContext(), name, nullptr, *node, inputs);
        if (routed) {
          output = *std::move(routed);
        } else {
          step.note = "fails: " + routed.error().Message();
        }
      }
      next = Route(step, output);
    } else if (!served && known && node->type == "transform") {
      if (Result<Value> shaped = ExecuteTransform(s.ctx, *node, inputs); shaped) {
        output = *std::move(shaped);
      }
    } else if (auto m = bundle::SettingsAs<bundle::MapSettings>(node->settings); m) {
      output = Items(s, name, (*m)->over, (*m)->as, (*m)->do_node, std::nullopt, step);
      if ((*m)->concurrency.value_or(0) < 2) s.unknown.insert((*m)->do_node);
    } else if (auto l = bundle::SettingsAs<bundle::LoopSettings>(node->settings); l) {
      const bool grows = !(*l)->append_from.empty() || (*l)->until.has_value();
      std::optional<Value> items =
          Items(s, name, (*l)->over, (*l)->as, (*l)->do_node,
                grows ? std::optional<int64_t>((*l)->max_iterations) : std::nullopt, step);
      if (items && !grows) {
        Object out;
        out.Set((*l)->accumulate.empty() ? "items" : (*l)->accumulate,
                items->AsObject().Find("items") != nullptr ? *items->AsObject().Find("items")
                                                           : Value());
        output = Value::FromObject(std::move(out));
      }
      s.unknown.insert((*l)->do_node);
    } else if (auto par = bundle::SettingsAs<bundle::ParallelSettings>(node->settings); par) {
      Object out;
      bool all = true;
      for (const auto& [branch, target] : (*par)->branches) {
        Scope body = s.Body(name + "." + branch, s.repeat, s.assumed_repeat);
        Site(body, target);
        std::optional<Value> v =
            body.unknown.contains(target) ? std::nullopt : body.ctx.NodeOutput(target);
        all = all && v.has_value();
        if (v) out.Set(branch, *v);
      }
      if (all) output = Value::FromObject(std::move(out));
    } else if (auto sub = bundle::SettingsAs<bundle::SubflowSettings>(node->settings); sub) {
      output = Subflow(s, name, (*sub)->flow, known_inputs, known, step);
    } else if (!node->settings) {
      step.note = "fails: " + node->settings.error().Message();
    }

    if (usage && !usage->empty()) {
      for (auto& [model, u] : *usage) {
        step.by_model[model] = Scaled(Scaled(u, attempts, attempts), s.repeat, s.assumed_repeat);
        step.usage += step.by_model[model];
      }
      assumed_.calls = true;
      assumed_.retries = assumed_.retries || attempts > 1;
      assumed_.one_item = assumed_.one_item || !s.repeat;
    }
    // A node that fails ends the run there, unless its policy skips it.
    const bool skips =
        node->on_error_policy && node->on_error_policy->kind == bundle::OnErrorKind::kSkip;
    if (step.note.starts_with("fails: ") && !skips) next = {};
    if (output) {
      s.ctx.SetNodeOutput(name, *output);
      s.unknown.erase(name);
    } else {
      s.unknown.insert(name);
    }
    return finish(std::move(next));
  }

  // The runner's fingerprint of an execution over `inputs`; "" when the
  // plan has no pool, the inputs are not known or did not resolve, or the
  // node's folder could not be hashed: the run then neither reuses nor
  // banks.
  std::string FingerprintOf(const std::string& ref, const bundle::Node& node,
                            const Object* inputs) const {
    if (o_.pool == nullptr || inputs == nullptr || !node.digests) return "";
    return runstate::Fingerprint(ref, *node.digests, *inputs, o_.advisory, node).value_or("");
  }

  static std::optional<std::string> NextOf(const bundle::Flow& flow, const std::string& name) {
    std::optional<std::string> next;
    for (const bundle::Edge& e : flow.edges) {
      if (e.from == name) next = e.to;
    }
    return next;
  }

  // A router goes where its known output says, else to any of its targets.
  static Next Route(PlanStep& step, std::optional<Value>& output) {
    if (output) {
      if (const Object* o = output->IfObject()) {
        if (const Value* target = o->Find("_goto"); target != nullptr && target->IsString()) {
          step.goes_to = target->AsString();
          Object rest = *o;
          rest.Erase("_goto");
          output = Value::FromObject(std::move(rest));
          return {{step.goes_to}, false};
        }
      }
    }
    if (!step.note.empty()) return {};
    return {step.may_go_to, true};
  }

  // Plans the body runs of a map or loop node: one per item when the items
  // are known (and the loop cannot grow, `limit` absent), else one for all
  // of them, at most `limit` (nullopt: unbounded). Returns {"items": [...]}
  // when every item's output is known.
  std::optional<Value> Items(Scope& s, const std::string& name, const std::string& over,
                             const std::string& as, const std::string& do_node,
                             std::optional<int64_t> limit, PlanStep& step) {
    if (!s.Known(over) || limit) {
      Scope body =
          s.Body(name + "[*]", Times(s.repeat, limit), SatMul(s.assumed_repeat, limit.value_or(1)));
      body.unknown.insert(as);
      if (!s.Known(over)) step.note = "items not known before the run";
      Site(body, do_node);
      return std::nullopt;
    }
    Result<Value> items = exec::Resolve(s.ctx, over);
    if (!items || !items->IsArray()) {
      step.note = "fails: 'over' does not resolve to an array";
      return std::nullopt;
    }
    Array outputs;
    bool all = true;
    for (size_t i = 0; i < items->AsArray().size() && !plan_.cut; ++i) {
      Scope body = s.Body(name + "[" + std::to_string(i) + "]", s.repeat, s.assumed_repeat);
      body.ctx.SetIterVar(as, items->AsArray()[i]);
      body.unknown.erase(as);
      Site(body, do_node);
      std::optional<Value> v =
          body.unknown.contains(do_node) ? std::nullopt : body.ctx.NodeOutput(do_node);
      all = all && v.has_value();
      if (v) outputs.push_back(*v);
    }
    if (!all) return std::nullopt;
    Object out;
    out.Set("items", Value::FromArray(std::move(outputs)));
    return Value::FromObject(std::move(out));
  }

  // Plans the flow `ref` a subflow node runs, from its entry to its end.
  std::optional<Value> Subflow(Scope& s, const std::string& name, const std::string& ref,
                               const Object* inputs, bool known, PlanStep& step) {
    if (s.depth + 1 > kMaxSubflowDepth) {
      step.note = "fails: subflows nest deeper than " + std::to_string(kMaxSubflowDepth);
      return std::nullopt;
    }
    const bundle::Flow* flow = b_.FindFlow(ref);
    if (flow == nullptr) {
      step.note = "fails: flow " + Quote(ref) + " not found in bundle";
      return std::nullopt;
    }
    Scope sub{.flow = *flow,
              .ctx = exec::ExecutionContext(inputs != nullptr ? *inputs : Object()),
              .inputs_known = known && inputs != nullptr,
              .within = Joined(s.within, name),
              .repeat = s.repeat,
              .assumed_repeat = s.assumed_repeat,
              .depth = s.depth + 1,
              .conditional = s.conditional};
    Walk(sub, {flow->entry}, {}, "");
    for (const auto& [out, binding] : flow->outputs) {
      if (binding.from_any) {
        for (const std::string& path : *binding.from_any) {
          if (!sub.Known(path)) return std::nullopt;
        }
      } else if (!sub.Known(binding.from)) {
        return std::nullopt;
      }
    }
    Result<Object> outputs = ResolveFlowOutputs(sub.ctx, *flow);
    if (!outputs) return std::nullopt;
    return Value::FromObject(*std::move(outputs));
  }

  const bundle::Bundle& b_;
  const PlanOptions& o_;
  CertainNodes certain_;
  std::map<std::string, WalkRecord, std::less<>> walks_;
  std::set<std::string> banked_;  // fingerprints this run banks before they are asked for
  Assumed assumed_;
  Plan plan_;
};

Result<const bundle::Flow*> EntryFlowOf(const bundle::Bundle& b) {
  const std::string& entry = b.manifest.entry;
  bundle::Ref ref = bundle::ParseRef(entry);
  if (!ref.ok) return Fail("manifest.entry " + Quote(entry) + ": invalid name@version format");
  auto by_name = b.flows.find(ref.name);
  if (by_name == b.flows.end()) return Fail("flow " + Quote(ref.name) + " not found in bundle");
  auto by_version = by_name->second.find(ref.version);
  if (by_version == by_name->second.end()) {
    return Fail("flow " + Quote(ref.name) + " version " + Quote(ref.version) +
                " not found in bundle");
  }
  return &by_version->second;
}

}  // namespace

Result<Plan> MakePlan(const bundle::Bundle& b, const PlanOptions& opts) {
  const runstate::Snapshot* snap = opts.resume;
  if (snap != nullptr) {
    if (snap->bundle_version != b.manifest.bundle_version) {
      return Fail("bundle version mismatch: snapshot=" + Quote(snap->bundle_version) +
                  " bundle=" + Quote(b.manifest.bundle_version));
    }
    if (snap->flow_ref != b.manifest.entry) {
      return Fail("flow ref mismatch: snapshot=" + Quote(snap->flow_ref) +
                  " bundle=" + Quote(b.manifest.entry));
    }
  }
  Result<const bundle::Flow*> flow = EntryFlowOf(b);
  if (!flow) return Fail(std::move(flow.error()));

  // Twice over the same values: the first walk finds which nodes every
  // open router choice reaches, the second marks only the others.
  auto walk = [&](Planner& planner) {
    Object inputs = snap != nullptr ? snap->inputs : opts.inputs;
    exec::CoerceDeclaredInputs(inputs, (*flow)->inputs);
    exec::ApplyInputDefaults(inputs, **flow);
    Scope top{.flow = **flow, .ctx = exec::ExecutionContext(std::move(inputs))};
    for (const auto& [name, output] : snap != nullptr ? snap->node_outputs : opts.seed_outputs) {
      top.ctx.SetNodeOutput(name, output);
    }
    std::deque<std::string> frontier;
    std::set<std::string> visited;
    if (snap != nullptr) {
      frontier.assign(snap->frontier.begin(), snap->frontier.end());
      visited.insert(snap->visited.begin(), snap->visited.end());
    } else {
      frontier.push_back(opts.from.empty() ? (*flow)->entry : opts.from);
    }
    planner.Walk(top, std::move(frontier), std::move(visited), opts.to);
  };
  Planner first(b, opts, {});
  walk(first);
  Planner planner(b, opts, first.Certain());
  walk(planner);
  return std::move(planner).Finish();
}

}  // namespace norvale::engine
