#include "cli/init_command.h"

#include <fmt/core.h>

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "base/file.h"
#include "base/quote.h"
#include "cli/command_output.h"

namespace norvale::cli {
namespace {

struct TemplateFile {
  std::string_view template_name;
  std::string_view path;  // below the bundle's folder
  std::string_view text;
};

// The files under templates/<name>/, compiled in by the build.
constexpr TemplateFile kTemplateFiles[] = {
#include "init_templates.inc"
};

constexpr std::string_view kTemplates[] = {"prompt", "router", "map-agent", "refine"};
constexpr std::string_view kInitUsage =
    "usage: norvale init <dir> [--template prompt|router|map-agent|refine]\n";

void PrintErr(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); }

// A cassette holds prompts and answers: its folder and files are the
// owner's alone, as `run --record` writes them.
bool InCassette(std::string_view path) { return path.find("/cassette/") != std::string_view::npos; }

}  // namespace

int CmdInit(const std::vector<std::string>& args) {
  std::string dir;
  std::string_view name = "prompt";
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--template" && i + 1 < args.size()) {
      name = args[++i];
    } else if (dir.empty() && !args[i].starts_with("-")) {
      dir = args[i];
    } else {
      PrintErr(kInitUsage);
      return 1;
    }
  }
  if (dir.empty()) {
    PrintErr(kInitUsage);
    return 1;
  }
  if (std::ranges::find(kTemplates, name) == std::end(kTemplates)) {
    PrintErr(fmt::format("error: unknown template {} (want prompt, router, map-agent or refine)\n",
                         Quote(name)));
    return 1;
  }
  // Nothing of the user's is ever overwritten: the folder is new or empty.
  if (Result<std::vector<DirEntry>> entries = ListDir(dir); entries && !entries->empty()) {
    PrintErr(fmt::format("error: {} exists and is not empty\n", Quote(dir)));
    return 1;
  }
  int written = 0;
  for (const TemplateFile& f : kTemplateFiles) {
    if (f.template_name != name) continue;
    const std::string path = JoinPath(dir, f.path);
    const std::string parent = path.substr(0, path.rfind('/'));
    const bool secret = InCassette(f.path);
    Result<void> made = MakeDirs(parent, secret ? 0700 : 0755);
    if (made) made = WriteFile(path, f.text, secret ? 0600 : 0644);
    if (!made) {
      PrintErr(fmt::format("error: {}\n", made.error().Message()));
      return 1;
    }
    ++written;
  }
  return PrintResult(
      fmt::format("wrote the {} template to {} ({} files); try it offline: norvale test {}\n", name,
                  Quote(dir), written, dir));
}

}  // namespace norvale::cli
