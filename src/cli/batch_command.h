// The `batch` command: runs a bundle once per line of a JSON-lines inputs
// file, many runs at a time in one process, each checkpointed under the
// batch folder, with one result line per finished run; a rerun skips the
// finished lines and resumes the interrupted ones. `batch-results` prints
// the result lines of every shard in input order.
#pragma once

#include <string>
#include <vector>

namespace norvale::cli {

// `args` are the arguments after the word "batch". Returns the process exit
// status: 0 once every line of its shard has a result (done or failed),
// else 1 (a rerun resumes what is left); every failure has been reported
// on standard error.
int CmdBatch(const std::vector<std::string>& args);

// `args` are the arguments after the word "batch-results".
int CmdBatchResults(const std::vector<std::string>& args);

}  // namespace norvale::cli
