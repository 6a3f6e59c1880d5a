#include "cli/argv_scrub.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace norvale::cli {

namespace {

void Mask(char* from, char* to) { std::fill(from, to, '*'); }

// Masks the secrets of the URL in [begin, end): what stands before an "@"
// in its authority, and everything from the first "?" or "#" on.
void ScrubUrl(char* begin, char* end) {
  const std::string_view text(begin, static_cast<size_t>(end - begin));
  const size_t scheme = text.find("://");
  if (scheme == std::string_view::npos) return;
  const size_t authority = scheme + 3;
  const size_t path = text.find_first_of("/?#", authority);
  const size_t authority_end = path == std::string_view::npos ? text.size() : path;
  const size_t at = text.substr(0, authority_end).rfind('@');
  if (at != std::string_view::npos && at >= authority) Mask(begin + authority, begin + at);
  if (const size_t query = text.find_first_of("?#", authority); query != std::string_view::npos) {
    Mask(begin + query + 1, end);
  }
}

}  // namespace

bool UrlHasSecrets(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return false;
  const size_t authority = scheme + 3;
  const size_t path = url.find_first_of("/?#", authority);
  const size_t at = url.substr(0, path).rfind('@');
  return at != std::string_view::npos && at >= authority;
}

void ScrubDatabaseSecrets(std::span<char*> args) {
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == nullptr || std::strcmp(args[i], "--db") != 0) continue;
    char* value = args[i + 1];
    if (value == nullptr) return;
    char* end = value + std::strlen(value);
    if (std::string_view(value).find("://") != std::string_view::npos) {
      ScrubUrl(value, end);
      continue;
    }
    // key=value form: the value of every password field.
    for (char* p = value; (p = std::strstr(p, "password")) != nullptr;) {
      p += std::strlen("password");
      char* v = p;
      while (v < end && (*v == ' ' || *v == '=')) ++v;
      if (v == p) continue;
      char* stop = v;
      while (stop < end && *stop != ' ') ++stop;
      Mask(v, stop);
      p = stop;
    }
  }
}

void ScrubToolSecrets(std::span<char*> args) {
  // The bundle path, then flags each followed by its value, as the flag
  // parser reads them: a value is never taken for a flag.
  for (size_t i = 1; i + 1 < args.size(); i += 2) {
    if (args[i] == nullptr || std::strcmp(args[i], "--tool") != 0) continue;
    char* value = args[i + 1];
    if (value == nullptr) return;
    char* end = value + std::strlen(value);
    char* eq = std::find(value, end, '=');
    if (eq == end) continue;
    const std::string_view url(eq + 1, static_cast<size_t>(end - eq - 1));
    if (url.starts_with("http://") || url.starts_with("https://")) ScrubUrl(eq + 1, end);
  }
}

}  // namespace norvale::cli
