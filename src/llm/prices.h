// Model prices: what a million tokens of each kind cost, per model, and the
// cost of a call's usage at those prices. A built-in table covers current
// models of the three providers; a price file in the same JSON form adds
// models or replaces their entries. A PriceTable is read-only once built
// and safe to share between threads.
//
// The price file (and the built-in table) is one JSON object:
//
//   {"models": {
//     "claude-sonnet-4-5": {"input": 3, "output": 15, "cache_read": 0.3,
//                           "cache_write": 3.75, "checked": "2026-12-16"},
//     ...}}
//
// Keys of "models" are model names as the provider knows them, without the
// "provider/" prefix. Figures are US dollars per million tokens: "input" and
// "output" are required, "cache_read" and "cache_write" default to "input";
// "checked" is the date the figures were last compared with the provider's
// price list (free text, shown as it is).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace norvale::llm {

// US dollars per million tokens.
struct ModelPrice {
  double input = 0;
  double output = 0;
  double cache_read = 0;
  double cache_write = 0;
  std::string checked{};  // when the figures were last checked
};

// The tokens of one call, or of many added up. `input_tokens` counts every
// prompt token, cached ones included; `cache_read_tokens` and
// `cache_write_tokens` say how many of them were read from or written to
// the provider's prompt cache. `reasoning_tokens` are part of
// `output_tokens`.
struct TokenUsage {
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_read_tokens = 0;
  int64_t cache_write_tokens = 0;
  int64_t reasoning_tokens = 0;

  TokenUsage& operator+=(const TokenUsage& other);
  bool operator==(const TokenUsage&) const = default;
};

// The cost of `usage` at `price`: uncached input at the input price, cache
// reads and writes at theirs, output at the output price.
double CostUsd(const ModelPrice& price, const TokenUsage& usage);

class PriceTable {
 public:
  // An empty table: every model is unpriced.
  PriceTable() = default;

  // The built-in table.
  static const PriceTable& BuiltIn();

  // Parses a price file's text. Fails with the JSON error, or with
  // `model %q: ...` naming the entry and the field that is wrong (missing,
  // not a number, negative).
  static Result<PriceTable> Parse(std::string_view json);
  // Reads and parses a price file; errors are prefixed with its path.
  static Result<PriceTable> Load(const std::string& path);

  // Adds the entries of `other`, replacing entries of the same name.
  void Merge(const PriceTable& other);

  // The price of a bare model name (no "provider/" prefix): the entry of
  // that exact name; else the entry with the longest name that the model
  // name extends with a release tag, "-" and a date or version made of
  // digits and dashes ("-20250514", "-2024-08-06", "-001") or "-latest".
  // So claude-sonnet-4-20250514 is priced as claude-sonnet-4, while
  // claude-sonnet-4-9, a model of its own, is unpriced rather than taken
  // for claude-sonnet-4. nullopt when no entry matches.
  std::optional<ModelPrice> Find(std::string_view model) const;

  size_t size() const { return models_.size(); }

 private:
  std::map<std::string, ModelPrice, std::less<>> models_;
};

// Cost estimate for a call before it is made: `input_tokens` in and
// `output_tokens` out at `price`, nothing cached.
double EstimateCostUsd(const ModelPrice& price, int64_t input_tokens, int64_t output_tokens);

}  // namespace norvale::llm
