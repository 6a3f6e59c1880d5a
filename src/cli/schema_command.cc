/*
 * Answers from a table of JSON schemas built into the binary, listing it or printing one entry, so
 * no schema file is read at run time.
 */
#include "cli/schema_command.h"

#include <fmt/core.h>

#include <cstdio>
#include <string_view>

#include "base/quote.h"
#include "cli/command_output.h"

namespace norvale::cli {
namespace {

struct PublishedSchema {
  std::string_view name;
  std::string_view about;
  std::string_view text;
};

// The files under schemas/, compiled in by the build.
constexpr PublishedSchema kSchemas[] = {
#include "published_schemas.inc"
};

}  // namespace

int CmdSchema(const std::vector<std::string>& args) {
  if (args.empty()) {
    std::string list;
    // Pads each name to 13 characters so that the descriptions line up.
    for (const PublishedSchema& s : kSchemas) list += fmt::format("{:<13}{}\n", s.name, s.about);
    return PrintResult(list);
  }
  // Names must match exactly. An unknown name falls through to the error below, and so do two or
  // more arguments, which get the usage line.
  if (args.size() == 1) {
    for (const PublishedSchema& s : kSchemas) {
      if (s.name == args[0]) return PrintResult(s.text);
    }
  }
  std::string names;
  for (const PublishedSchema& s : kSchemas)
    names += fmt::format("{}{}", names.empty() ? "" : ", ", s.name);
  const std::string message =
      args.size() == 1
          ? fmt::format("error: unknown schema {} (want one of {})\n", Quote(args[0]), names)
          : std::string("usage: norvale schema [name]\n");
  std::fwrite(message.data(), 1, message.size(), stderr);
  return 1;
}

}  // namespace norvale::cli
