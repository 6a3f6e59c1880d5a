// Where the tests find the repository's files and the built binary. The
// build writes these paths into one generated source, so that no other
// file's compile depends on where the checkout lies and a compiler cache
// serves another clone of the same commit.
#pragma once

namespace norvale::testing {

// The repository's testdata/ folder.
const char* TestDataDir();
// The repository's schemas/ folder.
const char* SchemaDir();
// The JSON-Schema-Test-Suite's draft 7 case files (<keyword>.json).
const char* SchemaTestSuiteDir();
// The norvale binary of this build.
const char* NorvaleBin();

}  // namespace norvale::testing
