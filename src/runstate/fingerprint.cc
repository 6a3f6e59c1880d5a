/*
 * Turns one node execution into a stable JSON text and hashes it. Input values are first rewritten
 * so that numbers, files and images become small marker objects; these are then joined with the
 * folder digests, the node reference and a version number into one record, which is encoded and
 * hashed. The overloads that take a folder path digest the folder first and then call the ones
 * that take digests, so both routes build the record with the same code. Nothing is kept between
 * calls, and errors travel up through Result.
 */
#include "runstate/fingerprint.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "base/crypto.h"
#include "base/file.h"
#include "json/json.h"

namespace norvale::runstate {

namespace {

// Written into each record under "v", so another number here changes every fingerprint.
constexpr int kVersion = 1;
constexpr std::string_view kNodeJSON = "node.json";
constexpr std::string_view kInputsPrefix = "$.inputs.";

// Record and marker keys.
constexpr std::string_view kAssetsKey = "assets";
constexpr std::string_view kInputsKey = "inputs";
constexpr std::string_view kNodeDefKey = "node_def";
constexpr std::string_view kNodeRefKey = "node_ref";
constexpr std::string_view kVersionKey = "v";
constexpr std::string_view kNumberKey = "__n";
constexpr std::string_view kFileKey = "__file";
constexpr std::string_view kImageKey = "__img";
constexpr std::string_view kNameKey = "name";
constexpr std::string_view kMediaTypeKey = "media_type";

// Large enough for libcrypto's hashing to dominate the read calls.
constexpr size_t kReadChunk = 1 << 20;

// Whole numbers below this magnitude are written as plain integers.
constexpr double kIntegerLimit = 1e15;

// Picks one of three layouts: plain integer, positional fraction or exponent form. The text is
// hashed, so any change in layout changes the fingerprints of records that hold such a number.
std::string NumberText(double x) {
  constexpr double kMax = std::numeric_limits<double>::max();
  // NaN must go first: it compares false with everything, so it would pass both range checks below
  // and reach to_chars.
  if (std::isnan(x)) return "nan";
  if (x > kMax) return "+inf";
  if (x < -kMax) return "-inf";
  // The magnitude test also guards the cast, since everything below 1e15 fits int64_t. 1e15 itself
  // fails it and comes out as "1e+15".
  if (std::fabs(x) < kIntegerLimit && std::trunc(x) == x) {
    // Adding 0 turns -0 into +0.
    return std::to_string(static_cast<int64_t>(x + 0.0));
  }
  // The shortest digits that read back exactly, closest to the value among
  // those of that length: "-d.ddde±XX" with at least two exponent digits.
  char buf[40];
  // The longest possible text, such as "-1.7976931348623157e+308", has 24 characters, so the
  // buffer cannot run out.
  const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  const size_t e = sci.find('e');
  // from_chars takes no "+" sign.
  int exponent = 0;
  // For "e+06" reading starts after the plus and gives 6; for "e-05" it starts at the minus and
  // gives -5.
  const size_t digits_at = sci[e + 1] == '+' ? e + 2 : e + 1;
  std::from_chars(sci.data() + digits_at, sci.data() + sci.size(), exponent);
  // Exponents from -4 to 5 go on to the positional layout. 1234567.5 has exponent 6 and is
  // returned as "1.2345675e+06".
  if (exponent < -4 || exponent >= 6) return std::string(sci);

  const bool negative = sci[0] == '-';
  std::string digits;
  // Drops the sign and the point, so "-2.25e+00" leaves "225".
  for (char c : sci.substr(negative ? 1 : 0, e - (negative ? 1 : 0))) {
    if (c != '.') digits += c;
  }
  std::string out = negative ? "-" : "";
  if (exponent >= 0) {
    // Not a whole number, so there are digits after the point.
    const auto whole = static_cast<size_t>(exponent) + 1;
    // 123456.75 arrives as digits "12345675" with exponent 5: the first six stand before the point
    // and "75" after it.
    out.append(digits, 0, whole);
    out += '.';
    out.append(digits, whole);
  } else {
    out += "0.";
    // 0.00012 has digits "12" and exponent -4, so three zeros follow the point before them.
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out += digits;
  }
  return out;
}

// Missing data is hashed as zero bytes, which gives the same hash as an empty file.
Value FileMarker(const FileValue& f) {
  return Value::FromObject(Object::FromEntries(
      {{std::string(kFileKey), Value::String(HashBytes(f.data ? *f.data : std::string_view()))},
       {std::string(kMediaTypeKey), Value::String(f.media_type)},
       {std::string(kNameKey), Value::String(f.name)}}));
}

}  // namespace

std::string HashBytes(std::string_view data) { return Sha256Hex(data); }

// Feeds the pieces in order to one running hash, so the piece size does not affect the digest.
// When a read fails, the partial digest is dropped.
Result<std::string> HashFile(const SealedFolder& node_dir, std::string_view name) {
  Sha256 sha;
  Result<void> read =
      ReadFileChunks(node_dir, JoinPath(node_dir.path, name), kReadChunk, kNodeAssetLimit,
                     [&](std::string_view chunk) { sha.Update(chunk); });
  if (!read) return Fail(std::move(read.error()));
  return sha.HexDigest();
}

// Stops at the first entry that fails, so a caller gets hashes for the whole folder or an error,
// not a partial object.
Result<Object> HashNodeAssets(const std::string& node_dir) {
  Result<std::vector<DirEntry>> entries = ListDir(node_dir);
  if (!entries) return Fail(std::move(entries.error()));
  Result<SealedFolder> folder = SealFolder(node_dir);
  if (!folder) return Fail(std::move(folder.error()));
  // ListDir hands the names over in ascending byte order, the order of the
  // object's entries.
  std::vector<Object::Entry> assets;
  for (const DirEntry& e : *entries) {
    // node.json is skipped because the record carries its hash separately, as node_def.
    if (e.is_dir || e.name == kNodeJSON) continue;
    Result<std::string> hash = HashFile(*folder, e.name);
    if (!hash) return Fail(std::move(hash.error()));
    assets.emplace_back(e.name, Value::String(std::move(*hash)));
  }
  return Object::FromEntries(std::move(assets));
}

bool ReadsAdvisory(std::string_view path, const std::vector<std::string>& advisory) {
  if (!path.starts_with(kInputsPrefix)) return false;
  const std::string_view rest = path.substr(kInputsPrefix.size());
  for (const std::string& a : advisory) {
    // A name that fails moves on to the next instead of ending the search: with "hint" and "hints"
    // both advisory, the path "$.inputs.hints" fails on the first and matches the second.
    if (!rest.starts_with(a)) continue;
    // The size test comes first so that the character after the name is read only when there is
    // one.
    if (rest.size() == a.size() || rest[a.size()] == '.' || rest[a.size()] == '[') return true;
  }
  return false;
}

Object CanonNumber(double x) {
  return Object::FromEntries({{std::string(kNumberKey), Value::String(NumberText(x))}});
}

// Recurses through arrays and objects. Integers go through double, so 1 as an integer and 1.0 give
// the same marker, and integers too large for a double to hold exactly are rounded.
Value CanonValue(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
    case Value::Kind::kBool:
    case Value::Kind::kString:
      return v;
    case Value::Kind::kNumber:
    case Value::Kind::kInt:
      return Value::FromObject(CanonNumber(v.AsNumber()));
    case Value::Kind::kArray: {
      Array out;
      out.reserve(v.AsArray().size());
      for (const Value& e : v.AsArray()) out.push_back(CanonValue(e));
      return Value::FromArray(std::move(out));
    }
    case Value::Kind::kObject: {
      std::vector<Object::Entry> out;
      out.reserve(v.AsObject().size());
      for (const auto& [key, member] : v.AsObject()) out.emplace_back(key, CanonValue(member));
      return Value::FromObject(Object::FromEntries(std::move(out)));
    }
    case Value::Kind::kFile:
      return FileMarker(v.AsFile());
    // Gives the same result as a plain array holding the same files one by one.
    case Value::Kind::kFileArray: {
      Array out;
      out.reserve(v.AsFiles().size());
      for (const FileValue& f : v.AsFiles()) out.push_back(FileMarker(f));
      return Value::FromArray(std::move(out));
    }
    case Value::Kind::kImage: {
      const ToolImageOutput& image = v.AsImage();
      return Value::FromObject(Object::FromEntries(
          {{std::string(kImageKey),
            Value::String(HashBytes(image.data ? *image.data : std::string_view()))},
           {std::string(kMediaTypeKey), Value::String(image.media_type)}}));
    }
  }
  // Reached only by a kind the switch does not list; such a value is passed on unconverted.
  return v;
}

Object CanonInputs(const bundle::Node& node, const Object& inputs,
                   const std::vector<std::string>& advisory) {
  std::vector<Object::Entry> out;
  out.reserve(inputs.size());
  for (const auto& [name, value] : inputs) {
    const auto binding = node.inputs.find(name);
    // What counts is where the binding reads from, not the input's own name: an input "x" bound to
    // "$.inputs.hint" is left out when "hint" is advisory.
    if (binding != node.inputs.end() && ReadsAdvisory(binding->second.from, advisory)) continue;
    out.emplace_back(name, CanonValue(value));
  }
  return Object::FromEntries(std::move(out));
}

// `node` serves only to look up the input bindings; the folder's hashes come from `digests` alone,
// so the caller must pass the digests that belong to this node.
Result<std::string> CanonicalRecord(std::string_view node_ref, const bundle::NodeDigests& digests,
                                    const Object& inputs, const std::vector<std::string>& advisory,
                                    const bundle::Node& node) {
  std::vector<Object::Entry> assets;
  assets.reserve(digests.assets.size());
  for (const auto& [name, hash] : digests.assets) assets.emplace_back(name, Value::String(hash));
  const Value record = Value::FromObject(Object::FromEntries({
      {std::string(kAssetsKey), Value::FromObject(Object::FromEntries(std::move(assets)))},
      {std::string(kInputsKey), Value::FromObject(CanonInputs(node, inputs, advisory))},
      {std::string(kNodeDefKey), Value::String(digests.node_def)},
      {std::string(kNodeRefKey), Value::String(std::string(node_ref))},
      {std::string(kVersionKey), Value::Number(kVersion)},
  }));
  Result<std::string> text = json::Encode(record);
  if (!text) return FailWrap("fingerprint " + std::string(node_ref), std::move(text.error()));
  return text;
}

Result<std::string> CanonicalRecord(std::string_view node_ref, const std::string& node_dir,
                                    const Object& inputs, const std::vector<std::string>& advisory,
                                    const bundle::Node& node) {
  Result<bundle::NodeDigests> digests = bundle::HashNodeFolder(node_dir);
  if (!digests) {
    // The prefix is added here for digest errors only; the overload called below adds it to its
    // own failures, so no message carries it twice.
    return FailWrap("fingerprint " + std::string(node_ref), std::move(digests.error()));
  }
  return CanonicalRecord(node_ref, *digests, inputs, advisory, node);
}

Result<std::string> Fingerprint(std::string_view node_ref, const bundle::NodeDigests& digests,
                                const Object& inputs, const std::vector<std::string>& advisory,
                                const bundle::Node& node) {
  Result<std::string> record = CanonicalRecord(node_ref, digests, inputs, advisory, node);
  // Passed on as it is, because CanonicalRecord has already put the node reference in the message.
  if (!record) return Fail(std::move(record.error()));
  return HashBytes(*record);
}

Result<std::string> Fingerprint(std::string_view node_ref, const std::string& node_dir,
                                const Object& inputs, const std::vector<std::string>& advisory,
                                const bundle::Node& node) {
  Result<std::string> record = CanonicalRecord(node_ref, node_dir, inputs, advisory, node);
  if (!record) return Fail(std::move(record.error()));
  return HashBytes(*record);
}

}  // namespace norvale::runstate
