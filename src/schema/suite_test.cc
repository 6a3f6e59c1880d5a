// The official JSON-Schema-Test-Suite (draft 7) through our Value adapter
// and valijson: every case of the keywords our schemas use must get the
// suite's verdict, except the few listed below with the reason.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <string_view>

#include "base/file.h"
#include "json/json.h"
#include "schema/schema.h"
#include "testing/paths.h"

namespace norvale::schema {
namespace {

// The suite's files (<keyword>.json) that are run.
constexpr std::string_view kKeywords[] = {
    "additionalItems",
    "additionalProperties",
    "allOf",
    "anyOf",
    "boolean_schema",
    "const",
    "contains",
    "default",
    "definitions",
    "dependencies",
    "enum",
    "exclusiveMaximum",
    "exclusiveMinimum",
    "if-then-else",
    "items",
    "maxItems",
    "maxLength",
    "maxProperties",
    "maximum",
    "minItems",
    "minLength",
    "minProperties",
    "minimum",
    "multipleOf",
    "not",
    "oneOf",
    "pattern",
    "patternProperties",
    "properties",
    "propertyNames",
    "ref",
    "refRemote",
    "required",
    "type",
    "uniqueItems",
    "optional/bignum",
    "optional/ecmascript-regex",
    "optional/zeroTerminatedFloats",
    "optional/format/date",
    "optional/format/date-time",
    "optional/format/time",
};

// What is left out: a whole file (no group), a group of cases (no test) or
// one case.
struct Skip {
  // Compared exactly with an entry of kKeywords, directory included, as in
  // "optional/ecmascript-regex".
  std::string_view keyword;
  // Left empty, it covers every group of the file; otherwise it must equal the group's
  // "description" in the suite to the letter, or the group is run after all.
  std::string_view group;
  std::string_view test;
  std::string_view reason;
};

// Shared by several entries below, so that the same reason reads the same in the test output.
constexpr std::string_view kOnlyLocalRefs =
    "refers to a schema outside the document; we resolve only references inside it";

constexpr Skip kSkips[] = {
    {"definitions", "", "", kOnlyLocalRefs},
    {"refRemote", "", "", kOnlyLocalRefs},
    {"ref", "remote ref, containing refs itself", "", kOnlyLocalRefs},
    {"ref", "Recursive references between schemas", "",
     "refers by \"$id\" to a base address outside the document"},
    {"optional/ecmascript-regex", "", "",
     "its one case is of format \"regex\", which is not checked (strict schemas refuse it)"},
};

// The test asks three times, each time more narrowly: for the file, for a group, for a case. An
// empty argument matches only an entry that leaves the same field empty. So ("ref", "", "") finds
// nothing, since both "ref" entries name a group, and the file is run; ("definitions", "", "")
// finds its entry and the whole file is left out.
const Skip* SkipOf(std::string_view keyword, std::string_view group, std::string_view test) {
  for (const Skip& s : kSkips) {
    if (s.keyword == keyword && (s.group.empty() || s.group == group) &&
        (s.test.empty() || s.test == test)) {
      // Points into the static kSkips, so it stays valid for the whole run.
      return &s;
    }
  }
  return nullptr;
}

class JsonSchemaSuiteTest : public ::testing::TestWithParam<std::string_view> {};

// Runs once for each entry of kKeywords, as a test of its own, so a failure in one file doesn't
// stop the others.
TEST_P(JsonSchemaSuiteTest, GivesTheSuitesVerdicts) {
  const std::string keyword(GetParam());
  // A keyword with slashes leads into subdirectories: "optional/format/date" reads
  // optional/format/date.json under the suite's directory.
  const std::string path = std::string(testing::SchemaTestSuiteDir()) + "/" + keyword + ".json";
  Result<std::string> text = ReadFile(path);
  ASSERT_TRUE(text) << "the JSON-Schema-Test-Suite is missing (install json-schema-test-suite): "
                    << text.error().Message();
  Result<Value> groups = json::Parse(*text);
  ASSERT_TRUE(groups && groups->IsArray()) << path;
  // Asked only after the file has been read and parsed, so even a file left out must exist and
  // hold an array.
  if (const Skip* skip = SkipOf(keyword, "", ""); skip != nullptr) {
    GTEST_SKIP() << keyword << ": " << skip->reason;
  }
  // Counts the cases whose verdict was compared, not those skipped or those of a refused schema.
  int checked = 0;
  for (const Value& group : groups->AsArray()) {
    const Object& g = group.AsObject();
    const std::string& about = g.Get("description").AsString();
    if (const Skip* skip = SkipOf(keyword, about, ""); skip != nullptr) {
      std::cout << "skipped " << keyword << ": " << about << ": " << skip->reason << "\n";
      continue;
    }
    // One schema serves all cases of its group.
    Result<Schema> schema = Schema::Parse(g.Get("schema"));
    if (!schema) {
      // Not fatal, so the groups after a refused schema are still checked.
      ADD_FAILURE() << keyword << ": " << about << ": schema refused: " << schema.error().Message();
      continue;
    }
    for (const Value& test : g.Get("tests").AsArray()) {
      const Object& t = test.AsObject();
      const std::string& what = t.Get("description").AsString();
      if (const Skip* skip = SkipOf(keyword, about, what); skip != nullptr) {
        std::cout << "skipped " << keyword << ": " << about << ": " << what << ": " << skip->reason
                  << "\n";
        continue;
      }
      // Check lists what is wrong with the data; an empty list is the verdict "valid".
      const std::vector<std::string> problems = schema->Check(t.Get("data"));
      EXPECT_EQ(problems.empty(), t.Get("valid").AsBool())
          << keyword << ": " << about << ": " << what
          << "\n  data: " << json::Encode(t.Get("data")).value_or("?")
          << "\n  problems: " << ::testing::PrintToString(problems);
      ++checked;
    }
  }
  // Without this, a file whose groups were all skipped or empty would pass having compared
  // nothing.
  EXPECT_GT(checked, 0) << path;
}

INSTANTIATE_TEST_SUITE_P(Draft7, JsonSchemaSuiteTest, ::testing::ValuesIn(kKeywords),
                         [](const ::testing::TestParamInfo<std::string_view>& info) {
                           // Test names may hold only letters, digits and underscores, so
                           // "optional/format/date-time" becomes "optional_format_date_time". Two
                           // keywords that end up with the same name would clash.
                           std::string name(info.param);
                           std::replace_if(
                               name.begin(), name.end(),
                               [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); },
                               '_');
                           return name;
                         });

}  // namespace
}  // namespace norvale::schema
