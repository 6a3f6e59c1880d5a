// The norvale executable: a thin shell over the command line library. No
// exception ends it with an abort: running out of memory, on any thread, is
// reported as such and the process exits with status 1.
#include <unistd.h>

#include <exception>
#include <new>
#include <string_view>

#include "cli/dispatch.h"

namespace {

// Writes without allocating: there may be no memory left.
void Report(std::string_view line) {
  while (!line.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n <= 0) return;
    line.remove_prefix(static_cast<size_t>(n));
  }
}

[[noreturn]] void ExitOnException(std::exception_ptr e) {
  try {
    if (e) std::rethrow_exception(e);
    Report("error: internal error\n");
  } catch (const std::bad_alloc&) {
    Report("error: out of memory\n");
  } catch (...) {
    Report("error: internal error: unexpected exception\n");
  }
  ::_exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  // An exception escaping a worker thread ends up here.
  std::set_terminate([] { ExitOnException(std::current_exception()); });
  try {
    return norvale::cli::Main(argc, argv);
  } catch (...) {
    ExitOnException(std::current_exception());
  }
}
