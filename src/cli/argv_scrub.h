// Keeps secrets given on the command line out of the process listing: the
// text of /proc/<pid>/cmdline (and so `ps`) is the memory argv points to,
// which the program may overwrite once it has taken its own copy.
#pragma once

#include <span>
#include <string_view>

namespace norvale::cli {

// Overwrites in place, with '*', the user information ("user:pass@") and the
// query and fragment of every URL given as a `--tool name@version=URL`
// value in `args`: the arguments of `run` after the word "run" (the bundle
// path, then flag and value pairs). Each argument
// keeps its length, so the listing keeps its shape. Other arguments are left
// as they are.
void ScrubToolSecrets(std::span<char*> args);

// The same for the value after every "--db" in `args`: a URL's user
// information, query and fragment, or the value of each password field of
// a key=value connection string.
void ScrubDatabaseSecrets(std::span<char*> args);

// Whether `url` carries user information ("user:pass@") in its authority.
bool UrlHasSecrets(std::string_view url);

}  // namespace norvale::cli
