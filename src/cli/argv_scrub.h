// Keeps secrets given on the command line out of the process listing: the
// text of /proc/<pid>/cmdline (and so `ps`) is the memory argv points to,
// which the program may overwrite once it has taken its own copy.
#pragma once

#include <span>

namespace norvale::cli {

// Overwrites in place, with '*', the user information ("user:pass@") and the
// query and fragment of every URL given as a `--tool name@version=URL`
// value in `args`: the arguments of `run` after the word "run" (the bundle
// path, then flag and value pairs). Each argument
// keeps its length, so the listing keeps its shape. Other arguments are left
// as they are.
void ScrubToolSecrets(std::span<char*> args);

}  // namespace norvale::cli
