/*
 * Hashes passwords with bcrypt through crypt_gensalt_ra and crypt_r and stores the result as
 * lowercase hex. Checking decodes the stored hex, reuses it as the crypt setting, so salt and cost
 * come from the stored hash, then compares the recomputed hash byte for byte.
 */
#include "pool/password.h"

#include <crypt.h>

#include <cstring>
#include <memory>

namespace avto::pool {
namespace {

std::string ToHex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    // High nibble first: byte 0x3f becomes "3f".
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

bool FromHex(std::string_view hex, std::string& out) {
  // An odd-length or non-hex string fails the check instead of decoding partly.
  if (hex.size() % 2 != 0) return false;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  out.clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = val(hex[i]), lo = val(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
  }
  return true;
}

// crypt_data is 32 KB: keep it off the (possibly small) thread stack.
std::string Crypt(const std::string& password, const char* setting) {
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  const char* out = crypt_r(password.c_str(), setting, data.get());
  // crypt_r signals failure with null or a string starting with '*'; both become empty, which
  // callers treat as failure.
  if (!out || out[0] == '*') return "";
  return out;
}

}  // namespace

Result<std::string> HashPassword(std::string_view password) {
  // bcrypt looks at the first 72 bytes only, like every other implementation.
  char* salt = crypt_gensalt_ra("$2a$", 12, nullptr, 0);
  if (!salt) return Error("bcrypt: cannot make a salt");
  std::string setting(salt);
  free(salt);
  std::string hash = Crypt(std::string(password), setting.c_str());
  if (hash.empty()) return Error("bcrypt: hashing failed");
  return ToHex(hash);
}

bool CheckPassword(std::string_view hexHash, std::string_view password) {
  std::string hash;
  // Anything that does not decode to a "$2" setting is refused before reaching crypt_r.
  if (!FromHex(hexHash, hash) || hash.size() < 7 || hash[0] != '$' || hash[1] != '2') return false;
  std::string out = Crypt(std::string(password), hash.c_str());
  // Lengths are compared first; the loop below inspects every byte without stopping early.
  if (out.size() != hash.size()) return false;
  // Constant-time comparison.
  unsigned char diff = 0;
  for (size_t i = 0; i < out.size(); ++i) diff |= static_cast<unsigned char>(out[i] ^ hash[i]);
  return diff == 0;
}

}  // namespace avto::pool
