/*
 * Loads and checks bundles and writes a command's result, so that commands report these failures
 * alike. The loaders print the reason themselves and return nullopt, while PrintResult returns the
 * exit status to pass on. Reports of several lines are built as one string before they are
 * written.
 */
#include "cli/command_output.h"

#include <fmt/core.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "bundle/lint.h"

namespace norvale::cli {

std::optional<bundle::Bundle> LoadBundleArgument(const std::vector<std::string>& args,
                                                 std::string_view command) {
  if (args.empty()) {
    fmt::print(stderr, "usage: norvale {} <bundle-path>\n", command);
    return std::nullopt;
  }
  Result<bundle::Bundle> b = bundle::Load(args[0]);
  if (!b) {
    fmt::print(stderr, "error loading bundle: {}\n", b.error().Message());
    return std::nullopt;
  }
  return *std::move(b);
}

std::optional<bundle::Bundle> LoadValidBundle(const std::string& path) {
  Result<bundle::Bundle> b = bundle::Load(path);
  std::string report;
  if (!b) {
    report = fmt::format("error loading bundle: {}\n", b.error().Message());
  } else if (std::vector<Error> errs = bundle::Validate(*b); !errs.empty()) {
    report = fmt::format("{} validation error(s):\n", errs.size());
    for (const Error& e : errs) report += fmt::format("  - {}\n", e.Message());
  }
  if (!report.empty()) {
    // One write, so the lines arrive together.
    std::fwrite(report.data(), 1, report.size(), stderr);
    return std::nullopt;
  }
  return *std::move(b);
}

std::string LintErrorLines(const std::vector<Error>& errors) {
  if (errors.empty()) return "";
  std::string lines = fmt::format("{} lint error(s):\n", errors.size());
  for (const Error& e : errors) lines += fmt::format("  - {}\n", e.Message());
  return lines;
}

bool PassesLint(const bundle::Bundle& b) {
  const std::string lines = LintErrorLines(bundle::Lint(b).errors);
  // Without errors this writes zero bytes, and the same empty text then gives the result.
  std::fwrite(lines.data(), 1, lines.size(), stderr);
  return lines.empty();
}

int PrintResult(std::string_view line) {
  // fwrite may only fill the buffer, so it takes the flush to bring out a full disk or a closed
  // pipe. errno is read right after, before another call can change it.
  if (std::fwrite(line.data(), 1, line.size(), stdout) == line.size() && std::fflush(stdout) == 0) {
    return 0;
  }
  std::string reason = std::generic_category().message(errno);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
  fmt::print(stderr, "error writing output: write standard output: {}\n", reason);
  return 1;
}

}  // namespace norvale::cli
