// The `test` command: runs every case under a bundle's tests/ folder from
// its cassette, never touching the network, and checks the outputs against
// the case's expectations. A case is a folder tests/<case>/ holding
//
//   case.json   {"inputs": {...}, "tools": {"ref@1": "http://..." | {...}},
//                "expect": [{"path": "outputs.summary", "op": "contains",
//                            "value": "rain"}, ...]}
//   cassette/   the exchanges `norvale run --record` wrote
//
// "op" is one of the router's operators ("eq" when absent); "path" names a
// value below "outputs" with dots and list indices ("outputs.items[0].id").
// Each case runs in a child process of this binary (`run --replay`), several
// at a time.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/value.h"

namespace norvale::cli {

// One expectation of a case.
struct Expectation {
  std::string path;
  std::string op;
  std::string value;  // the operand's JSON text; empty when absent
};

// The lines that say why `outputs` (the run's outputs) fail `expect`, one
// or more per failed expectation; empty when all hold.
std::vector<std::string> CheckExpectations(const Object& outputs,
                                           const std::vector<Expectation>& expect);

// `args` are the arguments after the word "test". Prints "PASS <case>" or
// "FAIL <case>" and what differed per case, then "<n> passed, <m> failed";
// returns 1 when a case failed or none could run.
int CmdTest(const std::vector<std::string>& args);

}  // namespace norvale::cli
