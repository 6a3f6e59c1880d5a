#include "engine/plan.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <set>
#include <utility>

#include "base/quote.h"
#include "engine/extract.h"
#include "engine/internal/runner.h"
#include "engine/prompt_request.h"
#include "engine/router.h"
#include "engine/router_llm.h"
#include "engine/transform.h"
#include "exec/node_inputs.h"
#include "exec/path_expr.h"
#include "runstate/fingerprint.h"
#include "runstate/prior_outputs.h"

namespace norvale::engine {

PlanUsage& PlanUsage::operator+=(const PlanUsage& other) {
  auto add = [](std::optional<int64_t>& a, const std::optional<int64_t>& b) {
    a = a && b ? std::optional<int64_t>(*a + *b) : std::nullopt;
  };
  add(model_calls, other.model_calls);
  add(input_tokens, other.input_tokens);
  add(output_tokens, other.output_tokens);
  return *this;
}

namespace {

// The lines the extraction fallback puts around the schema and the answer.
constexpr size_t kExtractionFrameChars = 76;

// `a` times `n`; unknown when either is, except that nothing times 0 is 0.
std::optional<int64_t> Times(std::optional<int64_t> a, std::optional<int64_t> n) {
  if ((a && *a == 0) || (n && *n == 0)) return 0;
  if (!a || !n) return std::nullopt;
  return *a * *n;
}

PlanUsage Scaled(const PlanUsage& u, std::optional<int64_t> n) {
  return {Times(u.model_calls, n), Times(u.input_tokens, n), Times(u.output_tokens, n)};
}

int64_t TokensOf(size_t chars) {
  return static_cast<int64_t>((chars + kCharsPerToken - 1) / kCharsPerToken);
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
  int depth = 0;
  bool conditional = false;

  bool Known(std::string_view path) const {
    std::string_view root = PathRoot(path);
    if (root == "inputs") return inputs_known;
    return !unknown.contains(root);
  }

  // A scope for one body run (a map or loop item, a parallel branch) of
  // this flow, over a copy of its values.
  Scope Body(std::string where, std::optional<int64_t> runs) const {
    return Scope{.flow = flow,
                 .ctx = ctx.Clone(),
                 .unknown = unknown,
                 .inputs_known = inputs_known,
                 .within = within.empty() ? std::move(where) : within + " > " + where,
                 .repeat = runs,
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

using ModelUsage = std::map<std::string, PlanUsage>;

// One attempt of a prompt node that is not served: its calls (the tool
// loop's limit with tools of the bundle, else one), their output limit and,
// with known inputs and no tools, the size of its request; plus the
// extraction fallback of a node with an output schema.
Result<ModelUsage> PromptUsage(const bundle::PromptSettings& p, const Object* inputs) {
  bool loop = false;
  for (const std::string& t : p.tools) loop = loop || t.find(':') == std::string::npos;
  PlanUsage call;
  call.model_calls = loop ? p.max_tool_iterations : 1;
  call.output_tokens = *call.model_calls * p.max_tokens;
  // Tool results (of the bundle's tools or the provider's) join the
  // conversation with sizes nobody knows before the run.
  call.input_tokens = std::nullopt;
  if (p.tools.empty() && inputs != nullptr) {
    Result<llm::CompletionRequest> req = BuildCompletionRequest(p, *inputs);
    if (!req) return Fail(std::move(req.error()));
    call.input_tokens = TokensOf(RequestChars(*req));
  }
  ModelUsage out{{p.model, call}};
  if (!p.output_schema.json.empty()) {
    // The answer it reads is at most the node's own output limit.
    out[std::string(kExtractionModel)] += PlanUsage{
        1,
        TokensOf(kExtractionPrompt.size() + p.output_schema.json.size() + kExtractionFrameChars) +
            p.max_tokens,
        kExtractionMaxTokens};
  }
  return out;
}

// A router's classification call.
Result<ModelUsage> DecideUsage(const bundle::DecideWithSettings& d, const Object* inputs) {
  PlanUsage call{1, std::nullopt, d.max_tokens > 0 ? d.max_tokens : bundle::kDecisionMaxTokens};
  if (inputs != nullptr) {
    Result<std::string> prompt = exec::Render(d.prompt_text, *inputs);
    if (!prompt) return Fail(std::move(prompt.error()));
    size_t chars = kClassifySystem.size() + prompt->size();
    for (const std::string& c : d.choices) chars += c.size();
    for (const llm::ContentBlock& block : CollectFileBlocks(*inputs)) {
      chars += block.data ? block.data->size() : 0;
    }
    call.input_tokens = TokensOf(chars);
  }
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
    if (plan_.cut) plan_.total = {std::nullopt, std::nullopt, std::nullopt};
    return std::move(plan_);
  }

 private:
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

    if (auto p = bundle::SettingsAs<bundle::PromptSettings>(node->settings); p) {
      step.model = (*p)->model;
      if (!served) count(PromptUsage(**p, known_inputs));
    } else if (auto r = bundle::SettingsAs<bundle::RouterSettings>(node->settings); r) {
      if ((*r)->decide_with) step.model = (*r)->decide_with->model;
      for (const bundle::RouterBranch& branch : (*r)->branches) {
        if (std::find(step.may_go_to.begin(), step.may_go_to.end(), branch.goto_target) ==
            step.may_go_to.end()) {
          step.may_go_to.push_back(branch.goto_target);
        }
      }
      if (!served && (*r)->decide_with) count(DecideUsage(*(*r)->decide_with, known_inputs));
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
        Scope body = s.Body(name + "." + branch, s.repeat);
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

    if (usage) {
      for (auto& [model, u] : *usage) {
        step.by_model[model] = Scaled(Scaled(u, attempts), s.repeat);
        step.usage += step.by_model[model];
      }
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
      Scope body = s.Body(name + "[*]", Times(s.repeat, limit));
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
      Scope body = s.Body(name + "[" + std::to_string(i) + "]", s.repeat);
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
