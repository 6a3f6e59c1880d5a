/*
 * Feeds argument lists to the flag parser and compares the finished record, or the error text,
 * with what is expected. Most tests go through Parse, which supplies an HTTP client; stub tools
 * are then called through CallTool to see what they return, while the HTTP tool is only inspected,
 * so no request is sent. Tests of file flags write their files into a temporary folder. Expected
 * messages are mostly compared in full, so a change of wording in the parser has to be made here
 * too.
 */
#include "cli/run_flags.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testing/temp_dir.h"

namespace norvale::cli {
namespace {

using testing::TempDir;

// Takes the vector by value so that a braced list can be passed directly. Each call makes its own
// client, so tests share no connections.
Result<RunFlags> Parse(std::vector<std::string> args) {
  return ParseRunFlags(args, std::make_shared<const net::HttpClient>());
}

// Runs the tool with an empty context and no arguments, which is enough for stubs because their
// result is fixed. An unknown reference becomes an error and not a crash in the lookup.
Result<Value> CallTool(const RunFlags& flags, const std::string& ref) {
  auto it = flags.tools.find(ref);
  if (it == flags.tools.end()) return Fail("no tool " + ref);
  return it->second->Call(RunContext(), Object());
}

// Covers only fields whose default is empty; the defaults of the checkpoint sync and the schema
// check are the first cases of their own tests below.
TEST(ParseRunFlagsTest, NoFlagsLeavesEverythingEmpty) {
  Result<RunFlags> f = Parse({});
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->inputs.empty());
  EXPECT_TRUE(f->tools.empty());
  EXPECT_TRUE(f->trace_file.empty() && f->data_dir.empty() && f->run_id.empty());
  EXPECT_TRUE(f->advisory.empty());
}

// "--trace" is followed by "--from" on purpose: the word must be stored as the trace path and not
// start a flag. The later "--from a" then shows that pairing is still in step. "--to" is given
// twice and keeps "c", while the two "--advisory" values are both kept, in order.
TEST(ParseRunFlagsTest, StringFlagsTakeTheirValueVerbatim) {
  Result<RunFlags> f = Parse({"--trace",
                              "--from",
                              "--data-dir",
                              "d",
                              "--run-id",
                              "r",
                              "--from",
                              "a",
                              "--to",
                              "b",
                              "--seed",
                              "s.json",
                              "--checkpoint",
                              "c.json",
                              "--resume",
                              "r.json",
                              "--prior-outputs",
                              "p.json",
                              "--prior-outputs-out",
                              "q.json",
                              "--advisory",
                              "x",
                              "--advisory",
                              "y",
                              "--to",
                              "c"});
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(f->trace_file, "--from");
  EXPECT_EQ(f->data_dir, "d");
  EXPECT_EQ(f->run_id, "r");
  EXPECT_EQ(f->from, "a");
  EXPECT_EQ(f->to, "c");
  EXPECT_EQ(f->seed_file, "s.json");
  EXPECT_EQ(f->checkpoint_file, "c.json");
  EXPECT_EQ(f->resume_file, "r.json");
  EXPECT_EQ(f->prior_outputs_file, "p.json");
  EXPECT_EQ(f->prior_outputs_out_file, "q.json");
  EXPECT_EQ(f->advisory, (std::vector<std::string>{"x", "y"}));
}

// Holds the exact text for missing values, unknown words and refused values. A flag alone in its
// list gives the missing-value message.
TEST(ParseRunFlagsTest, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // "second-path" stands where a flag is expected, so it is refused as a word and not taken as
  // another bundle. "--Trace", "Node" and "Warn" show that case matters. "t@1=[1]" is valid JSON
  // but no object, which is why its message ends with a decoding error. "anthropic=1,openai=2"
  // shows that one --max-requests takes one provider.
  const Case cases[] = {
      {{"second-path"}, "unexpected argument \"second-path\""},
      {{"--Trace", "x"}, "unexpected argument \"--Trace\""},
      {{"--input"}, "--input requires a key=value argument"},
      {{"--inputs-file"}, "--inputs-file requires a file path argument"},
      {{"--trace"}, "--trace requires a file path argument"},
      {{"--tool"}, "--tool requires a name@version argument"},
      {{"--data-dir"}, "--data-dir requires a path argument"},
      {{"--run-id"}, "--run-id requires an id argument"},
      {{"--from"}, "--from requires a node name argument"},
      {{"--to"}, "--to requires a node name argument"},
      {{"--seed"}, "--seed requires a file path argument"},
      {{"--checkpoint"}, "--checkpoint requires a file path argument"},
      {{"--resume"}, "--resume requires a file path argument"},
      {{"--prior-outputs"}, "--prior-outputs requires a file path argument"},
      {{"--prior-outputs-out"}, "--prior-outputs-out requires a file path argument"},
      {{"--advisory"}, "--advisory requires a flow input name argument"},
      {{"--checkpoint-sync"}, "--checkpoint-sync requires a node, interval or none argument"},
      {{"--checkpoint-sync", "always"},
       "--checkpoint-sync \"always\": expected node, interval or none"},
      {{"--checkpoint-sync", "Node"},
       "--checkpoint-sync \"Node\": expected node, interval or none"},
      {{"--input", "novalue"}, "--input \"novalue\": expected key=value format"},
      {{"--input", "=v"}, "--input \"=v\": expected key=value format"},
      {{"--tool", "t@1=[1]"},
       "--tool: tool \"t@1\": value is neither an HTTP URL nor valid JSON: json: cannot decode "
       "array as object"},
      {{"--max-requests"}, "--max-requests requires a provider=N argument"},
      {{"--record"}, "--record requires a folder path argument"},
      {{"--replay"}, "--replay requires a folder path argument"},
      {{"--max-requests", "anthropic"},
       "--max-requests: \"anthropic\": want provider=N with N a whole number from 1 to 100000"},
      {{"--max-requests", "openai=0"},
       "--max-requests: \"openai=0\": want provider=N with N a whole number from 1 to 100000"},
      {{"--max-requests", "anthropic=1,openai=2"},
       "--max-requests: \"anthropic=1,openai=2\": want provider=N with N a whole number from 1 "
       "to 100000"},
      {{"--max-requests", "mistral=3"},
       "--max-requests: \"mistral=3\": unknown provider \"mistral\" (want anthropic, openai or "
       "gemini)"},
      {{"--schema-check"}, "--schema-check requires a repair, fail, warn or off argument"},
      {{"--schema-check", "strict"},
       "--schema-check \"strict\": expected repair, fail, warn or off"},
      {{"--schema-check", "Warn"}, "--schema-check \"Warn\": expected repair, fail, warn or off"},
  };
  for (const Case& c : cases) {
    // The expected message labels a failure, since the loop would otherwise not tell which case
    // broke.
    SCOPED_TRACE(c.want);
    Result<RunFlags> f = Parse(c.args);
    // Must be an ASSERT, because the next line reads the error, which exists only if parsing
    // failed. It also ends the whole test, so cases after the first wrongly accepted one do not
    // run.
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().Message(), c.want);
  }
}

// The empty list pins the default, interval. The last case gives "none" and then "node" and
// expects node, so a repeated flag replaces the earlier choice.
TEST(ParseRunFlagsTest, CheckpointSync) {
  struct Case {
    std::vector<std::string> args;
    runstate::CheckpointSync want;
  };
  const Case cases[] = {
      {{}, runstate::CheckpointSync::kInterval},
      {{"--checkpoint-sync", "node"}, runstate::CheckpointSync::kNode},
      {{"--checkpoint-sync", "interval"}, runstate::CheckpointSync::kInterval},
      {{"--checkpoint-sync", "none"}, runstate::CheckpointSync::kNone},
      {{"--checkpoint-sync", "none", "--checkpoint-sync", "node"}, runstate::CheckpointSync::kNode},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Result<RunFlags> f = Parse(c.args);
    ASSERT_TRUE(f) << f.error().Message();
    EXPECT_EQ(f->checkpoint_sync, c.want);
  }
}

// The last case also shows that "off" is accepted: if it were refused, parsing would stop there
// and never reach "fail".
TEST(ParseRunFlagsTest, SchemaCheck) {
  struct Case {
    std::vector<std::string> args;
    engine::SchemaCheck want;
  };
  const Case cases[] = {
      {{}, engine::SchemaCheck::kRepair},
      {{"--schema-check", "repair"}, engine::SchemaCheck::kRepair},
      {{"--schema-check", "fail"}, engine::SchemaCheck::kFail},
      {{"--schema-check", "warn"}, engine::SchemaCheck::kWarn},
      {{"--schema-check", "off", "--schema-check", "fail"}, engine::SchemaCheck::kFail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Result<RunFlags> f = Parse(c.args);
    ASSERT_TRUE(f) << f.error().Message();
    EXPECT_EQ(f->schema_check, c.want);
  }
}

// Three flags leave two entries: anthropic=2 is replaced by anthropic=7, and openai=5 in between
// is untouched.
TEST(ParseRunFlagsTest, MaxRequestsRepeatsWithTheLastCapPerProvider) {
  Result<RunFlags> none = Parse({});
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->max_requests.empty());
  Result<RunFlags> f = Parse({"--max-requests", "anthropic=2", "--max-requests", "openai=5",
                              "--max-requests", "anthropic=7"});
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(f->max_requests, (llm::RequestCaps{{"anthropic", 7}, {"openai", 5}}));
}

// Checks the three budget flags together, first with values that are accepted and then with a
// table of refused ones.
TEST(ParseRunFlagsTest, BudgetsTakeOneValidValueEach) {
  Result<RunFlags> none = Parse({});
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->budget.Empty());
  Result<RunFlags> f = Parse({"--max-cost", "0.5", "--max-total-tokens", "2000",
                              "--max-model-calls", "9", "--max-cost", "1e-2"});
  ASSERT_TRUE(f) << f.error().Message();
  // Exact comparison is sound here: "1e-2" is read to the nearest double, the same one the literal
  // 0.01 stands for.
  EXPECT_EQ(f->budget.max_cost_usd, 0.01);  // the last one wins
  EXPECT_EQ(f->budget.max_total_tokens, 2000);
  EXPECT_EQ(f->budget.max_model_calls, 9);

  // The common endings of the messages; each case adds the flag and the quoted value in front.
  const std::string usd = ": want an amount of US dollars above 0, such as 0.50";
  const std::string count = ": want a whole number from 1 up";
  // The refused values reach different checks. "$5", "+5" and " 3" fail at the first character,
  // since from_chars takes no currency sign, plus sign or leading space. "5usd", "1.5" and "10k"
  // leave characters unread. "1e999" and the number of twenty nines are out of range. "0", "-1"
  // and "-3" are read well but are too small.
  const std::pair<std::vector<std::string>, std::string> bad[] = {
      {{"--max-cost"}, "--max-cost requires a US dollar amount argument"},
      {{"--max-total-tokens"}, "--max-total-tokens requires a whole number argument"},
      {{"--max-model-calls"}, "--max-model-calls requires a whole number argument"},
      {{"--max-cost", ""}, "--max-cost \"\"" + usd},
      {{"--max-cost", "0"}, "--max-cost \"0\"" + usd},
      {{"--max-cost", "-1"}, "--max-cost \"-1\"" + usd},
      {{"--max-cost", "$5"}, "--max-cost \"$5\"" + usd},
      {{"--max-cost", "5usd"}, "--max-cost \"5usd\"" + usd},
      {{"--max-cost", "+5"}, "--max-cost \"+5\"" + usd},
      {{"--max-cost", "inf"}, "--max-cost \"inf\"" + usd},
      {{"--max-cost", "nan"}, "--max-cost \"nan\"" + usd},
      {{"--max-cost", "1e999"}, "--max-cost \"1e999\"" + usd},
      {{"--max-total-tokens", "0"}, "--max-total-tokens \"0\"" + count},
      {{"--max-total-tokens", "1.5"}, "--max-total-tokens \"1.5\"" + count},
      {{"--max-total-tokens", "10k"}, "--max-total-tokens \"10k\"" + count},
      {{"--max-total-tokens", "99999999999999999999"},
       "--max-total-tokens \"99999999999999999999\"" + count},
      {{"--max-model-calls", "-3"}, "--max-model-calls \"-3\"" + count},
      {{"--max-model-calls", " 3"}, "--max-model-calls \" 3\"" + count},
      {{"--prices"}, "--prices requires a file path argument"},
  };
  for (const auto& [args, want] : bad) {
    SCOPED_TRACE(want);
    Result<RunFlags> r = Parse(args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), want);
  }
}

// A bad price file must fail the parse itself, before any bundle is involved.
TEST(ParseRunFlagsTest, PricesFileIsReadWhileParsing) {
  TempDir dir;
  const std::string good =
      dir.Write("prices.json", R"({"models": {"my-model": {"input": 1, "output": 2}}})");
  // The model has an input price but no output price, and the message must name the missing field.
  const std::string bad = dir.Write("bad.json", R"({"models": {"my-model": {"input": 1}}})");

  Result<RunFlags> f = Parse({"--prices", good});
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(f->prices_file, good);
  // An ASSERT, because the next line dereferences what Find returns.
  ASSERT_TRUE(f->prices.Find("my-model"));
  EXPECT_EQ(f->prices.Find("my-model")->output, 2);

  Result<RunFlags> r = Parse({"--prices", bad});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "--prices: \"" + bad + "\": model \"my-model\": \"output\" is missing");
  Result<RunFlags> missing = Parse({"--prices", dir.Path("none.json")});
  ASSERT_FALSE(missing);
  // Only the prefix is compared, which leaves the wording of the file error free to change.
  EXPECT_TRUE(missing.error().Message().starts_with("--prices: ")) << missing.error().Message();
}

// "empty=" gives an empty string and no error, and only the first '=' splits, so "expr" keeps
// "a=b". The repeated "k" ends as the string "2" and not a number: --input does not parse its
// value as JSON.
TEST(ParseRunFlagsTest, InputValues) {
  Result<RunFlags> f =
      Parse({"--input", "empty=", "--input", "expr=a=b", "--input", "k=1", "--input", "k=2"});
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(f->inputs.Get("empty"), Value::String(""));
  EXPECT_EQ(f->inputs.Get("expr"), Value::String("a=b"));
  EXPECT_EQ(f->inputs.Get("k"), Value::String("2"));
}

TEST(ParseRunFlagsTest, FileInputs) {
  TempDir dir;
  // The content is plain text and the extension is in capitals, so the expected application/pdf
  // can come only from the extension, matched without regard to case.
  std::string pdf = dir.Write("report.PDF", "not really a pdf");
  // The length is given because the literal contains zero bytes, at the first of which the string
  // would otherwise end. The name has no extension, so the type has to come from the content.
  std::string png = dir.Write("photo", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
  // With neither an extension nor content to go by, the expected type is plain text.
  std::string empty = dir.Write("empty", "");
  Result<RunFlags> f =
      Parse({"--input", "doc=@" + pdf, "--input", "img=@" + png, "--input", "nothing=@" + empty});
  ASSERT_TRUE(f) << f.error().Message();
  // The reference points into the record held by `f`, so `f` must outlive it.
  const FileValue& doc = f->inputs.Get("doc").AsFile();
  EXPECT_EQ(doc.name, "report.PDF");
  EXPECT_EQ(doc.media_type, "application/pdf");
  EXPECT_EQ(*doc.data, "not really a pdf");
  EXPECT_EQ(f->inputs.Get("img").AsFile().media_type, "image/png");
  EXPECT_EQ(f->inputs.Get("nothing").AsFile().media_type, "text/plain; charset=utf-8");

  // A bare '@' is an empty path. It is not refused as a bad key=value pair but fails when the file
  // is read, hence the "reading file" part of the message.
  Result<RunFlags> bad = Parse({"--input", "a=@"});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("--input a: reading file \"\": "))
      << bad.error().Message();
}

// Both orders must end alike, though by different routes. With --input first, the file's "a" is
// skipped because the name is taken; with --input last, the file's 1 is stored and then
// overwritten by "x".
TEST(ParseRunFlagsTest, InputWinsOverInputsFileInEitherOrder) {
  TempDir dir;
  std::string first = dir.Write("first.json", R"({"inputs":{"a":1,"b":2},"other":true})");
  // "b" is also in the first file, so "late" must be ignored; "c" is new and must be added.
  std::string second = dir.Write("second.json", R"({"inputs":{"b":"late","c":[true]}})");
  for (bool input_first : {true, false}) {
    SCOPED_TRACE(input_first);
    std::vector<std::string> args = {"--inputs-file", first, "--inputs-file", second};
    // Flag and value are inserted together at one end, so the pairs around them stay aligned.
    args.insert(input_first ? args.begin() : args.end(), {"--input", "a=x"});
    Result<RunFlags> f = Parse(args);
    ASSERT_TRUE(f) << f.error().Message();
    EXPECT_EQ(f->inputs.Get("a"), Value::String("x"));
    // The number from the first file, still a number: values from inputs files keep their JSON
    // type, unlike --input text.
    EXPECT_EQ(f->inputs.Get("b"), Value::Number(2));
    EXPECT_EQ(f->inputs.Get("c"), Value::FromArray(Array{Value::Bool(true)}));
  }
}

// A file without "inputs" and one with null there are both accepted; only a value of another kind,
// here an array, is refused.
TEST(ParseRunFlagsTest, InputsFileErrors) {
  TempDir dir;
  std::string no_inputs = dir.Write("none.json", R"({"other":1})");
  std::string null_inputs = dir.Write("null.json", R"({"inputs":null})");
  std::string bad = dir.Write("bad.json", R"({"inputs":[1]})");
  ASSERT_TRUE(Parse({"--inputs-file", no_inputs}));
  ASSERT_TRUE(Parse({"--inputs-file", null_inputs}));

  Result<RunFlags> f = Parse({"--inputs-file", bad});
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Message(),
            "--inputs-file \"" + bad + "\": field \"inputs\": cannot decode array as object");
  // A file that cannot be read is reported without the quoted path after the flag, unlike the
  // decoding error above, which has it.
  f = Parse({"--inputs-file", dir.Path("missing.json")});
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().Message().starts_with("--inputs-file: ")) << f.error().Message();
}

// Inputs files and @path inputs are read only from regular files of bounded
// size: a FIFO fails at once instead of waiting for a writer, and an endless
// device or a giant file is refused before it is read.
TEST(ParseRunFlagsTest, InputFilesMustBeRegularAndBounded) {
  TempDir dir;
  const std::string fifo = dir.Path("fifo");
  // Nothing ever opens the FIFO for writing, so a reader that waited for a writer would hang the
  // test here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string big = dir.Write("big.json", "{}");
  // One byte over the limit: 256 << 20 is 268435456 bytes. Using truncate sets the size without
  // the test having to write that much data.
  ASSERT_EQ(::truncate(big.c_str(), (256 << 20) + 1), 0);
  const std::string huge = dir.Write("huge.bin", "");
  // The cast is needed because 2048 << 20 is 2147483648, one more than a 32-bit int can hold.
  ASSERT_EQ(::truncate(huge.c_str(), (off_t{2048} << 20) + 1), 0);
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // The same kinds of file go through both flags. The --input messages carry an extra "reading
  // file" part with the quoted path, and the two flags have different limits, 256 MiB and 2 GiB.
  const Case cases[] = {
      {{"--inputs-file", fifo}, "--inputs-file: read " + fifo + ": not a regular file"},
      {{"--inputs-file", "/dev/zero"}, "--inputs-file: read /dev/zero: not a regular file"},
      {{"--inputs-file", big},
       "--inputs-file: " + big + ": file is larger than the 256 MiB limit for inputs files"},
      {{"--input", "f=@" + fifo},
       "--input f: reading file \"" + fifo + "\": read " + fifo + ": not a regular file"},
      {{"--input", "f=@/dev/zero"},
       "--input f: reading file \"/dev/zero\": read /dev/zero: not a regular file"},
      {{"--input", "f=@" + huge},
       "--input f: reading file \"" + huge + "\": " + huge +
           ": file is larger than the 2 GiB limit for file inputs"},
  };
  for (const Case& c : cases) {
    // Labels a failure with the flag's value, which holds the path in question.
    SCOPED_TRACE(c.args[1]);
    Result<RunFlags> f = Parse(c.args);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().Message(), c.want);
  }
}

// Covers each form of --tool: no value, a JSON object, null, a URL, and one reference given twice.
TEST(ParseRunFlagsTest, Tools) {
  Result<RunFlags> f = Parse({"--tool", "bare@1", "--tool", "fixed@1={\"hits\":2}", "--tool",
                              "nothing@1=null", "--tool", "web@1=http://127.0.0.1:9/x", "--tool",
                              "twice@1={\"n\":1}", "--tool", "twice@1={\"n\":2}"});
  ASSERT_TRUE(f) << f.error().Message();
  // A tool named without a value returns an empty object, whereas "=null" below returns null; the
  // two must not be confused.
  EXPECT_EQ(*CallTool(*f, "bare@1"), Value::FromObject(Object()));
  EXPECT_EQ(*CallTool(*f, "fixed@1"),
            Value::FromObject(Object::FromEntries({{"hits", Value::Number(2)}})));
  EXPECT_EQ(*CallTool(*f, "nothing@1"), Value());
  // The second definition replaces the first, so the result is 2.
  EXPECT_EQ(*CallTool(*f, "twice@1"),
            Value::FromObject(Object::FromEntries({{"n", Value::Number(2)}})));
  // The cast shows that the URL form built an HTTP tool and not a stub, without calling it, so
  // nothing needs to listen at that address.
  auto* http = dynamic_cast<const tools::HTTPTool*>(f->tools.at("web@1").get());
  ASSERT_NE(http, nullptr);
  EXPECT_EQ(http->URL(), "http://127.0.0.1:9/x");
}

}  // namespace
}  // namespace norvale::cli
