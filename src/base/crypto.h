// SHA-256 and standard Base64 (RFC 4648 alphabet, "=" padded) through libcrypto.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace norvale {

// Lower-case hexadecimal SHA-256 of `data` (64 characters).
std::string Sha256Hex(std::string_view data);

// Incremental SHA-256, for hashing a stream of pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(std::string_view data);
  std::string HexDigest();  // ends the hash

 private:
  void* ctx_;  // EVP_MD_CTX, kept out of this header
};

std::string Base64Encode(std::string_view data);
// Appends the encoding of `data` to `out`.
void AppendBase64(std::string& out, std::string_view data);
Result<std::string> Base64Decode(std::string_view text);

}  // namespace norvale
