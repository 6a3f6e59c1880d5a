/*
 * Rebuilds a run as OpenTelemetry spans and sends them to a collector as OTLP JSON. The
 * environment is read into one settings object, which the span builder, the encoder and the
 * exporter work from. The builder keeps started spans in a list under a mutex, matches later
 * events to entries of that list, and passes a span to its callback when it ends. The exporter
 * holds finished spans in a bounded queue, from which a single worker takes batches to encode and
 * POST. Finish the builder before shutting the exporter down, since spans added after Shutdown are
 * dropped.
 */
#include "trace/otlp_export.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "base/text.h"
#include "base/value.h"
#include "json/json.h"

namespace norvale::trace {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "k=v,k2=v2" with the values percent-decoded; pairs without "=" or with an
// empty key are left out.
std::vector<std::pair<std::string, std::string>> ParsePairs(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    // The last item has no comma. Without this case npos + 1 would wrap to 0, substr would return
    // the same text and the loop would never end.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    // Splitting comes before decoding, so an encoded comma or equals sign stays inside its value:
    // "api-key=a%3Db%2Cc" gives the value "a=b,c". Only the first "=" divides, and "k=a=b" gives
    // "a=b".
    std::string key = PercentDecode(Trim(item.substr(0, eq)));
    if (key.empty()) continue;
    pairs.emplace_back(std::move(key), PercentDecode(Trim(item.substr(eq + 1))));
  }
  return pairs;
}

// At least one digit must not be zero, as W3C Trace Context calls an all-zero trace or span id
// invalid. The id generators below redraw until this holds.
bool IsLowerHex(std::string_view s, size_t n) {
  return s.size() == n &&
         std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }) &&
         s.find_first_not_of('0') != std::string_view::npos;
}

std::optional<std::string> NonEmpty(const EnvLookup& env, std::string_view name) {
  std::optional<std::string> v = env(name);
  if (v && Trim(*v).empty()) return std::nullopt;
  return v;
}

std::string Hex(uint64_t v) { return fmt::format("{:016x}", v); }

int64_t SystemNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The provider of a model string ("provider/model", a bare model meaning
// Anthropic's) under its OpenTelemetry name, and the model's own name.
std::pair<std::string, std::string> SplitModel(std::string_view model) {
  size_t slash = model.find('/');
  if (slash == std::string_view::npos) return {"anthropic", std::string(model)};
  std::string provider(model.substr(0, slash));
  if (provider == "gemini") provider = "gcp.gemini";
  return {provider, std::string(model.substr(slash + 1))};
}

bool IsContainer(std::string_view type) {
  return type == "map" || type == "loop" || type == "parallel" || type == "subflow";
}

std::string ToJson(const Value& v) { return json::Encode(v).value_or("null"); }

Value AttributeJson(const AttributeValue& value) {
  Object o;
  std::visit(
      [&o](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          o.Set("stringValue", Value::String(v));
        } else if constexpr (std::is_same_v<T, int64_t>) {
          o.Set("intValue", Value::String(std::to_string(v)));
        } else if constexpr (std::is_same_v<T, double>) {
          o.Set("doubleValue", Value::Number(v));
        } else if constexpr (std::is_same_v<T, bool>) {
          o.Set("boolValue", Value::Bool(v));
        } else {
          Array values;
          for (const std::string& s : v) {
            Object item;
            item.Set("stringValue", Value::String(s));
            values.push_back(Value::FromObject(std::move(item)));
          }
          Object array;
          array.Set("values", Value::FromArray(std::move(values)));
          o.Set("arrayValue", Value::FromObject(std::move(array)));
        }
      },
      value);
  return Value::FromObject(std::move(o));
}

Value AttributesJson(const Attributes& attributes) {
  Array out;
  for (const auto& [key, value] : attributes) {
    Object kv;
    kv.Set("key", Value::String(key));
    kv.Set("value", AttributeJson(value));
    out.push_back(Value::FromObject(std::move(kv)));
  }
  return Value::FromArray(std::move(out));
}

void SetAttribute(Attributes& attributes, std::string key, AttributeValue value) {
  for (auto& [k, v] : attributes) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  attributes.emplace_back(std::move(key), std::move(value));
}

// Whether `name` and `value` can stand in an HTTP header line as they are:
// a name of token characters, a value without control characters (a tab
// aside), so that no decoded "%0d%0a" can start a header of its own.
bool IsSafeHeader(std::string_view name, std::string_view value) {
  constexpr std::string_view kTokenMarks = "!#$%&'*+-.^_`|~";
  auto token_char = [&](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
           kTokenMarks.find(c) != std::string_view::npos;
  };
  auto control = [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7f;
  };
  return !name.empty() && std::ranges::all_of(name, token_char) &&
         std::ranges::none_of(value, control);
}

}  // namespace

// ---- Settings ----

std::optional<OtlpSettings> OtlpSettingsFromEnv(const EnvLookup& env) {
  if (std::optional<std::string> exporter = env("OTEL_TRACES_EXPORTER");
      exporter && Lower(Trim(*exporter)) == "none") {
    return std::nullopt;
  }
  OtlpSettings s;
  if (std::optional<std::string> url = NonEmpty(env, "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT")) {
    s.url = std::string(Trim(*url));
  } else if (std::optional<std::string> base = NonEmpty(env, "OTEL_EXPORTER_OTLP_ENDPOINT")) {
    // A base ending in ":4318/" and one ending in ":4318" both give ":4318/v1/traces". The traces
    // endpoint above is only trimmed and gets no path.
    std::string_view b = Trim(*base);
    while (b.ends_with('/')) b.remove_suffix(1);
    s.url = std::string(b) + "/v1/traces";
  } else {
    return std::nullopt;
  }

  // The traces-only headers add to the general ones, and win on a name
  // both give.
  std::vector<std::pair<std::string, std::string>> headers;
  // The order carries the precedence: the traces variable comes second, so its headers replace
  // general ones of the same name.
  for (std::string_view var : {"OTEL_EXPORTER_OTLP_HEADERS", "OTEL_EXPORTER_OTLP_TRACES_HEADERS"}) {
    for (auto& [k, v] : ParsePairs(env(var).value_or(""))) {
      if (!IsSafeHeader(k, v)) continue;
      // Names are compared without case, so "X-Team=red" replaces an earlier "x-team=blue". The
      // erase must come before the move below, because the lambda still reads k.
      auto same = [&k](const auto& h) { return Lower(h.first) == Lower(k); };
      std::erase_if(headers, same);
      headers.emplace_back(std::move(k), std::move(v));
    }
  }
  for (const auto& [k, v] : headers) s.headers.push_back(k + ": " + v);

  for (std::string_view var : {"OTEL_EXPORTER_OTLP_TRACES_TIMEOUT", "OTEL_EXPORTER_OTLP_TIMEOUT"}) {
    std::optional<std::string> text = NonEmpty(env, var);
    if (!text) continue;
    std::string_view t = Trim(*text);
    int64_t ms = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), ms);
    // The number must fill the whole text and be positive, so "250ms", "0" and a value too large
    // for int64 are passed over. The loop then tries the general variable, and failing that the
    // default stays.
    if (ec == std::errc() && end == t.data() + t.size() && ms > 0) {
      s.timeout = std::chrono::milliseconds(ms);
      break;
    }
  }

  s.resource_attributes = ParsePairs(env("OTEL_RESOURCE_ATTRIBUTES").value_or(""));
  for (const auto& [k, v] : s.resource_attributes) {
    if (k == "service.name") s.service_name = v;
  }
  if (std::optional<std::string> name = NonEmpty(env, "OTEL_SERVICE_NAME")) {
    s.service_name = std::string(Trim(*name));
  }
  // The name now lives in service_name alone. Left in the list, it would overwrite that field's
  // value when EncodeOtlpJson merges the two.
  std::erase_if(s.resource_attributes, [](const auto& kv) { return kv.first == "service.name"; });

  s.capture_content =
      Lower(Trim(env("OTEL_INSTRUMENTATION_GENAI_CAPTURE_MESSAGE_CONTENT").value_or(""))) == "true";

  // version "00": 00-<trace id>-<parent id>-<flags>.
  std::string parent = Lower(Trim(env("TRACEPARENT").value_or("")));
  // The length is 2 + 1 + 32 + 1 + 16 + 1 + 2 = 55, which puts the dashes at 2, 35 and 52. The two
  // flag digits are not examined. Both ids are taken or neither, so a parent does not come without
  // its trace.
  if (parent.size() == 55 && parent.starts_with("00-") && parent[35] == '-' && parent[52] == '-' &&
      IsLowerHex(std::string_view(parent).substr(3, 32), 32) &&
      IsLowerHex(std::string_view(parent).substr(36, 16), 16)) {
    s.trace_id = parent.substr(3, 32);
    s.parent_span_id = parent.substr(36, 16);
  }
  return s;
}

std::optional<OtlpSettings> OtlpSettingsFromProcessEnv() {
  return OtlpSettingsFromEnv([](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  });
}

// ---- Spans ----

const AttributeValue* Span::Attribute(std::string_view key) const {
  for (const auto& [k, v] : attributes) {
    if (k == key) return &v;
  }
  return nullptr;
}

std::string EncodeOtlpJson(const OtlpSettings& settings, const std::vector<Span>& spans) {
  Array span_values;
  for (const Span& span : spans) {
    Object o;
    o.Set("traceId", Value::String(span.trace_id));
    o.Set("spanId", Value::String(span.span_id));
    if (!span.parent_span_id.empty()) o.Set("parentSpanId", Value::String(span.parent_span_id));
    o.Set("name", Value::String(span.name));
    o.Set("kind", Value::Int(static_cast<int64_t>(span.kind)));
    // Nanoseconds since 1970 are around 1.7e18, past the 2^53 up to which a double holds every
    // integer, so they travel as strings.
    o.Set("startTimeUnixNano", Value::String(std::to_string(span.start_ns)));
    o.Set("endTimeUnixNano", Value::String(std::to_string(span.end_ns)));
    o.Set("attributes", AttributesJson(span.attributes));
    Array events;
    for (const SpanEvent& e : span.events) {
      Object ev;
      ev.Set("name", Value::String(e.name));
      ev.Set("timeUnixNano", Value::String(std::to_string(e.time_ns)));
      ev.Set("attributes", AttributesJson(e.attributes));
      events.push_back(Value::FromObject(std::move(ev)));
    }
    if (!events.empty()) o.Set("events", Value::FromArray(std::move(events)));
    Object status;
    if (span.status != SpanStatus::kUnset) {
      status.Set("code", Value::Int(static_cast<int64_t>(span.status)));
    }
    if (!span.status_message.empty()) status.Set("message", Value::String(span.status_message));
    o.Set("status", Value::FromObject(std::move(status)));
    span_values.push_back(Value::FromObject(std::move(o)));
  }

  // The service name goes in first, and SetAttribute then folds in the rest, the later of two
  // equal keys winning.
  Attributes resource{{"service.name", settings.service_name}};
  for (const auto& [k, v] : settings.resource_attributes) SetAttribute(resource, k, v);
  Object resource_obj;
  resource_obj.Set("attributes", AttributesJson(resource));
  Object scope;
  scope.Set("name", Value::String("norvale"));
  Object scope_spans;
  scope_spans.Set("scope", Value::FromObject(std::move(scope)));
  scope_spans.Set("spans", Value::FromArray(std::move(span_values)));
  Object resource_spans;
  resource_spans.Set("resource", Value::FromObject(std::move(resource_obj)));
  resource_spans.Set("scopeSpans", Value::FromArray({Value::FromObject(std::move(scope_spans))}));
  Object body;
  body.Set("resourceSpans", Value::FromArray({Value::FromObject(std::move(resource_spans))}));
  return ToJson(Value::FromObject(std::move(body)));
}

SpanBuilder::SpanBuilder(const OtlpSettings& settings, std::function<void(Span)> on_end, Clock now)
    : parent_span_id_(settings.parent_span_id),
      capture_content_(settings.capture_content),
      on_end_(std::move(on_end)),
      now_(now ? std::move(now) : Clock(SystemNanos)),
      random_(std::random_device{}()) {
  // random_ is declared as guarded by mu_, so the lock is taken even here. trace_id_ is written
  // only in this constructor, which is why TraceId can read it without the lock.
  MutexLock lock(mu_);
  // A valid trace id from the caller is kept. With none, the loop joins two 64-bit draws into 32
  // digits.
  trace_id_ = settings.trace_id;
  while (!IsLowerHex(trace_id_, 32)) trace_id_ = Hex(random_()) + Hex(random_());
}

std::string SpanBuilder::NewSpanId() {
  std::string id;
  while (!IsLowerHex(id, 16)) id = Hex(random_());
  return id;
}

SpanBuilder::Open& SpanBuilder::Start(Role role, std::string name, std::string parent,
                                      int64_t now) {
  // New entries go at the end: NodeParent, FindNode and the flow-end branch rely on open_ being in
  // start order. The reference returned is good only until the next change to open_.
  Open& o = open_.emplace_back();
  o.role = role;
  o.span.trace_id = trace_id_;
  o.span.span_id = NewSpanId();
  o.span.parent_span_id = std::move(parent);
  o.span.name = std::move(name);
  o.span.start_ns = now;
  return o;
}

void SpanBuilder::End(size_t index, SpanStatus status, std::string message, int64_t now) {
  // The entry leaves the list before anything else, because EndCalls erases further entries and
  // could shift the index. Its open calls reach on_end_ before the span itself does.
  Open o = std::move(open_[index]);
  open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(index));
  // Calls a node left unanswered end with it.
  EndCalls(o.span.span_id, message.empty() ? "not finished" : message, now);
  // An error set earlier stays: a skipped node is marked failed first, and its later done event
  // does not turn it into a success. A message passed with kOk is dropped.
  if (o.span.status != SpanStatus::kError) {
    o.span.status = status;
    if (status == SpanStatus::kError) o.span.status_message = std::move(message);
  }
  // If the wall clock was set back meanwhile, the span ends at its own start and not before it.
  o.span.end_ns = std::max(now, o.span.start_ns);
  on_end_(std::move(o.span));
}

void SpanBuilder::EndCalls(const std::string& parent_id, const std::string& message, int64_t now) {
  for (size_t i = 0; i < open_.size();) {
    const Open& o = open_[i];
    if ((o.role == Role::kModel || o.role == Role::kTool) && o.span.parent_span_id == parent_id) {
      // End removes entry i and the next one moves into its place, so i stays. No call is given as
      // a parent, so the EndCalls inside End finds nothing and the recursion stops there.
      End(i, SpanStatus::kError, message, now);
    } else {
      ++i;
    }
  }
}

std::optional<size_t> SpanBuilder::FindNode(std::string_view node,
                                            bool without_open_model_call) const {
  // Picks the oldest open span of the name. For a model request it prefers one with no model call
  // open: when two runs of "p" each send a request, the first goes to the older span and the
  // second to the other. If all are busy, the oldest is taken.
  std::optional<size_t> first;
  for (size_t i = 0; i < open_.size(); ++i) {
    if (open_[i].role != Role::kNode || open_[i].node != node) continue;
    if (!first) first = i;
    if (!without_open_model_call) return i;
    const std::string& id = open_[i].span.span_id;
    bool busy = std::any_of(open_.begin(), open_.end(), [&id](const Open& o) {
      return o.role == Role::kModel && o.span.parent_span_id == id;
    });
    if (!busy) return i;
  }
  return first;
}

std::string SpanBuilder::NodeParent() const {
  // Scanning from the back finds the container started last. The run's entry counts as a
  // container, so a node outside any map or loop gets the run. With nothing open, the caller's
  // span id is used, or "" without one.
  for (size_t i = open_.size(); i-- > 0;) {
    if (open_[i].container) return open_[i].span.span_id;
  }
  for (const Open& o : open_) {
    if (o.role == Role::kRun) return o.span.span_id;
  }
  return parent_span_id_;
}

void SpanBuilder::OnEvent(const TraceEvent& e) {
  const int64_t now = now_();
  MutexLock lock(mu_);
  // Matches an end event to the oldest open call with the same node and attempt, and for tools the
  // same tool. Two calls equal in all of these cannot be told apart.
  auto find_call = [this, &e](Role role) REQUIRES(mu_) -> std::optional<size_t> {
    for (size_t i = 0; i < open_.size(); ++i) {
      const Open& o = open_[i];
      if (o.role == role && o.node == e.node && o.attempt == e.attempt &&
          (role != Role::kTool || o.tool == e.tool)) {
        return i;
      }
    }
    return std::nullopt;
  };

  if (e.event == kFlowStart) {
    // Found before Start, or the new run could turn up as its own parent. A flow that starts while
    // a container is open nests under that container.
    std::string parent = NodeParent();
    Open& o = Start(Role::kRun, "invoke_workflow " + e.flow, std::move(parent), now);
    o.container = true;
    Attributes& a = o.span.attributes;
    a.emplace_back("gen_ai.operation.name", std::string("invoke_workflow"));
    a.emplace_back("norvale.flow", e.flow);
    a.emplace_back("norvale.bundle", e.bundle);
    if (!e.run_id.empty()) a.emplace_back("norvale.run_id", e.run_id);
  } else if (e.event == kFlowDone || e.event == kFlowError) {
    const bool ok = e.event == kFlowDone;
    // Ends the run started last. Entries behind it close from the back, so children end before
    // their parents and index i stays valid. Even when the run succeeded, these leftovers are
    // marked failed.
    for (size_t i = open_.size(); i-- > 0;) {
      if (open_[i].role == Role::kRun) {
        // What the run left open ends with it.
        while (open_.size() > i + 1) {
          End(open_.size() - 1, SpanStatus::kError, ok ? "not finished" : e.error, now);
        }
        End(i, ok ? SpanStatus::kOk : SpanStatus::kError, e.error, now);
        break;
      }
    }
  } else if (e.event == kNodeStart) {
    std::string parent = NodeParent();
    Open& o = Start(Role::kNode, e.node, std::move(parent), now);
    o.node = e.node;
    o.container = IsContainer(e.node_type);
    o.span.attributes.emplace_back("norvale.node.type", e.node_type);
    if (!e.fingerprint.empty()) {
      o.span.attributes.emplace_back("norvale.node.fingerprint", e.fingerprint);
    }
  } else if (e.event == kNodeDone) {
    if (std::optional<size_t> i = FindNode(e.node, false)) {
      if (e.reused) open_[*i].span.attributes.emplace_back("norvale.node.reused", true);
      End(*i, SpanStatus::kOk, "", now);
    }
  } else if (e.event == kNodeError) {
    if (std::optional<size_t> i = FindNode(e.node, false))
      End(*i, SpanStatus::kError, e.error, now);
  } else if (e.event == kNodeSkip || e.event == kNodeRetry) {
    if (std::optional<size_t> i = FindNode(e.node, false)) {
      // A copy, because EndCalls erases entries: the index may then be off and a reference into
      // open_ would dangle. The loop below finds the node again by this id.
      const std::string id = open_[*i].span.span_id;
      EndCalls(id, e.error, now);
      for (Open& o : open_) {
        if (o.span.span_id != id) continue;
        SpanEvent ev{.name = std::string(e.event), .time_ns = now};
        ev.attributes.emplace_back("exception.message", e.error);
        // A retry leaves the node open for its next attempt. A skip marks it failed but leaves it
        // open as well, for a later done event to close.
        if (e.event == kNodeRetry) {
          ev.attributes.emplace_back("norvale.attempt", e.attempt);
          ev.attributes.emplace_back("norvale.max_retries", e.max_retries);
        } else {
          o.span.status = SpanStatus::kError;
          o.span.status_message = e.error;
          o.span.attributes.emplace_back("norvale.node.skipped", true);
        }
        o.span.events.push_back(std::move(ev));
      }
    }
  } else if (e.event == kLLMRequest) {
    std::optional<size_t> node = FindNode(e.node, true);
    std::string parent = node ? open_[*node].span.span_id : NodeParent();
    Open& o = Start(Role::kModel, "chat " + e.model, std::move(parent), now);
    o.node = e.node;
    o.attempt = e.attempt;
    o.span.kind = SpanKind::kClient;
    auto [provider, model] = SplitModel(e.model);
    Attributes& a = o.span.attributes;
    a.emplace_back("gen_ai.operation.name", std::string("chat"));
    a.emplace_back("gen_ai.provider.name", provider);
    a.emplace_back("gen_ai.request.model", model);
    if (const Value* t = e.inputs.Find("temperature"); t != nullptr && t->IsNumber()) {
      a.emplace_back("gen_ai.request.temperature", t->AsNumber());
    }
    if (e.attempt > 0) a.emplace_back("norvale.iteration", e.attempt);
    if (capture_content_) {
      if (const Value* m = e.inputs.Find("messages"); m != nullptr) {
        a.emplace_back("gen_ai.input.messages", ToJson(*m));
      }
      if (const Value* s = e.inputs.Find("system"); s != nullptr) {
        a.emplace_back("gen_ai.system_instructions", ToJson(*s));
      }
    }
  } else if (e.event == kLLMResponse) {
    // A response with no matching open call, such as one a retry has already ended, is ignored.
    if (std::optional<size_t> i = find_call(Role::kModel)) {
      Attributes& a = open_[*i].span.attributes;
      a.emplace_back("gen_ai.response.model", SplitModel(e.model).second);
      a.emplace_back("gen_ai.usage.input_tokens", e.input_tokens);
      a.emplace_back("gen_ai.usage.output_tokens", e.output_tokens);
      if (capture_content_) {
        Object part;
        part.Set("type", Value::String("text"));
        const Value* text = e.output.Find("text");
        part.Set("content", text != nullptr ? *text : Value::String(""));
        Object message;
        message.Set("role", Value::String("assistant"));
        message.Set("parts", Value::FromArray({Value::FromObject(std::move(part))}));
        a.emplace_back("gen_ai.output.messages",
                       ToJson(Value::FromArray({Value::FromObject(std::move(message))})));
      }
      End(*i, SpanStatus::kOk, "", now);
    }
  } else if (e.event == kToolStart) {
    std::optional<size_t> node = FindNode(e.node, false);
    std::string parent = node ? open_[*node].span.span_id : NodeParent();
    Open& o = Start(Role::kTool, "execute_tool " + e.tool, std::move(parent), now);
    o.node = e.node;
    o.tool = e.tool;
    o.attempt = e.attempt;
    o.span.attributes.emplace_back("gen_ai.operation.name", std::string("execute_tool"));
    o.span.attributes.emplace_back("gen_ai.tool.name", e.tool);
    if (e.attempt > 0) o.span.attributes.emplace_back("norvale.iteration", e.attempt);
  } else if (e.event == kToolDone || e.event == kToolError) {
    if (std::optional<size_t> i = find_call(Role::kTool)) {
      End(*i, e.event == kToolDone ? SpanStatus::kOk : SpanStatus::kError, e.error, now);
    }
  }
}

void SpanBuilder::Finish() {
  const int64_t now = now_();
  MutexLock lock(mu_);
  while (!open_.empty()) End(open_.size() - 1, SpanStatus::kError, "not finished", now);
}

// ---- Export ----

// Batches a slow collector may fall behind by before new spans are dropped.
constexpr size_t kMaxQueuedBatches = 64;

OtlpExporter::OtlpExporter(OtlpSettings settings, std::shared_ptr<const net::HttpClient> http,
                           std::function<void(std::string_view)> warn, size_t batch_size,
                           std::chrono::milliseconds interval)
    : settings_(std::move(settings)),
      http_(std::move(http)),
      warn_(std::move(warn)),
      batch_size_(std::max<size_t>(batch_size, 1)),
      interval_(interval),
      worker_(RunContext(), 1) {
  worker_.Go([this](const RunContext& ctx) { return Worker(ctx); });
}

OtlpExporter::~OtlpExporter() { Shutdown(); }

// With the default batch size the queue holds at most 512 * 64 = 32768 spans. The worker is woken
// only for a full batch; fewer spans wait for the interval to pass.
void OtlpExporter::Add(Span span) {
  MutexLock lock(mu_);
  // A collector that cannot keep up loses spans, never the run's memory.
  if (closing_ || queue_.size() >= batch_size_ * kMaxQueuedBatches) return;
  queue_.push_back(std::move(span));
  if (queue_.size() >= batch_size_) wake_.NotifyAll();
}

void OtlpExporter::Shutdown() {
  // shut_down_ is not under the lock, so calls to Shutdown and the destructor must not overlap.
  if (shut_down_) return;
  shut_down_ = true;
  {
    MutexLock lock(mu_);
    closing_ = true;
    // One deadline covers everything still queued, not each batch: with the default timeout of 10
    // s the remaining batches share those 10 s. It is set with closing_ under one lock, so the
    // worker sees both or neither.
    deadline_ = std::chrono::steady_clock::now() + settings_.timeout;
    wake_.NotifyAll();
  }
  (void)worker_.Wait();
}

Result<void> OtlpExporter::Worker(const RunContext&) {
  for (;;) {
    std::vector<Span> batch;
    std::chrono::milliseconds timeout = settings_.timeout;
    bool last = false;
    {
      // The lock covers only taking the batch, and the POST runs after its release, so Add is not
      // held up by the collector.
      MutexLock lock(mu_);
      wake_.WaitFor(mu_, interval_,
                    [this]() REQUIRES(mu_) { return closing_ || queue_.size() >= batch_size_; });
      // Judged before the batch is removed. With a batch size of 2 and 5 spans at shutdown, the
      // rounds take 2, 2 and 1, and only the third is the last.
      last = closing_ && queue_.size() <= batch_size_;
      const size_t n = std::min(queue_.size(), batch_size_);
      batch.assign(std::make_move_iterator(queue_.begin()),
                   std::make_move_iterator(queue_.begin() + static_cast<std::ptrdiff_t>(n)));
      queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
      if (deadline_) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            *deadline_ - std::chrono::steady_clock::now());
        // Past the deadline the worker stops, and the batch just taken is dropped along with the
        // rest.
        if (left <= std::chrono::milliseconds(0)) return {};
        timeout = std::min(timeout, left);
      }
    }
    if (!batch.empty()) Post(batch, timeout);
    if (last) return {};
  }
}

void OtlpExporter::Post(const std::vector<Span>& batch, std::chrono::milliseconds timeout) {
  net::Request req{.url = settings_.url,
                   .body = EncodeOtlpJson(settings_, batch),
                   .timeout = timeout,
                   .connect_timeout = timeout,
                   .max_body_bytes = size_t{1} << 20};
  req.headers.push_back("Content-Type: application/json");
  for (const std::string& h : settings_.headers) req.headers.push_back(h);
  // There is no second attempt: Worker discards the batch whatever the outcome. Only 200 to 299 is
  // accepted, so a 3xx status that gets here counts as a failure too.
  Result<net::Response> resp = http_->Post(RunContext(), req);
  std::string reason;
  if (!resp) {
    reason = resp.error().Message();
  } else if (resp->status < 200 || resp->status > 299) {
    reason = fmt::format("HTTP status {}", resp->status);
  } else {
    return;
  }
  // Only the worker task runs Post, so warned_ needs no lock. warn_ is called from that task too,
  // while the run may still be going on.
  if (warned_) return;
  warned_ = true;
  warn_(fmt::format("warning: OpenTelemetry export to {} failed: {}\n",
                    net::RedactUrl(settings_.url), reason));
}

}  // namespace norvale::trace
