/*
 * Tests extraction in two layers. The parsing helpers and the choice of model are plain functions,
 * checked with tables of input and wanted output. The fallback call is checked through
 * ExtractOrHaiku against a local HTTP server, which records requests so that tests can compare
 * what was sent, or show that nothing was. Providers defined inside the tests stand behind a usage
 * meter to tell the direct Anthropic path from the one through the run's provider. Objects are
 * compared as encoded JSON, whose wanted keys are in alphabetical order.
 */
#include "engine/extract.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bundle/bundle.h"
#include "json/json.h"
#include "testing/http_test_server.h"

namespace norvale::engine {
namespace {

using testing::HttpTestServer;

// Spelled out again because the constant in extract.cc is local to that file; a change of wording
// has to be made in both places.
constexpr std::string_view kTruncated =
    "LLM output was truncated (stop_reason: max_tokens); increase max_tokens in node config or "
    "simplify the prompt";

// Uses EXPECT and returns an empty object on bad input, because ASSERT cannot be used in a
// function that returns a value.
Object Obj(std::string_view json) {
  Result<Object> o = json::ParseObject(json);
  EXPECT_TRUE(o) << json;
  return o ? *o : Object();
}

std::string Encoded(const Object& o) { return *json::Encode(Value::FromObject(o)); }

// The default stop reason is one that extraction accepts; "max_tokens" is the value that makes it
// refuse the answer.
llm::CompletionResponse Answer(std::string content, std::string stop = "end_turn") {
  llm::CompletionResponse r;
  r.content = std::move(content);
  r.stop_reason = std::move(stop);
  return r;
}

// A non-streaming Messages API reply whose content holds these text blocks.
HttpTestServer::Reply MessageReply(const std::vector<std::string>& texts) {
  Array content;
  // Every reply starts with a thinking block whose text is itself a JSON object. If extraction
  // read blocks other than text ones, it would return {"no":1} and the tests would fail.
  content.push_back(Value::FromObject(Obj(R"({"type":"thinking","thinking":"{\"no\":1}"})")));
  for (const std::string& t : texts) {
    Object block;
    block.Set("type", Value::String("text"));
    block.Set("text", Value::String(t));
    content.push_back(Value::FromObject(std::move(block)));
  }
  // The token counts 5 and 3 are what the metering test expects to find in its report.
  Object msg = Obj(R"({"id":"msg_1","type":"message","role":"assistant",
      "model":"claude-haiku-4-5-20251001","stop_reason":"end_turn",
      "usage":{"input_tokens":5,"output_tokens":3}})");
  msg.Set("content", Value::FromArray(std::move(content)));
  return HttpTestServer::Reply{.body = Encoded(msg)};
}

// The values are JSON texts, so the string "object" carries its own quotes. "properties" is an
// object without a field of that name, which lets UnwrapSchemaEcho unwrap answers made for this
// schema.
const bundle::RawMap kSchema = {
    {"type", R"("object")"},
    {"properties", R"({"city": {"type": "string"}, "temp": {"type": "number"}})"},
};

TEST(ExtractOutput, WithoutSchema) {
  struct Case {
    std::string content;
    std::string want;
  };
  // An answer counts as JSON only when the whole of it is one object; arrays, null and the empty
  // answer are kept word for word under "text".
  const std::vector<Case> cases = {
      {" \n {\"a\": [1, {\"b\": null}]}\n\t", R"({"a":[1,{"b":null}]})"},
      // Fences are removed only on the schema path.
      {"```json\n{\"a\":1}\n```", R"({"text":"```json\n{\"a\":1}\n```"})"},
      {"plain words", R"({"text":"plain words"})"},
      {"[1, 2]", R"({"text":"[1, 2]"})"},
      {"null", R"({"text":"null"})"},
      {"", R"({"text":""})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    Result<Object> out = ExtractOutput(Answer(c.content));
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(Encoded(*out), c.want);
    // ExtractOrHaiku takes the same path for a node without a schema.
    out = ExtractOrHaiku(RunContext(), bundle::OutputSchema(), Answer(c.content));
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(Encoded(*out), c.want);
  }
}

// The answer is complete, valid JSON, so nothing but the stop reason can cause the failure. It is
// tried with and without a schema because the check must come before the two paths part. No
// environment is passed, as none is read before the refusal.
TEST(ExtractOutput, TruncatedAnswerFailsEvenWhenValid) {
  llm::CompletionResponse r = Answer(R"({"city":"Paris"})", "max_tokens");
  for (const bundle::RawMap& schema : {bundle::RawMap{}, kSchema}) {
    Result<Object> out = ExtractOrHaiku(RunContext(), bundle::ParseOutputSchema(schema), r);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Message(), kTruncated);
  }
  Result<Object> out = ExtractOutput(r);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), kTruncated);
}

TEST(ParseJSONFlexible, Table) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  // A missing `want` means no object is found. In "} backwards {" the first "{" is at 12 and the
  // last "}" at 0, so there is no span to try. Two objects in one text also fail, because the span
  // from first to last brace takes in the words between them.
  const std::vector<Case> cases = {
      {R"(  {"a":1}  )", R"({"a":1})"},
      {"```json\n{\"a\":1}\n```", R"({"a":1})"},
      {"```\n{\"a\":1}\n```\n", R"({"a":1})"},
      // Only the backticks of a capitalised tag go; the brace search finds the object.
      {"```JSON\n{\"a\":1}\n```", R"({"a":1})"},
      {"Here it is:\n```json\n{\"a\":{\"b\":2}}\n```\nHope that helps.", R"({"a":{"b":2}})"},
      {"The answer is {\"a\":1} as requested", R"({"a":1})"},
      {"no braces at all", std::nullopt},
      {"} backwards {", std::nullopt},
      {"{not json}", std::nullopt},
      {"[{\"a\":1}]", R"({"a":1})"},
      {"{\"a\":1} and {\"b\":2}", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<Object> got = ParseJsonFlexible(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(Encoded(*got), *c.want);
    }
  }
}

TEST(UnwrapSchemaEcho, Table) {
  // Here "properties" is one of the node's own fields, so an answer with that key may be real
  // output and has to come back untouched.
  const bundle::RawMap with_real_properties_field = {
      {"properties", R"({"properties": {"type": "object"}, "type": {"type": "string"}})"}};
  struct Case {
    std::string name;
    std::optional<std::string> data;
    bundle::RawMap schema;
    std::optional<std::string> want;
  };
  // Two sides can prevent unwrapping: a schema whose "properties" is missing, not an object or has
  // a field of that name, and data with a key outside the schema words or a "properties" that is
  // no object. Those cases want their input back, with the keys reordered by encoding at most.
  const std::vector<Case> cases = {
      {"absent", std::nullopt, kSchema, std::nullopt},
      {"echo unwrapped", R"({"type":"object","properties":{"city":"Paris"}})", kSchema,
       R"({"city":"Paris"})"},
      {"every schema word", R"({"$schema":"x","$defs":{},"definitions":{},
         "additionalProperties":false,"description":"d","title":"t","required":[],
         "properties":{"city":"Rome"}})",
       kSchema, R"({"city":"Rome"})"},
      {"a real field beside", R"({"type":"object","properties":{"city":"Paris"},"temp":3})",
       kSchema, R"({"properties":{"city":"Paris"},"temp":3,"type":"object"})"},
      {"schema without properties", R"({"properties":{"city":"Paris"}})",
       bundle::RawMap{{"type", R"("object")"}}, R"({"properties":{"city":"Paris"}})"},
      {"schema has a field named properties", R"({"properties":{"type":"x"}})",
       with_real_properties_field, R"({"properties":{"type":"x"}})"},
      {"schema properties not an object", R"({"properties":{"city":"Paris"}})",
       bundle::RawMap{{"properties", "[]"}}, R"({"properties":{"city":"Paris"}})"},
      {"data properties not an object", R"({"type":"object","properties":"Paris"})", kSchema,
       R"({"properties":"Paris","type":"object"})"},
      {"no properties in data", R"({"type":"object"})", kSchema, R"({"type":"object"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Object> data;
    if (c.data) data = Obj(*c.data);
    std::optional<Object> got = UnwrapSchemaEcho(data, bundle::ParseOutputSchema(c.schema));
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(Encoded(*got), *c.want);
    }
  }
}

// ExtractOrHaiku against a loopback stand-in for the Messages API.
class HaikuTest : public ::testing::Test {
 protected:
  // An empty `key` gives a variable that is present but empty, which the code under test must
  // treat like a missing one.
  llm::EnvLookup Env(std::string key = "sk-extract") {
    std::map<std::string, std::string, std::less<>> vars = {
        {"ANTHROPIC_BASE_URL", server_.Url("/anthropic")}, {"ANTHROPIC_API_KEY", key}};
    // Captures the map by value, because the lookup is used after this function has returned. The
    // std::less<> comparator lets find take a string_view without building a string.
    return [vars](std::string_view name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  }
  // Passes no meter, so a fallback call builds its client from Env() and goes to server_.
  Result<Object> Extract(std::string answer, const bundle::RawMap& schema = kSchema) {
    return ExtractOrHaiku(RunContext(), bundle::ParseOutputSchema(schema),
                          Answer(std::move(answer)), Env());
  }

  HttpTestServer server_;
};

// The object is found between the prose by the brace search and then unwrapped. The request count
// shows that an echo is repaired locally, without a second model.
TEST_F(HaikuTest, ObjectInTheAnswerNeedsNoCall) {
  Result<Object> out = Extract("Sure! {\"type\":\"object\",\"properties\":{\"city\":\"Oslo\"}}");
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(Encoded(*out), R"({"city":"Oslo"})");
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(HaikuTest, FallbackRequest) {
  // Three text blocks test the order of the search: the first holds no object, the second holds a
  // fenced one that must win, and the third holds one that must be ignored.
  server_.Handle("/anthropic/v1/messages",
                 MessageReply({"no object here", "```json\n{\"city\":\"Lima\",\"temp\":21}\n```",
                               "{\"city\":\"later\"}"}));
  // The last "}" before the first "{" rules out the brace search too.
  Result<Object> out = Extract("} It is <warm> & sunny in Lima {");
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(Encoded(*out), R"({"city":"Lima","temp":21})");

  std::vector<HttpTestServer::Request> reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const HttpTestServer::Request& r = reqs[0];
  EXPECT_EQ(r.path, "/anthropic/v1/messages");
  EXPECT_EQ(r.Header("x-api-key"), "sk-extract");
  EXPECT_EQ(r.Header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(r.Header("content-type"), "application/json");
  const std::string want =
      R"({"model":"claude-haiku-4-5-20251001","max_tokens":8192,"system":[{"type":"text",)"
      R"("text":"You are a JSON extraction assistant. You are given a raw text response and a )"
      R"(JSON schema that describes the desired output. Return ONLY a single JSON object that is )"
      R"(an INSTANCE conforming to the schema )"
      "\xe2\x80\x94"
      R"( the concrete data values. Do NOT return the schema itself, do NOT wrap the result in )"
      R"(a \"properties\" key, and do NOT include \"type\"/\"required\"/\"properties\" meta )"
      R"(keys. No explanation, no markdown, no code fences."}],"messages":[{"role":"user",)"
      R"("content":[{"type":"text","text":"JSON schema describing the desired output:\n)"
      R"({\"properties\":{\"city\":{\"type\":\"string\"},\"temp\":{\"type\":\"number\"}},)"
      R"(\"type\":\"object\"}\n\nText to extract the data from:\n} It is \u003cwarm\u003e )"
      R"(\u0026 sunny in Lima {"}]}]})";
  EXPECT_EQ(r.body, want);
}

// An echo from the second model is unwrapped just as one in the node's own answer is.
TEST_F(HaikuTest, FallbackAnswerIsUnwrapped) {
  server_.Handle("/anthropic/v1/messages",
                 MessageReply({R"({"type":"object","properties":{"city":"Kyiv"}})"}));
  Result<Object> out = Extract("no object");
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(Encoded(*out), R"({"city":"Kyiv"})");
}

TEST_F(HaikuTest, FallbackErrors) {
  const std::string url = server_.Url("/anthropic/v1/messages");
  struct Case {
    HttpTestServer::Reply reply;
    std::string want;
  };
  // The first two replies arrive with a good status but yield no object: one has text blocks
  // without valid JSON, the other a "content" that is not a list. The last two are HTTP errors: a
  // JSON error body is reduced to its type, message and request id, while another body is quoted
  // as it came.
  const std::vector<Case> cases = {
      {MessageReply({"still nothing", "{broken"}), "haiku extraction: no valid JSON in response"},
      {HttpTestServer::Reply{.body = R"({"content":"odd"})"},
       "haiku extraction: no valid JSON in response"},
      {HttpTestServer::Reply{
           .status = 529,
           .body = R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"},)"
                   R"("request_id":"req_9"})"},
       "haiku extraction: POST \"" + url +
           "\": 529: overloaded_error: Overloaded (request-id req_9)"},
      {HttpTestServer::Reply{
           .status = 502, .body = "<html>bad gateway</html>", .content_type = "text/html"},
       "haiku extraction: POST \"" + url + "\": 502 Bad Gateway: <html>bad gateway</html>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    server_.Handle("/anthropic/v1/messages", c.reply);
    Result<Object> out = Extract("no object");
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Message(), c.want);
  }

  // The count is taken after the cases above, so that the last check shows the missing key stops
  // the call before anything is sent.
  size_t calls = server_.RequestCount();
  Result<Object> out = ExtractOrHaiku(RunContext(), bundle::ParseOutputSchema(kSchema),
                                      Answer("no object"), Env(/*key=*/""));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "haiku extraction: ANTHROPIC_API_KEY is not set");
  EXPECT_EQ(server_.RequestCount(), calls);
}

// A run's meter counts the extraction call against the node that asked,
// and refuses it once the budget is spent, before anything is sent.
TEST_F(HaikuTest, MeteredExtractionIsCountedAndBudgeted) {
  // Stands behind the meter but must stay unused: an Anthropic extraction goes directly to the
  // API, and a call that came here would fail the test with "not called".
  class NoProvider : public llm::LLMProvider {
   public:
    Result<llm::CompletionResponse> Complete(const RunContext&,
                                             const llm::CompletionRequest&) const override {
      return Fail("not called");
    }
  } none;
  server_.Handle("/anthropic/v1/messages", MessageReply({"{\"city\":\"Rome\"}"}));
  llm::UsageMeter meter(none, "anthropic", llm::PriceTable::BuiltIn(), llm::Budget{});
  Result<Object> out = ExtractOrHaiku(RunContext(), bundle::ParseOutputSchema(kSchema),
                                      Answer("no object"), Env(), &meter, "p");
  ASSERT_TRUE(out) << out.error().Message();
  llm::UsageReport r = meter.Report();
  // The tokens are those of the server's reply, so the usage read from the direct call has reached
  // the meter through Finish.
  EXPECT_EQ(r.total.model_calls, 1);
  EXPECT_EQ(r.total.tokens, (llm::TokenUsage{.input_tokens = 5, .output_tokens = 3}));
  EXPECT_EQ(r.by_node["p"].model_calls, 1);
  // The model is booked under its provider-qualified name, and under that name the built-in table
  // has a price for it.
  EXPECT_TRUE(r.by_model["anthropic/" + std::string(kExtractionModel)].Priced());

  // Uses up the single allowed call. Finish closes the ticket, which is why the message below says
  // one call made and none in flight.
  llm::UsageMeter spent(none, "anthropic", llm::PriceTable(), llm::Budget{.max_model_calls = 1});
  Result<llm::UsageMeter::Ticket> first = spent.Begin(RunContext(), "q", "claude-x", 0, 1);
  ASSERT_TRUE(first);
  spent.Finish(*first, llm::TokenUsage{});
  const size_t calls = server_.RequestCount();
  Result<Object> refused = ExtractOrHaiku(RunContext(), bundle::ParseOutputSchema(kSchema),
                                          Answer("no object"), Env(), &spent, "p");
  ASSERT_FALSE(refused);
  // The error keeps its kind beneath the "haiku extraction" prefix, which ApplyErrorPolicy relies
  // on to end the run instead of skipping or retrying the node.
  EXPECT_TRUE(refused.error().Is(llm::kBudgetExceeded));
  EXPECT_EQ(refused.error().Message(),
            "haiku extraction: budget: the next model call would pass --max-model-calls 1 (1 call "
            "made, none in flight)");
  EXPECT_EQ(server_.RequestCount(), calls);
}

TEST(ChooseExtractionModelTest, NamedModelThenAnthropicThenTheNodesProvider) {
  struct Case {
    std::map<std::string, std::string, std::less<>> env;
    std::string node_provider;
    bool keyless;
    std::string want;  // "provider/model", or the error
  };
  const std::string haiku = "anthropic/" + std::string(kExtractionModel);
  // The rows follow the order of precedence. A key, or a keyless run, gives Anthropic's model even
  // to an openai node; an empty key counts as none and leaves the choice to the node's provider.
  // The named variable beats both key and provider. The last three rows are malformed names: no
  // slash, an unknown provider and an empty model.
  const std::vector<Case> cases = {
      {{{"ANTHROPIC_API_KEY", "k"}}, "openai", false, haiku},
      {{}, "anthropic", true, haiku},
      {{{"ANTHROPIC_API_KEY", ""}}, "openai", false, "openai/gpt-4.1-mini"},
      {{}, "gemini", false, "gemini/gemini-2.5-flash-lite"},
      {{}, "anthropic", false, haiku},
      {{{"NORVALE_EXTRACTION_MODEL", "openai/gpt-4o"}, {"ANTHROPIC_API_KEY", "k"}},
       "gemini",
       false,
       "openai/gpt-4o"},
      {{{"NORVALE_EXTRACTION_MODEL", "anthropic/claude-sonnet-4-6"}},
       "openai",
       false,
       "anthropic/claude-sonnet-4-6"},
      {{{"NORVALE_EXTRACTION_MODEL", "gpt-4o"}},
       "openai",
       false,
       R"(NORVALE_EXTRACTION_MODEL "gpt-4o": want provider/model, the provider one of )"
       "anthropic, openai or gemini"},
      {{{"NORVALE_EXTRACTION_MODEL", "mistral/small"}},
       "openai",
       false,
       R"(NORVALE_EXTRACTION_MODEL "mistral/small": want provider/model, the provider one of )"
       "anthropic, openai or gemini"},
      {{{"NORVALE_EXTRACTION_MODEL", "openai/"}},
       "openai",
       false,
       R"(NORVALE_EXTRACTION_MODEL "openai/": want provider/model, the provider one of )"
       "anthropic, openai or gemini"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto env = [&c](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    Result<ExtractionModel> got = ChooseExtractionModel(env, c.node_provider, c.keyless);
    // Folds model and error into one string, so an unexpected error shows its message in the
    // mismatch.
    EXPECT_EQ(got ? got->provider + "/" + got->model : got.error().Message(), c.want);
  }
}

// Without an Anthropic key the fallback asks the node's own provider,
// through the run's meter, so that the run needs no other key and the call
// is counted and budgeted like the node's own.
TEST_F(HaikuTest, WithoutAnAnthropicKeyTheNodesProviderExtracts) {
  // Records the requests it is given and answers with a fenced object, so this path too depends on
  // the lenient search.
  class Recorder : public llm::LLMProvider {
   public:
    Result<llm::CompletionResponse> Complete(const RunContext&,
                                             const llm::CompletionRequest& req) const override {
      seen.push_back(req);
      llm::CompletionResponse resp;
      resp.content = "```json\n{\"city\":\"Quito\"}\n```";
      resp.input_tokens = 40;
      resp.output_tokens = 6;
      return resp;
    }
    // Mutable because Complete is const in the interface.
    mutable std::vector<llm::CompletionRequest> seen;
  } openai;
  llm::UsageMeter meter(openai, "anthropic", llm::PriceTable::BuiltIn(), llm::Budget{});
  // The key is empty and the node's provider is openai, so the choice falls through to that
  // provider's small model. With a key set, the call would have gone to server_ instead.
  Result<Object> out =
      ExtractOrHaiku(RunContext(), bundle::ParseOutputSchema(kSchema), Answer("Quito, I think"),
                     Env(/*key=*/""), &meter, "p", "openai");
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(Encoded(*out), R"({"city":"Quito"})");
  EXPECT_EQ(server_.RequestCount(), 0u);
  ASSERT_EQ(openai.seen.size(), 1u);
  const llm::CompletionRequest& req = openai.seen[0];
  // The provider receives the full "provider/model" name, and the meter's report below uses the
  // same one.
  EXPECT_EQ(req.model, "openai/gpt-4.1-mini");
  EXPECT_EQ(req.max_tokens, kExtractionMaxTokens);
  EXPECT_EQ(req.system, kExtractionPrompt);
  EXPECT_EQ(req.caller, "p");
  ASSERT_EQ(req.messages.size(), 1u);
  // The answer comes last in the user text, after the schema.
  EXPECT_TRUE(req.messages[0].content.ends_with("Text to extract the data from:\nQuito, I think"))
      << req.messages[0].content;
  llm::UsageReport r = meter.Report();
  EXPECT_EQ(r.by_model["openai/gpt-4.1-mini"].model_calls, 1);
  // Counted from the provider's response and booked under the node's name, which the request
  // carries as its caller.
  EXPECT_EQ(r.by_node["p"].tokens.output_tokens, 6);
}

}  // namespace
}  // namespace norvale::engine
