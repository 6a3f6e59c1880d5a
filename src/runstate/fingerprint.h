// Node fingerprints: the SHA-256 of a canonical record of everything that
// determines a node execution's result: the node's reference, the bytes of
// its node.json and of the other files directly in its folder, and its
// resolved inputs (those read from advisory flow inputs left out). Equal
// fingerprints let the prior-outputs pool hand back a banked output.
// Stateless and safe to call from several tasks at once. The runner hashes
// from the digests the bundle took of the folder when it loaded, so a run
// reads no node file; editing a prompt file changes the fingerprint of the
// next load.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/file.h"
#include "base/value.h"
#include "bundle/bundle.h"

namespace norvale::runstate {

// SHA-256 of `data` as 64 lower-case hexadecimal characters.
std::string HashBytes(std::string_view data);

// HashBytes of the whole content of the file `name` in `node_dir`, read in
// pieces so a large asset is never held whole. The file must be a regular
// file of at most kNodeAssetLimit that lies inside `node_dir` once symbolic
// links are followed, so a link cannot pull an outside file into the hash.
// A read error is returned unchanged.
Result<std::string> HashFile(const SealedFolder& node_dir, std::string_view name);

// File name -> HashFile for every entry directly in `node_dir` that is
// neither a folder nor named "node.json" (subfolders are ignored). A listing
// or read error is returned unchanged.
Result<Object> HashNodeAssets(const std::string& node_dir);

// Whether the binding path `path` reads one of the advisory flow inputs A:
// it is "$.inputs.A", or starts with "$.inputs.A." or "$.inputs.A[".
bool ReadsAdvisory(std::string_view path, const std::vector<std::string>& advisory);

// The number marker {"__n": text}: "nan", "+inf", "-inf"; a whole number
// below 10^15 in magnitude as a plain integer ("-0" gives "0"); any other
// value as its shortest round-trip digits, in exponent form ("1e-05",
// "1.2345675e+06") when its decimal exponent is below -4 or at least 6,
// else positional ("0.0001", "123456.75").
Object CanonNumber(double x);

// The canonical form of a value: numbers (of any kind) become markers, a
// FileValue {"__file": hash of its bytes, "media_type", "name"}, a
// ToolImageOutput {"__img": hash, "media_type"}, a file array an array of
// file markers; containers are converted member by member; null, booleans
// and strings stay as they are. Bytes are hashed from memory.
Value CanonValue(const Value& v);

// Input name -> CanonValue for every resolved input, except those whose
// declared binding reads an advisory input (ReadsAdvisory of its `from`).
// Inputs without a declared binding are always kept.
Object CanonInputs(const bundle::Node& node, const Object& inputs,
                   const std::vector<std::string>& advisory);

// The canonical record's text, e.g. for node summarize@1 without assets
// and inputs text = "hi", n = 2:
// {"assets":{},"inputs":{"n":{"__n":"2"},"text":"hi"},"node_def":"<hash of
// node.json>","node_ref":"summarize@1","v":1}. Fails with
// "fingerprint <ref>: hashing node.json: <cause>" or
// "fingerprint <ref>: hashing node assets: <cause>".
Result<std::string> CanonicalRecord(std::string_view node_ref, const std::string& node_dir,
                                    const Object& inputs, const std::vector<std::string>& advisory,
                                    const bundle::Node& node);
// The same record from the folder's `digests` as the bundle took them,
// reading no file.
Result<std::string> CanonicalRecord(std::string_view node_ref, const bundle::NodeDigests& digests,
                                    const Object& inputs, const std::vector<std::string>& advisory,
                                    const bundle::Node& node);

// HashBytes of CanonicalRecord: the execution's fingerprint. `node_ref` is
// the reference as the flow's `nodes` object writes it, `node_dir` the
// folder <bundle>/nodes/<name>/<version>, `inputs` the resolved inputs.
Result<std::string> Fingerprint(std::string_view node_ref, const std::string& node_dir,
                                const Object& inputs, const std::vector<std::string>& advisory,
                                const bundle::Node& node);
// The fingerprint from the folder's `digests` (bundle::Node::digests),
// reading no file: equal to the one above for an unchanged folder.
Result<std::string> Fingerprint(std::string_view node_ref, const bundle::NodeDigests& digests,
                                const Object& inputs, const std::vector<std::string>& advisory,
                                const bundle::Node& node);

}  // namespace norvale::runstate
