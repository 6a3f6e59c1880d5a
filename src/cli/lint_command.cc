/*
 * Loads the bundle, lints it and gathers errors and warnings into one text for standard error,
 * then derives the exit status from the errors alone.
 */
#include "cli/lint_command.h"

#include <fmt/core.h>

#include <cstdio>
#include <optional>
#include <string>

#include "base/quote.h"
#include "bundle/bundle.h"
#include "bundle/lint.h"
#include "cli/command_output.h"

namespace norvale::cli {

int CmdLint(const std::vector<std::string>& args) {
  std::optional<bundle::Bundle> b = LoadBundleArgument(args, "lint");
  if (!b) return 1;
  const bundle::LintReport report = bundle::Lint(*b);
  std::string problems = LintErrorLines(report.errors);
  for (const Error& w : report.warnings) problems += fmt::format("warning: {}\n", w.Message());
  // Written before the status is decided, so warnings also appear when lint passes.
  std::fwrite(problems.data(), 1, problems.size(), stderr);
  if (!report.errors.empty()) return 1;

  return PrintResult(fmt::format("bundle {} passes lint\n", Quote(b->manifest.name)));
}

}  // namespace norvale::cli
