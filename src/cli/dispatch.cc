#include "cli/dispatch.h"

namespace norvale::cli {

int Main(int, char**) { return 1; }

}  // namespace norvale::cli
