// The norvale executable: a thin shell over the command line library.
#include "cli/dispatch.h"

int main(int argc, char** argv) { return norvale::cli::Main(argc, argv); }
