// The `schema` command: prints the JSON schemas of the trace events and of
// SDK mode's meta.json and output.json, for programs that read them.
#pragma once

#include <string>
#include <vector>

namespace norvale::cli {

// `args` are the arguments after the word "schema": none lists the schemas,
// a name prints that one. Returns the process exit status.
int CmdSchema(const std::vector<std::string>& args);

}  // namespace norvale::cli
