// The `report` command: turns the trace of a run into one self-contained
// HTML page (summary, timeline, step details and, given the bundle, the
// flow's picture) to open in a browser. Reads files only; runs nothing.
#pragma once

#include <string>
#include <vector>

namespace norvale::cli {

// `args` are the arguments after the word "report": a trace file (JSON
// lines) or an SDK-mode run folder (trace.jsonl, meta.json, output.json),
// then "--out <file.html>" (required) and "--bundle <bundle-path>". A trace
// that holds several runs is reported by its last one. The page is written
// atomically with permissions 0600, as it holds prompts and outputs. A bad
// argument, a missing file, a line that is not JSON (other than a torn last
// line) or not a trace event is reported on standard error with status 1.
int CmdReport(const std::vector<std::string>& args);

}  // namespace norvale::cli
