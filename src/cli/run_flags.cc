/*
 * Walks the words after the bundle path in steps of two, flag then value, and builds a RunFlags
 * record, stopping at the first word or value it refuses. Flags that only store a string go
 * through a table of field pointers; the others have a branch each that parses the value or loads
 * a file. Work is done in command-line order, so a later flag acts on what earlier ones left in
 * the record. Repeating a flag normally replaces its value, but --advisory appends, --inputs-file
 * only fills gaps, and --input, --tool and --max-requests replace per name.
 */
#include "cli/run_flags.h"

#include <charconv>
#include <cmath>
#include <string_view>
#include <system_error>

#include "base/file.h"
#include "base/mime.h"
#include "base/quote.h"
#include "json/json.h"

namespace norvale::cli {

namespace {

// The flags that take a path or a word, with the field each one sets and
// the message when its value is missing.
struct StringFlag {
  std::string_view name;
  // A pointer to member, so one constant table can set a field in whichever RunFlags record is
  // being filled.
  std::string RunFlags::*field;
  std::string_view requires_message;
};

// Names are matched whole and case-sensitively, so "--prior-outputs" cannot catch
// "--prior-outputs-out" and the order of entries does not matter.
constexpr StringFlag kStringFlags[] = {
    {"--trace", &RunFlags::trace_file, "--trace requires a file path argument"},
    {"--data-dir", &RunFlags::data_dir, "--data-dir requires a path argument"},
    {"--run-id", &RunFlags::run_id, "--run-id requires an id argument"},
    {"--from", &RunFlags::from, "--from requires a node name argument"},
    {"--to", &RunFlags::to, "--to requires a node name argument"},
    {"--seed", &RunFlags::seed_file, "--seed requires a file path argument"},
    {"--checkpoint", &RunFlags::checkpoint_file, "--checkpoint requires a file path argument"},
    {"--resume", &RunFlags::resume_file, "--resume requires a file path argument"},
    {"--prior-outputs", &RunFlags::prior_outputs_file,
     "--prior-outputs requires a file path argument"},
    {"--prior-outputs-out", &RunFlags::prior_outputs_out_file,
     "--prior-outputs-out requires a file path argument"},
    {"--record", &RunFlags::record_dir, "--record requires a folder path argument"},
    {"--replay", &RunFlags::replay_dir, "--replay requires a folder path argument"},
};

// The result points into the static table. Null means the word is not a plain string flag, and the
// caller goes on to its other branches.
const StringFlag* FindStringFlag(std::string_view word) {
  for (const StringFlag& f : kStringFlags) {
    if (f.name == word) return &f;
  }
  return nullptr;
}

// A file named by --input key=@path: its base name, bytes and media type.
Result<FileValue> LoadFileInput(const std::string& path) {
  Result<std::string> data = ReadFile(path, kFileInputLimit);
  if (!data) return FailWrap("reading file " + Quote(path), std::move(data.error()));
  FileValue file;
  file.name = BaseName(path);
  // The type must be detected before the next line moves the bytes out of `data`.
  file.media_type = DetectMIMEType(path, *data);
  file.data = MakeBytes(*std::move(data));
  return file;
}

// Splits at the first '=', so "expr=a=b" sets "expr" to "a=b". An empty value is allowed, an empty
// key is not. A name that is already set is overwritten, which lets --input override an earlier
// inputs file.
Result<void> ApplyInput(Object& inputs, const std::string& arg) {
  size_t eq = arg.find('=');
  if (eq == std::string::npos || eq == 0) {
    return Fail("--input " + Quote(arg) + ": expected key=value format");
  }
  std::string key = arg.substr(0, eq);
  std::string value = arg.substr(eq + 1);
  // A leading '@' always means a path here; text that really starts with '@' has to come from an
  // inputs file.
  if (value.starts_with('@')) {
    Result<FileValue> file = LoadFileInput(value.substr(1));
    if (!file) return FailWrap("--input " + key, std::move(file.error()));
    inputs.Set(std::move(key), Value::File(*std::move(file)));
    return {};
  }
  inputs.Set(std::move(key), Value::String(std::move(value)));
  return {};
}

// A --max-cost amount: a plain decimal number above 0 ("0.5", "2", "1e-3").
Result<double> ParseBudgetUsd(std::string_view text) {
  double usd = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), usd);
  // Each test stops a different input: "5usd" leaves characters unread, "1e999" is out of range,
  // and "inf" and "nan" are read without error by from_chars, so only the isfinite test refuses
  // them. NaN would also pass the `usd <= 0` test.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
      !std::isfinite(usd) || usd <= 0) {
    return Fail("want an amount of US dollars above 0, such as 0.50");
  }
  return usd;
}

// A --max-total-tokens or --max-model-calls figure: a whole number from 1.
Result<int64_t> ParseBudgetCount(std::string_view text) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // "1.5" stops at the dot and so fails the end test; a number too large for int64_t sets `ec`
  // instead of wrapping.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n < 1) {
    return Fail("want a whole number from 1 up");
  }
  return n;
}

}  // namespace

Result<ToolArg> ParseToolArg(const std::string& spec, std::shared_ptr<const net::HttpClient> http) {
  size_t eq = spec.find('=');
  // Without '=' the whole argument is the reference.
  if (eq == std::string::npos) return ToolArg{spec, tools::NewStubTool()};
  std::string ref = spec.substr(0, eq);
  std::string value = spec.substr(eq + 1);
  // The URL test comes before JSON parsing, because a URL is not valid JSON and would be refused
  // there.
  if (value.starts_with("http://") || value.starts_with("https://")) {
    return ToolArg{std::move(ref), std::make_shared<tools::HTTPTool>(value, std::move(http))};
  }
  Result<Value> fixed = json::Parse(value);
  // Valid JSON of the wrong kind, such as [1], is turned into an error so that it gets the same
  // wrapping as a parse failure below. Null is let through and becomes the stub's fixed result.
  if (fixed && !fixed->IsObject() && !fixed->IsNull()) {
    fixed = Fail("json: cannot decode " + std::string(KindName(*fixed)) + " as object");
  }
  if (!fixed) {
    return FailWrap("tool " + Quote(ref) + ": value is neither an HTTP URL nor valid JSON",
                    std::move(fixed.error()));
  }
  return ToolArg{std::move(ref), tools::NewStubTool(*std::move(fixed))};
}

Result<void> MergeInputsFile(Object& inputs, const std::string& path) {
  Result<std::string> text = ReadFile(path, kInputsFileLimit);
  if (!text) return FailWrap("--inputs-file", std::move(text.error()));
  Result<std::optional<Object>> given = json::ReadObjectField(*text, "inputs");
  if (!given) return FailWrap("--inputs-file " + Quote(path), std::move(given.error()));
  // A file with no "inputs" field, or with null there, adds nothing and is not an error.
  if (!*given) return {};
  for (const auto& [name, value] : **given) {
    // Names already present win, whether from --input or from an earlier file, so among several
    // files the first to give a name decides its value.
    if (!inputs.Contains(name)) inputs.Set(name, value);
  }
  return {};
}

Result<RunFlags> ParseRunFlags(const std::vector<std::string>& args,
                               std::shared_ptr<const net::HttpClient> http) {
  RunFlags flags;
  // The step of two keeps `i` on a flag: in "--trace --from --data-dir d", "--from" is the trace
  // path and the next flag looked at is "--data-dir".
  for (size_t i = 0; i < args.size(); i += 2) {
    const std::string& word = args[i];
    const bool has_value = i + 1 < args.size();
    // Null when the flag is the last word, so each branch must test has_value before it reads
    // *value.
    const std::string* value = has_value ? &args[i + 1] : nullptr;

    if (const StringFlag* f = FindStringFlag(word)) {
      if (!has_value) return Fail(std::string(f->requires_message));
      // An empty value leaves the field as if the flag had not been given.
      flags.*(f->field) = *value;
    } else if (word == "--input") {
      if (!has_value) return Fail("--input requires a key=value argument");
      if (Result<void> r = ApplyInput(flags.inputs, *value); !r) return Fail(std::move(r.error()));
    } else if (word == "--inputs-file") {
      if (!has_value) return Fail("--inputs-file requires a file path argument");
      if (Result<void> r = MergeInputsFile(flags.inputs, *value); !r) {
        return Fail(std::move(r.error()));
      }
    } else if (word == "--tool") {
      if (!has_value) return Fail("--tool requires a name@version argument");
      // `http` is copied, not moved, because later --tool flags need it too.
      Result<ToolArg> tool = ParseToolArg(*value, http);
      if (!tool) return FailWrap("--tool", std::move(tool.error()));
      // The last tool given for a reference wins; a plain insert would keep the first.
      flags.tools.insert_or_assign(std::move(tool->ref), std::move(tool->tool));
    } else if (word == "--checkpoint-sync") {
      if (!has_value) return Fail("--checkpoint-sync requires a node, interval or none argument");
      std::optional<runstate::CheckpointSync> sync = runstate::ParseCheckpointSync(*value);
      if (!sync) {
        return Fail("--checkpoint-sync " + Quote(*value) + ": expected node, interval or none");
      }
      flags.checkpoint_sync = *sync;
    } else if (word == "--strict") {
      if (!has_value) return Fail("--strict requires an on or off argument");
      if (*value != "on" && *value != "off") {
        return Fail("--strict " + Quote(*value) + ": expected on or off");
      }
      flags.strict = *value == "on";
    } else if (word == "--schema-check") {
      if (!has_value) return Fail("--schema-check requires a repair, fail, warn or off argument");
      std::optional<engine::SchemaCheck> check = engine::ParseSchemaCheck(*value);
      if (!check) {
        return Fail("--schema-check " + Quote(*value) + ": expected repair, fail, warn or off");
      }
      flags.schema_check = *check;
    } else if (word == "--advisory") {
      if (!has_value) return Fail("--advisory requires a flow input name argument");
      flags.advisory.push_back(*value);
    } else if (word == "--prices") {
      if (!has_value) return Fail("--prices requires a file path argument");
      Result<llm::PriceTable> prices = llm::PriceTable::Load(*value);
      if (!prices) return FailWrap("--prices", std::move(prices.error()));
      // The path and the table are set together, only after the load succeeded. A second --prices
      // replaces the whole table and does not merge with the first.
      flags.prices_file = *value;
      flags.prices = *std::move(prices);
    } else if (word == "--max-cost") {
      if (!has_value) return Fail("--max-cost requires a US dollar amount argument");
      Result<double> usd = ParseBudgetUsd(*value);
      if (!usd) return Fail("--max-cost " + Quote(*value) + ": " + usd.error().Message());
      flags.budget.max_cost_usd = *usd;
    } else if (word == "--max-total-tokens" || word == "--max-model-calls") {
      if (!has_value) return Fail(word + " requires a whole number argument");
      // The assignment below uses the conditional as its target, which works only while both
      // budget fields have the same type.
      Result<int64_t> n = ParseBudgetCount(*value);
      if (!n) return Fail(word + " " + Quote(*value) + ": " + n.error().Message());
      (word == "--max-model-calls" ? flags.budget.max_model_calls : flags.budget.max_total_tokens) =
          *n;
    } else if (word == "--max-requests") {
      if (!has_value) return Fail("--max-requests requires a provider=N argument");
      if (Result<void> r = llm::AddRequestCap(flags.max_requests, *value); !r) {
        return FailWrap("--max-requests", std::move(r.error()));
      }
    } else {
      // Reached by unknown flags and stray words alike, and before any check for a value, so a
      // lone unknown flag is reported as unexpected.
      return Fail("unexpected argument " + Quote(word));
    }
  }
  return flags;
}

}  // namespace norvale::cli
