/*
 * Decodes JSON text into a C++ integer, double, string or list of strings. Each decoder parses the
 * text into a json::Node tree, hands a parse error on unchanged, turns null into the zero or empty
 * value of its type, and answers a value of the wrong kind with a CannotDecode error. No state is
 * shared between calls.
 */
#include "engine/internal/raw_config.h"

#include <charconv>
#include <utility>

namespace norvale::engine::detail {

Error CannotDecode(const json::Node& node, std::string_view wanted) {
  std::string msg = "cannot decode ";
  msg += json::KindName(node.kind);
  // Numbers carry their literal into the message, so a rejected 1.5 can be recognised in it.
  if (node.kind == json::Node::Kind::kNumber) msg.append(" ").append(node.raw);
  msg.append(" as ").append(wanted);
  return Error::New(std::move(msg));
}

Result<int64_t> RawInt(std::string_view raw) {
  Result<json::Node> node = json::ParseTree(raw);
  if (!node) return std::unexpected(std::move(node.error()));
  if (node->kind == json::Node::Kind::kNull) return int64_t{0};
  if (node->kind != json::Node::Kind::kNumber) return Fail(CannotDecode(*node, "integer"));
  // JSON allows only "-" and digits before a fraction or an exponent, so
  // from_chars stops short of the end exactly when the literal has either.
  int64_t value = 0;
  const char* end = node->raw.data() + node->raw.size();
  auto [ptr, ec] = std::from_chars(node->raw.data(), end, value);
  // A value past the int64_t range, such as 9223372036854775808, is consumed to the end and caught
  // by ec alone, while 1e3 stops at the e and is caught by ptr alone.
  if (ec != std::errc() || ptr != end) return Fail(CannotDecode(*node, "integer"));
  return value;
}

Result<double> RawNumber(std::string_view raw) {
  Result<json::Node> node = json::ParseTree(raw);
  if (!node) return std::unexpected(std::move(node.error()));
  if (node->kind == json::Node::Kind::kNull) return 0.0;
  if (node->kind != json::Node::Kind::kNumber) return Fail(CannotDecode(*node, "number"));
  return node->number;
}

Result<std::string> RawString(std::string_view raw) {
  Result<json::Node> node = json::ParseTree(raw);
  if (!node) return std::unexpected(std::move(node.error()));
  if (node->kind == json::Node::Kind::kNull) return std::string();
  if (node->kind != json::Node::Kind::kString) return Fail(CannotDecode(*node, "string"));
  return std::move(node->string);
}

Result<std::vector<std::string>> RawStringArray(std::string_view raw) {
  Result<json::Node> node = json::ParseTree(raw);
  if (!node) return std::unexpected(std::move(node.error()));
  if (node->kind == json::Node::Kind::kNull) return std::vector<std::string>();
  if (node->kind != json::Node::Kind::kArray) return Fail(CannotDecode(*node, "array"));
  std::vector<std::string> out;
  out.reserve(node->elements.size());
  for (json::Node& e : node->elements) {
    if (e.kind == json::Node::Kind::kNull) {
      // A null element keeps its place as an empty string, so ["a", null] gives two entries; an
      // element of another kind fails the whole array.
      out.emplace_back();
    } else if (e.kind == json::Node::Kind::kString) {
      out.push_back(std::move(e.string));
    } else {
      return Fail(CannotDecode(e, "string"));
    }
  }
  return out;
}

}  // namespace norvale::engine::detail
