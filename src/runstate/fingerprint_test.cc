/*
 * Checks the canonical record, the fingerprint made from it, and the file, number and value
 * helpers below it. Most tests use a fixture that writes a small node folder to a temporary
 * directory; they change one file, input or binding and compare the new fingerprint with an
 * earlier one. A few compare against literal records and hashes, which pin the exact text, so a
 * change in the record's layout or in the fixture's bytes needs new literals. The failure tests
 * compare whole error messages, including the prefixes added on the way up.
 */
#include "runstate/fingerprint.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "base/crypto.h"
#include "testing/temp_dir.h"

namespace norvale::runstate {
namespace {

using testing::TempDir;

// Hashes of the fixture files below, worked out with sha256sum.
constexpr std::string_view kNodeJSONHash =
    "6300963d1dbc48c9a81f7f7afb62cf119384fe77ec2bc16278741320c88d3f77";
// Covers the exact bytes the fixture writes, final line break included.
constexpr std::string_view kSystemPromptHash =
    "96fb1c7f068c5ce63e2b45fc4aea602d48d5302be6ca033f3e1f0c7148558a49";
constexpr std::string_view kUserPromptHash =
    "f59b7fccab2fadf332e580d1e24dbb79d5cf31fa1d0bf74f56a96f70e85ff670";
// Hash of the three bytes "abc", which several tests use as file content.
constexpr std::string_view kAbcHash =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr std::string_view kPngHash =
    "8f8cbb7dcf46e0bc7d53265749a6c17d116093a6ba95e442764060c76fd4a86c";

Value Str(std::string s) { return Value::String(std::move(s)); }
Value Num(double d) { return Value::Number(d); }

// Both inputs are bound to flow inputs of the same name, so passing "hint" as advisory drops the
// hint input and keeps text.
bundle::Node PromptNode() {
  bundle::Node node;
  node.type = "prompt";
  node.inputs["text"] = bundle::InputBinding{"$.inputs.text", "string", false};
  node.inputs["hint"] = bundle::InputBinding{"$.inputs.hint", "string", true};
  return node;
}

// A node folder with node.json, two prompt files and a subfolder.
class FingerprintTest : public ::testing::Test {
 protected:
  // node.json must keep these exact bytes for kNodeJSONHash to hold. The file in the subfolder is
  // there to be ignored: no expected record mentions it.
  FingerprintTest() {
    dir_.Write("node/node.json", "{\"type\":\"prompt\"}\n");
    dir_.Write("node/system.prompt", "Be brief.\n");
    dir_.Write("node/user.prompt", "Summarise {{ text }}\n");
    dir_.Write("node/sub/ignored.txt", "x");
  }

  std::string NodeDir() const { return dir_.Path("node"); }

  // A failure is recorded with EXPECT and yields an empty string, since ASSERT cannot be used in a
  // function that returns a value. Two failed calls would therefore compare equal.
  std::string FP(const Object& inputs, const std::vector<std::string>& advisory = {}) const {
    Result<std::string> fp = Fingerprint("summarize@1.0.0", NodeDir(), inputs, advisory, node_);
    EXPECT_TRUE(fp) << fp.error().Message();
    return fp ? *fp : std::string();
  }

  TempDir dir_;
  // Not const, so that a test can add bindings; each test gets a fresh fixture and so starts from
  // PromptNode again.
  bundle::Node node_ = PromptNode();
};

TEST_F(FingerprintTest, MatchesTheRecordWorkedOutByHand) {
  // The inputs go in unsorted, while the expected text lists them by name from "doc" to "text".
  // "hint" is advisory in this test and must not appear at all.
  const Object inputs = Object::FromEntries({
      {"text", Str("a<b")},
      {"n", Num(2)},
      {"ratio", Num(0.5)},
      {"flag", Value::Bool(true)},
      {"none", Value()},
      {"list", Value::FromArray({Num(1), Str("x")})},
      {"doc", Value::File(FileValue{"a.txt", MakeBytes("abc"), "text/plain"})},
      {"img", Value::Image(ToolImageOutput{MakeBytes("png"), "image/png"})},
      {"hint", Str("secret")},
  });
  // The raw strings break off right after an opening quote, the hash constant is joined on, and
  // the next piece starts with the closing quote. The "<" in the input text is expected in its
  // escaped form.
  const std::string want_record =
      R"({"assets":{"system.prompt":")" + std::string(kSystemPromptHash) + R"(","user.prompt":")" +
      std::string(kUserPromptHash) + R"("},"inputs":{"doc":{"__file":")" + std::string(kAbcHash) +
      R"(","media_type":"text/plain","name":"a.txt"},"flag":true,"img":{"__img":")" +
      std::string(kPngHash) +
      R"(","media_type":"image/png"},"list":[{"__n":"1"},"x"],"n":{"__n":"2"},"none":null,)"
      R"("ratio":{"__n":"0.5"},"text":"a\u003cb"},"node_def":")" +
      std::string(kNodeJSONHash) + R"(","node_ref":"summarize@1.0.0","v":1})";
  Result<std::string> record =
      CanonicalRecord("summarize@1.0.0", NodeDir(), inputs, {"hint"}, node_);
  ASSERT_TRUE(record) << record.error().Message();
  EXPECT_EQ(*record, want_record);
  // The literal is the SHA-256 of want_record, so it has to be worked out again whenever that text
  // changes.
  EXPECT_EQ(FP(inputs, {"hint"}),
            "256aaca5dda606cc93978ccbe4b35c691787c54a0376879d8e0e2fb48adf5183");
}

// The runner fingerprints from the digests the bundle took when it loaded:
// the same value as hashing the folder then, and unchanged by later edits.
TEST_F(FingerprintTest, DigestsTakenAtLoadGiveTheFolderFingerprint) {
  Result<bundle::NodeDigests> digests = bundle::HashNodeFolder(NodeDir());
  ASSERT_TRUE(digests) << digests.error().Message();
  const Object inputs = Object::FromEntries({{"text", Str("a<b")}, {"hint", Str("secret")}});
  const std::string at_load = FP(inputs, {"hint"});
  Result<std::string> fp = Fingerprint("summarize@1.0.0", *digests, inputs, {"hint"}, node_);
  ASSERT_TRUE(fp) << fp.error().Message();
  EXPECT_EQ(*fp, at_load);

  // One asset is changed and one added. FP reads the folder again and gives a new value, while
  // `digests` still holds the hashes taken before the edit.
  dir_.Write("node/user.prompt", "Summarise {{ text }} in French\n");
  dir_.Write("node/extra.prompt", "new");
  EXPECT_NE(FP(inputs, {"hint"}), at_load);
  fp = Fingerprint("summarize@1.0.0", *digests, inputs, {"hint"}, node_);
  ASSERT_TRUE(fp) << fp.error().Message();
  EXPECT_EQ(*fp, at_load);
}

// With node.json as the only file, "assets" must still be present as an empty object, not left
// out.
TEST(FingerprintExampleTest, NodeWithoutAssets) {
  TempDir dir;
  dir.Write("node.json", "{\"type\":\"prompt\"}\n");
  const Object inputs = Object::FromEntries({{"text", Str("hi")}, {"n", Num(2)}});
  Result<std::string> record = CanonicalRecord("summarize@1", dir.Path(), inputs, {}, PromptNode());
  ASSERT_TRUE(record);
  EXPECT_EQ(*record, R"({"assets":{},"inputs":{"n":{"__n":"2"},"text":"hi"},"node_def":")" +
                         std::string(kNodeJSONHash) + R"(","node_ref":"summarize@1","v":1})");
  Result<std::string> fp = Fingerprint("summarize@1", dir.Path(), inputs, {}, PromptNode());
  ASSERT_TRUE(fp);
  EXPECT_EQ(*fp, "6b64b1e66a839ed6b7149b4aa13a87996c8394df28ac7d117d88e51b1781282e");
}

TEST_F(FingerprintTest, DependsOnWhatDeterminesTheResult) {
  const std::string base = FP(Object::FromEntries({{"a", Num(1)}}));
  // Rules out the empty string FP returns on failure, so the comparisons below cannot pass by
  // matching two failed calls.
  ASSERT_EQ(base.size(), 64u);
  // Both number kinds become the marker with text "1", whereas the string "1" stays a bare string
  // and so must differ.
  EXPECT_EQ(FP(Object::FromEntries({{"a", Value::Int(1)}})), base);
  EXPECT_NE(FP(Object::FromEntries({{"a", Str("1")}})), base);

  // These additions come before the prompt is edited, because after that edit the folder no longer
  // gives `base`.
  dir_.Write("node/sub/more.txt", "y");
  dir_.MakeDir("node/newsub");
  EXPECT_EQ(FP(Object::FromEntries({{"a", Num(1)}})), base) << "subfolders are ignored";

  dir_.Write("node/user.prompt", "Summarise {{ text }}!\n");
  EXPECT_NE(FP(Object::FromEntries({{"a", Num(1)}})), base) << "an asset changed";
}

TEST_F(FingerprintTest, FilesAreKnownByNameAndBytes) {
  // The media type is the same in each call, so a difference can come only from the name or the
  // bytes. Every call makes its own buffer, so the equal pair shows that content counts and not
  // the object holding it.
  auto with_file = [&](std::string name, std::string bytes) {
    return FP(Object::FromEntries(
        {{"doc", Value::File(FileValue{std::move(name), MakeBytes(std::move(bytes)), "t/p"})}}));
  };
  EXPECT_NE(with_file("a.txt", "same"), with_file("b.txt", "same"));
  EXPECT_NE(with_file("a.txt", "same"), with_file("a.txt", "other"));
  EXPECT_EQ(with_file("a.txt", "same"), with_file("a.txt", "same"));
}

TEST_F(FingerprintTest, LeavesOutInputsReadFromAdvisoryInputs) {
  struct Case {
    std::string from;
    bool advisory;
  };
  // The paths cover the name alone, the name followed by "." or "[", a longer name that merely
  // starts with it, a path outside "$.inputs.", and an input that FP is not told is advisory.
  const Case cases[] = {{"$.inputs.hint", true},    {"$.inputs.hint.text", true},
                        {"$.inputs.hint[0]", true}, {"$.inputs.hints", false},
                        {"$.hint.output", false},   {"$.inputs.other", false}};
  // Fingerprint without any "x". A case that matches it proves that "x" was left out of the record
  // entirely, name included.
  const std::string without = FP(Object::FromEntries({{"text", Str("t")}}), {"hint"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    // This call treats "other" as advisory too, unlike the FP calls, hence the extra condition.
    // With "other" listed first, the hint cases also show that the search goes past a name that
    // does not match.
    EXPECT_EQ(ReadsAdvisory(c.from, {"other", "hint"}), c.advisory || c.from == "$.inputs.other");
    // Replaces the binding of the round before, so only one path is tested at a time.
    node_.inputs["x"] = bundle::InputBinding{c.from, "string", false};
    const std::string fp = FP(Object::FromEntries({{"text", Str("t")}, {"x", Str("v")}}), {"hint"});
    EXPECT_EQ(fp == without, c.advisory);
  }
  // Without a declared binding an input always counts.
  EXPECT_NE(FP(Object::FromEntries({{"text", Str("t")}, {"unbound", Str("v")}}), {"unbound"}),
            without);
}

TEST_F(FingerprintTest, ReportsUnreadableFiles) {
  TempDir empty;
  // The folder exists but is empty, so the error must come from node.json and not from the listing
  // of assets.
  Result<std::string> no_def = Fingerprint("summarize@1", empty.Path(), {}, {}, node_);
  ASSERT_FALSE(no_def);
  EXPECT_EQ(no_def.error().Message(), "fingerprint summarize@1: hashing node.json: open " +
                                          empty.Path() + "/node.json: no such file or directory");

  // A dangling link still appears in the folder listing, but opening it fails. node.json is intact
  // here, so the message names the assets step.
  ASSERT_EQ(::symlink(dir_.Path("missing").c_str(), dir_.Path("node/broken").c_str()), 0);
  Result<std::string> broken = Fingerprint("summarize@1", NodeDir(), {}, {}, node_);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Message(), "fingerprint summarize@1: hashing node assets: open " +
                                          NodeDir() + "/broken: no such file or directory");
}

// A node folder may not pull outside files or endless devices into its
// fingerprint: each is refused with an error naming the file, at once.
TEST_F(FingerprintTest, RefusesAssetsThatAreNoPlainFilesOfTheFolder) {
  // Lies next to the node folder, so "../outside.txt" seen from inside that folder leads out of
  // it.
  dir_.Write("outside.txt", "secret");
  // Ignored as part of a subfolder, yet a link to it placed directly in the node folder counts as
  // an asset and is accepted.
  dir_.Write("node/shared/inner.txt", "kept inside");
  struct Case {
    std::string name;
    // Returns void because ASSERT_EQ needs that; a failed assertion leaves only the lambda, not
    // the test.
    std::function<void(const std::string& path)> make;
    std::string error;  // after "<path>", empty when the asset is accepted
  };
  // The two links that lead out are refused for their place, /dev/zero included. The FIFO lies
  // inside the folder and is refused for its type; a plain blocking open of it for reading would
  // wait for a writer.
  const Case cases[] = {
      {"link_out",
       [&](const std::string& p) { ASSERT_EQ(::symlink("../outside.txt", p.c_str()), 0); },
       ": path leads outside " + NodeDir()},
      {"link_in",
       [&](const std::string& p) { ASSERT_EQ(::symlink("shared/inner.txt", p.c_str()), 0); }, ""},
      {"zero", [&](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); },
       ": path leads outside " + NodeDir()},
      {"fifo", [&](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       ": not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.Path("node/" + c.name);
    c.make(path);
    Result<std::string> fp = Fingerprint("summarize@1", NodeDir(), {}, {}, node_);
    if (c.error.empty()) {
      EXPECT_TRUE(fp) << fp.error().Message();
    } else {
      ASSERT_FALSE(fp);
      // The FIFO is refused under the "read" operation, links that lead outside already under
      // "open".
      const std::string op = c.name == "fifo" ? "read " : "open ";
      EXPECT_EQ(fp.error().Message(),
                "fingerprint summarize@1: hashing node assets: " + op + path + c.error);
    }
    // Each asset is removed before the next round, since a refused one left behind would go on
    // failing the later cases.
    ASSERT_EQ(::unlink(path.c_str()), 0);
  }
  // node.json itself is held to the same rule.
  ASSERT_EQ(::rename(dir_.Path("node/node.json").c_str(), dir_.Path("node.json").c_str()), 0);
  // The link leads to the same bytes, moved one level up, so the refusal can only be due to where
  // the file lies.
  ASSERT_EQ(::symlink("../node.json", dir_.Path("node/node.json").c_str()), 0);
  Result<std::string> fp = Fingerprint("summarize@1", NodeDir(), {}, {}, node_);
  ASSERT_FALSE(fp);
  EXPECT_EQ(fp.error().Message(), "fingerprint summarize@1: hashing node.json: open " + NodeDir() +
                                      "/node.json: path leads outside " + NodeDir());
}

TEST(HashTest, HashesFilesInPieces) {
  TempDir dir;
  // Three times the 1 MiB read size plus five bytes, so the content cannot fit one read and its
  // length is no multiple of the read size.
  std::string big(3 * 1024 * 1024 + 5, '\0');
  // The first term alone repeats every 256 bytes; the second shifts the pattern by one from each
  // 4096-byte block to the next.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + i / 4096);
  dir.Write("big.bin", big);
  Result<SealedFolder> folder = SealFolder(dir.Path());
  ASSERT_TRUE(folder) << folder.error().Message();
  Result<std::string> hash = HashFile(*folder, "big.bin");
  ASSERT_TRUE(hash) << hash.error().Message();
  EXPECT_EQ(*hash, Sha256Hex(big));
  EXPECT_EQ(HashBytes("abc"), kAbcHash);

  Result<std::string> missing = HashFile(*folder, "nope");
  ASSERT_FALSE(missing);
  // Called directly, HashFile gives the bare read error, without the "fingerprint" prefix seen in
  // the tests above.
  EXPECT_EQ(missing.error().Message(), "open " + dir.Path("nope") + ": no such file or directory");

  // The folder has no node.json, which HashNodeAssets does not require.
  Result<Object> assets = HashNodeAssets(dir.Path());
  ASSERT_TRUE(assets);
  EXPECT_EQ(*assets, Object::FromEntries({{"big.bin", Str(Sha256Hex(big))}}));
}

TEST(CanonNumberTest, WritesTheNumberMarkers) {
  struct Case {
    double x;
    std::string want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Many pairs sit on either side of a layout limit: 999999.5 has decimal exponent 5 and stays
  // positional while 1234567.5 has 6; 0.0001 has -4 and 0.00001 has -5; 999999999999999 is the
  // last plain integer before 1e15. The literal 9007199254740993.0 is 2^53 + 1, which a double
  // cannot hold, so it reads as 2^53 and prints with a final 2.
  const Case cases[] = {
      {42, "42"},
      {-0.0, "0"},
      {0, "0"},
      {-7, "-7"},
      {0.5, "0.5"},
      {-2.25, "-2.25"},
      {123456.75, "123456.75"},
      {999999.5, "999999.5"},
      {1234567.5, "1.2345675e+06"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {0.00001, "1e-05"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {999999999999999, "999999999999999"},
      {-999999999999999, "-999999999999999"},
      {1e15, "1e+15"},
      {-1e15, "-1e+15"},
      {9007199254740993.0, "9.007199254740992e+15"},
      {1.5e300, "1.5e+300"},
      {1e21, "1e+21"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::nan(""), "nan"},
      {inf, "+inf"},
      {-inf, "-inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    const Object marker = CanonNumber(c.x);
    ASSERT_EQ(marker.size(), 1u);
    ASSERT_NE(marker.Find("__n"), nullptr);
    EXPECT_EQ(marker.Find("__n")->AsString(), c.want);
  }
  // 2^60 is 1152921504606846976. A double holds it exactly, but the shortest digits that read back
  // to it are fewer, which gives the rounded-looking text.
  EXPECT_EQ(CanonValue(Value::Int(int64_t{1} << 60)),
            Value::FromObject(Object::FromEntries({{"__n", Str("1.152921504606847e+18")}})));
}

TEST(CanonValueTest, ConvertsEveryKind) {
  // A file array with a single entry must still become an array, not a bare marker.
  const Value files = Value::Files({FileValue{"a", MakeBytes("abc"), "t/a"}});
  EXPECT_EQ(CanonValue(files), Value::FromArray({Value::FromObject(
                                   Object::FromEntries({{"__file", Str(std::string(kAbcHash))},
                                                        {"media_type", Str("t/a")},
                                                        {"name", Str("a")}}))}));
  // The number sits two levels down, so the test fails unless conversion recurses through both the
  // object and the array.
  const Value nested = Value::FromObject(
      Object::FromEntries({{"k", Value::FromArray({Value::Bool(false), Value(), Num(3)})}}));
  EXPECT_EQ(CanonValue(nested),
            Value::FromObject(Object::FromEntries(
                {{"k", Value::FromArray(
                           {Value::Bool(false), Value(), Value::FromObject(CanonNumber(3))})}})));
}

}  // namespace
}  // namespace norvale::runstate
