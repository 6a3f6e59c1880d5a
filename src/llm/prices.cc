/*
 * Reads price tables from JSON, finds the entry for a model name and turns token counts into US
 * dollars. The built-in table and price files go through the same parser, so the same limits and
 * defaults apply to both. Merge lays one table over another and takes no lock, so it belongs
 * before a table is shared. Lookup tries the exact name first and then names that differ by a
 * release tag; the price it returns is a copy, which the cost functions take as input.
 */
#include "llm/prices.h"

#include <cmath>
#include <utility>

#include "base/file.h"
#include "base/quote.h"
#include "json/json.h"

namespace norvale::llm {
namespace {

// The built-in prices, in the price file's own form. Standard (not batch,
// not long-context) rates; Anthropic's cache_write is the five-minute
// cache's. OpenAI and Gemini charge nothing extra to write their caches.
constexpr std::string_view kBuiltInPrices = R"json({"models": {
  "claude-opus-4-5":   {"input": 5,    "output": 25,  "cache_read": 0.5,   "cache_write": 6.25,  "checked": "2026-12-16"},
  "claude-opus-4-1":   {"input": 15,   "output": 75,  "cache_read": 1.5,   "cache_write": 18.75, "checked": "2026-12-16"},
  "claude-opus-4":     {"input": 15,   "output": 75,  "cache_read": 1.5,   "cache_write": 18.75, "checked": "2026-12-16"},
  "claude-sonnet-4-6": {"input": 3,    "output": 15,  "cache_read": 0.3,   "cache_write": 3.75,  "checked": "2026-12-16"},
  "claude-sonnet-4-5": {"input": 3,    "output": 15,  "cache_read": 0.3,   "cache_write": 3.75,  "checked": "2026-12-16"},
  "claude-sonnet-4":   {"input": 3,    "output": 15,  "cache_read": 0.3,   "cache_write": 3.75,  "checked": "2026-12-16"},
  "claude-3-7-sonnet": {"input": 3,    "output": 15,  "cache_read": 0.3,   "cache_write": 3.75,  "checked": "2026-12-16"},
  "claude-haiku-4-5":  {"input": 1,    "output": 5,   "cache_read": 0.1,   "cache_write": 1.25,  "checked": "2026-12-16"},
  "claude-3-5-haiku":  {"input": 0.8,  "output": 4,   "cache_read": 0.08,  "cache_write": 1,     "checked": "2026-12-16"},
  "gpt-5":             {"input": 1.25, "output": 10,  "cache_read": 0.125, "checked": "2026-12-16"},
  "gpt-5-mini":        {"input": 0.25, "output": 2,   "cache_read": 0.025, "checked": "2026-12-16"},
  "gpt-5-nano":        {"input": 0.05, "output": 0.4, "cache_read": 0.005, "checked": "2026-12-16"},
  "gpt-4.1":           {"input": 2,    "output": 8,   "cache_read": 0.5,   "checked": "2026-12-16"},
  "gpt-4.1-mini":      {"input": 0.4,  "output": 1.6, "cache_read": 0.1,   "checked": "2026-12-16"},
  "gpt-4.1-nano":      {"input": 0.1,  "output": 0.4, "cache_read": 0.025, "checked": "2026-12-16"},
  "gpt-4o":            {"input": 2.5,  "output": 10,  "cache_read": 1.25,  "checked": "2026-12-16"},
  "gpt-4o-mini":       {"input": 0.15, "output": 0.6, "cache_read": 0.075, "checked": "2026-12-16"},
  "o3":                {"input": 2,    "output": 8,   "cache_read": 0.5,   "checked": "2026-12-16"},
  "o3-mini":           {"input": 1.1,  "output": 4.4, "cache_read": 0.55,  "checked": "2026-12-16"},
  "o4-mini":           {"input": 1.1,  "output": 4.4, "cache_read": 0.275, "checked": "2026-12-16"},
  "gemini-2.5-pro":        {"input": 1.25, "output": 10,  "cache_read": 0.125, "checked": "2026-12-16"},
  "gemini-2.5-flash":      {"input": 0.3,  "output": 2.5, "cache_read": 0.03,  "checked": "2026-12-16"},
  "gemini-2.5-flash-lite": {"input": 0.1,  "output": 0.4, "cache_read": 0.01,  "checked": "2026-12-16"},
  "gemini-2.0-flash":      {"input": 0.1,  "output": 0.4, "cache_read": 0.025, "checked": "2026-12-16"}
}})json";

// Prices are per million tokens. CostUsd adds up tokens times price and divides by this once at
// the end.
constexpr double kPerMillion = 1e6;
// The dearest price a table may give, in USD per million tokens: with the
// token counts an answer may report, every cost stays a finite number.
constexpr double kMaxPrice = 1e6;

// A price figure of `entry`: absent gives `fallback` (nullopt: required).
Result<double> Figure(const Object& entry, std::string_view key, std::optional<double> fallback) {
  const Value* v = entry.Find(key);
  // An explicit null counts as absent, so it takes the fallback or, for a required figure, the
  // error.
  if (v == nullptr || v->IsNull()) {
    if (fallback) return *fallback;
    return Fail(Quote(key) + " is missing");
  }
  if (!v->IsNumber()) return Fail(Quote(key) + " is not a number");
  double d = v->AsNumber();
  // The finite check has to be there for NaN, which would pass both range comparisons. Zero is
  // allowed and makes those tokens free.
  if (!std::isfinite(d) || d < 0) return Fail(Quote(key) + " must be a number from 0 up");
  // A price of exactly 1000000 still passes. The text spells out kMaxPrice and must change with
  // it.
  if (d > kMaxPrice) return Fail(Quote(key) + " is over 1000000 USD per million tokens");
  return d;
}

// Input is read first because it is the fallback for both cache prices. The first bad figure ends
// the entry.
Result<ModelPrice> ParseEntry(const Value& v) {
  const Object* entry = v.IfObject();
  if (entry == nullptr) return Fail("want an object of prices");
  ModelPrice p;
  Result<double> input = Figure(*entry, "input", std::nullopt);
  if (!input) return Fail(std::move(input.error()));
  Result<double> output = Figure(*entry, "output", std::nullopt);
  if (!output) return Fail(std::move(output.error()));
  Result<double> cache_read = Figure(*entry, "cache_read", *input);
  if (!cache_read) return Fail(std::move(cache_read.error()));
  // The built-in gpt-5 entry has input 1.25 and no cache_write, so its cache writes cost 1.25 too.
  Result<double> cache_write = Figure(*entry, "cache_write", *input);
  if (!cache_write) return Fail(std::move(cache_write.error()));
  p.input = *input;
  p.output = *output;
  p.cache_read = *cache_read;
  p.cache_write = *cache_write;
  if (const Value* checked = entry->Find("checked"); checked != nullptr && !checked->IsNull()) {
    if (!checked->IsString()) return Fail("\"checked\" is not a string");
    p.checked = checked->AsString();
  }
  return p;
}

// Covers ASCII digits alone, whatever the locale, and accepts negative char values, which
// std::isdigit does not.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// "-latest", or "-" and a date or version: digits and dashes, starting with
// at least three digits (so "-5" of claude-sonnet-4-5 is no such tag).
bool IsReleaseTag(std::string_view rest) {
  // Turns away an empty rest and a lone dash, so at least one character is left below and
  // rest.back() is valid.
  if (rest.size() < 2 || rest[0] != '-') return false;
  rest.remove_prefix(1);
  if (rest == "latest") return true;
  size_t lead = 0;
  while (lead < rest.size() && IsDigit(rest[lead])) ++lead;
  // "-20250514" has 8 leading digits and "-001" has 3, so both go on; "-9" has 1 and "-mini" has
  // none, so they name other models.
  if (lead < 3) return false;
  for (char c : rest) {
    if (!IsDigit(c) && c != '-') return false;
  }
  // A trailing dash, as in "-2025-", is an unfinished tag and does not match.
  return rest.back() != '-';
}

}  // namespace

// A new counter must be added here by hand, whereas the defaulted operator== picks it up by
// itself.
TokenUsage& TokenUsage::operator+=(const TokenUsage& other) {
  input_tokens += other.input_tokens;
  output_tokens += other.output_tokens;
  cache_read_tokens += other.cache_read_tokens;
  cache_write_tokens += other.cache_write_tokens;
  reasoning_tokens += other.reasoning_tokens;
  return *this;
}

// Cached tokens are taken out of the input first so that they are not charged twice. At 3 in, 15
// out, 0.3 read and 3.75 write, 10000 input tokens with 6000 read and 1000 written, plus 2000
// output, give (9000 + 1800 + 3750 + 30000) / 1e6 = 0.04455 USD. Reasoning tokens are already
// within the output.
double CostUsd(const ModelPrice& price, const TokenUsage& usage) {
  int64_t uncached = usage.input_tokens - usage.cache_read_tokens - usage.cache_write_tokens;
  // Cache counts above the input count would otherwise turn into a credit.
  if (uncached < 0) uncached = 0;
  return (static_cast<double>(uncached) * price.input +
          static_cast<double>(usage.cache_read_tokens) * price.cache_read +
          static_cast<double>(usage.cache_write_tokens) * price.cache_write +
          static_cast<double>(usage.output_tokens) * price.output) /
         kPerMillion;
}

double EstimateCostUsd(const ModelPrice& price, int64_t input_tokens, int64_t output_tokens) {
  return CostUsd(price, TokenUsage{.input_tokens = input_tokens, .output_tokens = output_tokens});
}

const PriceTable& PriceTable::BuiltIn() {
  // Built on the first call, which the language makes thread-safe for a local static. The table is
  // not deleted, so the reference stays valid even during program exit.
  static const PriceTable* const kBuiltIn = [] {
    Result<PriceTable> parsed = Parse(kBuiltInPrices);
    return new PriceTable(parsed ? *std::move(parsed) : PriceTable());
  }();
  return *kBuiltIn;
}

Result<PriceTable> PriceTable::Parse(std::string_view json) {
  Result<Object> doc = json::ParseObject(json);
  if (!doc) return Fail(std::move(doc.error()));
  PriceTable table;
  const Value* models = doc->Find("models");
  // A document without "models" is an empty table, not an error.
  if (models == nullptr || models->IsNull()) return table;
  const Object* entries = models->IfObject();
  if (entries == nullptr) return Fail("\"models\" is not an object");
  for (const auto& [name, entry] : *entries) {
    if (name.empty()) return Fail("a model with an empty name");
    Result<ModelPrice> price = ParseEntry(entry);
    // One bad entry fails the whole table, with an error such as `model "gpt-5": "input" is
    // missing`.
    if (!price) return FailWrap("model " + Quote(name), std::move(price.error()));
    table.models_[name] = *std::move(price);
  }
  return table;
}

Result<PriceTable> PriceTable::Load(const std::string& path) {
  Result<std::string> text = ReadFile(path);
  if (!text) return Fail(std::move(text.error()));
  Result<PriceTable> table = Parse(*text);
  if (!table) return FailWrap(Quote(path), std::move(table.error()));
  return table;
}

// Replaces whole entries, not single figures. An override with just input and output therefore
// gets its own input price for cache use, not the cache prices of the entry it replaces.
void PriceTable::Merge(const PriceTable& other) {
  for (const auto& [name, price] : other.models_) models_[name] = price;
}

std::optional<ModelPrice> PriceTable::Find(std::string_view model) const {
  if (auto it = models_.find(model); it != models_.end()) return it->second;
  const ModelPrice* best = nullptr;
  size_t best_size = 0;
  for (const auto& [name, price] : models_) {
    // Keeps the longest name that fits. For gpt-4o-mini-2024-07-18, gpt-4o leaves
    // "-mini-2024-07-18", which is no release tag, while gpt-4o-mini leaves "-2024-07-18" and
    // matches.
    if (name.size() <= best_size || !model.starts_with(name)) continue;
    if (!IsReleaseTag(model.substr(name.size()))) continue;
    best = &price;
    best_size = name.size();
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

}  // namespace norvale::llm
