#include "cli/lint_command.h"

#include <fmt/core.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

#include "base/quote.h"
#include "bundle/bundle.h"
#include "bundle/lint.h"

namespace norvale::cli {

int CmdLint(const std::vector<std::string>& args) {
  if (args.empty()) {
    fmt::print(stderr, "usage: norvale lint <bundle-path>\n");
    return 1;
  }
  Result<bundle::Bundle> b = bundle::Load(args[0]);
  if (!b) {
    fmt::print(stderr, "error loading bundle: {}\n", b.error().Message());
    return 1;
  }
  const bundle::LintReport report = bundle::Lint(*b);
  std::string problems;
  if (!report.errors.empty()) {
    problems += fmt::format("{} lint error(s):\n", report.errors.size());
    for (const Error& e : report.errors) problems += fmt::format("  - {}\n", e.Message());
  }
  for (const Error& w : report.warnings) problems += fmt::format("warning: {}\n", w.Message());
  std::fwrite(problems.data(), 1, problems.size(), stderr);
  if (!report.errors.empty()) return 1;

  // A line that cannot be written is an error, never a silent success.
  const std::string line = fmt::format("bundle {} passes lint\n", Quote(b->manifest.name));
  if (std::fwrite(line.data(), 1, line.size(), stdout) == line.size() && std::fflush(stdout) == 0) {
    return 0;
  }
  std::string reason = std::generic_category().message(errno);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
  fmt::print(stderr, "error writing output: write standard output: {}\n", reason);
  return 1;
}

}  // namespace norvale::cli
