#include "base/crypto.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace norvale {
namespace {

// libcrypto fails these calls only when it cannot allocate; like a failed
// operator new, that ends the process rather than produce a wrong digest.
void Check(int ok) {
  if (ok != 1) std::abort();
}

// Fetched once: an explicit fetch avoids the provider lookup that
// EVP_sha256() repeats on every EVP_DigestInit_ex.
const EVP_MD* Sha256Md() {
  static const EVP_MD* md = [] {
    EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (fetched == nullptr) std::abort();
    return fetched;
  }();
  return md;
}

std::string Hex(const unsigned char* digest, unsigned len) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(size_t{len} * 2, '\0');
  for (unsigned i = 0; i < len; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0xF];
  }
  return out;
}

EVP_MD_CTX* Ctx(void* p) { return static_cast<EVP_MD_CTX*>(p); }

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Alphabet position of each byte, or -1.
constexpr std::array<int8_t, 256> kDecode = [] {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}();

}  // namespace

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  Check(EVP_Digest(data.data(), data.size(), digest, &len, Sha256Md(), nullptr));
  return Hex(digest, len);
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr) std::abort();
  Check(EVP_DigestInit_ex(Ctx(ctx_), Sha256Md(), nullptr));
}

Sha256::~Sha256() { EVP_MD_CTX_free(Ctx(ctx_)); }

void Sha256::Update(std::string_view data) {
  Check(EVP_DigestUpdate(Ctx(ctx_), data.data(), data.size()));
}

std::string Sha256::HexDigest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  Check(EVP_DigestFinal_ex(Ctx(ctx_), digest, &len));
  return Hex(digest, len);
}

std::string Base64Encode(std::string_view data) {
  std::string out;
  AppendBase64(out, data);
  return out;
}

void AppendBase64(std::string& out, std::string_view data) {
  const size_t start = out.size();
  const size_t total = start + (data.size() + 2) / 3 * 4;
  // Every output byte is written below, so skip resize()'s zero fill: for a
  // large file that fill alone costs as much as the encoding. GCC 12 may pass
  // more than `total` as the size (the grown capacity), so return `total`.
  out.resize_and_overwrite(total, [&](char* buf, size_t) {
    char* dst = buf + start;
    const auto* src = reinterpret_cast<const unsigned char*>(data.data());
    const size_t whole = data.size() / 3 * 3;
    for (size_t i = 0; i < whole; i += 3, dst += 4) {
      const uint32_t v = (uint32_t{src[i]} << 16) | (uint32_t{src[i + 1]} << 8) | src[i + 2];
      dst[0] = kAlphabet[v >> 18];
      dst[1] = kAlphabet[(v >> 12) & 0x3F];
      dst[2] = kAlphabet[(v >> 6) & 0x3F];
      dst[3] = kAlphabet[v & 0x3F];
    }
    const size_t rest = data.size() - whole;
    if (rest != 0) {
      uint32_t v = uint32_t{src[whole]} << 16;
      if (rest == 2) v |= uint32_t{src[whole + 1]} << 8;
      dst[0] = kAlphabet[v >> 18];
      dst[1] = kAlphabet[(v >> 12) & 0x3F];
      dst[2] = rest == 2 ? kAlphabet[(v >> 6) & 0x3F] : '=';
      dst[3] = '=';
    }
    return total;
  });
}

Result<std::string> Base64Decode(std::string_view text) {
  auto illegal = [](size_t at) {
    return Fail("illegal base64 data at input byte " + std::to_string(at));
  };
  std::string out(text.size() / 4 * 3 + 3, '\0');
  char* dst = out.data();
  for (size_t i = 0; i < text.size(); i += 4) {
    uint32_t v = 0;
    size_t got = 0;
    for (; got < 4 && i + got < text.size() && text[i + got] != '='; ++got) {
      const int8_t d = kDecode[static_cast<unsigned char>(text[i + got])];
      if (d < 0) return illegal(i + got);
      v = (v << 6) | static_cast<uint32_t>(d);
    }
    if (got == 4) {
      dst[0] = static_cast<char>(v >> 16);
      dst[1] = static_cast<char>((v >> 8) & 0xFF);
      dst[2] = static_cast<char>(v & 0xFF);
      dst += 3;
      continue;
    }
    // A short quantum: "=" must fill it to four characters, and only the
    // final quantum may be short.
    if (i + got == text.size()) return illegal(i);
    if (got < 2) return illegal(i + got);
    if (got == 2 && (i + 3 >= text.size() || text[i + 3] != '=')) {
      return illegal(i + 3 < text.size() ? i + 3 : text.size());
    }
    if (i + 4 < text.size()) return illegal(i + 4);
    v <<= 6 * (4 - got);
    *dst++ = static_cast<char>(v >> 16);
    if (got == 3) *dst++ = static_cast<char>((v >> 8) & 0xFF);
  }
  out.resize(static_cast<size_t>(dst - out.data()));
  return out;
}

}  // namespace norvale
