// The flags of `norvale run`: parsed into one RunFlags record. Parsing also
// does the work that needs no bundle: it reads --inputs-file files, loads
// --input key=@path files and builds the --tool stubs and HTTP tools.
// Cross-checks between flags belong to the run command.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/value.h"
#include "engine/output_check.h"
#include "llm/prices.h"
#include "llm/provider_setup.h"
#include "llm/usage.h"
#include "net/http_client.h"
#include "runstate/snapshot.h"
#include "tools/tools.h"

namespace norvale::cli {

struct RunFlags {
  Object inputs;  // flow input name -> value (strings, JSON values or files)
  std::string trace_file;
  std::map<std::string, std::shared_ptr<const tools::Tool>, std::less<>> tools;
  std::string data_dir;
  std::string run_id;
  std::string from;
  std::string to;
  std::string seed_file;
  std::string checkpoint_file;
  std::string resume_file;
  runstate::CheckpointSync checkpoint_sync = runstate::CheckpointSync::kInterval;
  std::string prior_outputs_file;
  std::string prior_outputs_out_file;
  std::vector<std::string> advisory;  // in command-line order
  llm::RequestCaps max_requests;      // --max-requests provider=N, the last per provider
  std::string record_dir;             // cassette folder the run's HTTP exchanges are written to
  std::string replay_dir;             // cassette folder that answers the run's HTTP requests
  std::string prices_file;            // --prices: a price file over the built-in table
  llm::PriceTable prices;             // that file's entries, read while parsing
  llm::Budget budget;                 // --max-cost, --max-total-tokens, --max-model-calls
  bool strict = false;                // --strict on: lint errors refuse the run
  // --schema-check: what a prompt output that breaks its output_schema meets
  engine::SchemaCheck schema_check = engine::SchemaCheck::kRepair;
};

// Parses the arguments after the bundle path. Each flag takes exactly one
// value, taken verbatim even when it starts with "--". HTTP tools share
// `http` so their connections are reused.
Result<RunFlags> ParseRunFlags(const std::vector<std::string>& args,
                               std::shared_ptr<const net::HttpClient> http);

struct ToolArg {
  std::string ref;
  std::shared_ptr<const tools::Tool> tool;
};
// "name@version" (a stub returning {}), "name@version={json}" (a stub
// returning that object) or "name@version=http(s)://..." (an HTTP tool).
Result<ToolArg> ParseToolArg(const std::string& spec, std::shared_ptr<const net::HttpClient> http);

// Adds the inputs of an {"inputs":{...}} file that `inputs` lacks so far.
Result<void> MergeInputsFile(Object& inputs, const std::string& path);

}  // namespace norvale::cli
