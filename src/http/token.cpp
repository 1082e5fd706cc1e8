/*
 * Builds and checks compact HS256 JWTs and keeps the one-time hand-over codes that carry them.
 * AuthToken serialises a fixed header and the claims, base64url-encodes each without padding, and
 * signs the joined text with HMAC-SHA-256 under key_, the MD5 digest of the secret. Verify splits
 * a token at its two dots, decodes and parses the parts, recomputes the signature and then checks
 * the time claims. CreateToken stores a freshly signed token under the hex MD5 of its text, and
 * TakeSession hands it out once to the same client address; both work under mu_.
 */
#include "http/token.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/md5.h>
#include <zlib.h>

#include <nlohmann/json.hpp>

#include "core/json_parse.h"

namespace avto::http {
namespace {

// 30 days in seconds (2,592,000), added to the current Unix time to give exp.
constexpr int64_t kTokenLife = 30LL * 24 * 3600;
// ClearSessions drops sessions older than this.
constexpr auto kSessionLife = std::chrono::seconds(5);

// Each 3 bytes become 4 characters; a last 1 or 2 bytes become 2 or 3 characters with no '='
// padding, e.g. "ab" encodes to 3 characters.
std::string Base64Url(std::string_view in) {
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  while (i + 2 < in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += tbl[v >> 18];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
    out += tbl[v & 63];
    i += 3;
  }
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += tbl[v >> 18];
    out += tbl[(v >> 12) & 63];
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += tbl[v >> 18];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
  }
  return out;
}

// Only the URL alphabet is accepted, so '+' and '/' fail. Decoding stops at the first '=', and
// leftover bits short of a full byte are dropped: 3 characters give 18 bits, which make 2 bytes.
std::optional<std::string> FromBase64Url(std::string_view in) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=') break;
    int v = val(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

std::string Hmac(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string Md5Raw(std::string_view text) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), out, &len, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

// Differing lengths return at once. For equal lengths every byte pair is XORed into d, so the loop
// covers the whole length wherever a difference lies.
bool ConstantEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char d = 0;
  for (size_t i = 0; i < a.size(); ++i) d |= static_cast<unsigned char>(a[i] ^ b[i]);
  return d == 0;
}

}  // namespace

uint32_t Crc32(std::string_view text) {
  return static_cast<uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
}

std::string Md5Hex(std::string_view text) {
  static const char* digits = "0123456789abcdef";
  std::string raw = Md5Raw(text), out;
  for (unsigned char c : raw) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// key_ is the 16-byte raw MD5 digest of secret, used as the HMAC key.
Tokens::Tokens(std::string_view secret, NowFn now) : key_(Md5Raw(secret)), now_(std::move(now)) {}

Result<std::string> Tokens::AuthToken(int32_t ws, int32_t userId, uint32_t crcPass) const {
  // ordered_json keeps keys in insertion order, so the header always dumps as
  // {"alg":"HS256","typ":"JWT"} and the payload as WS, UserID, CRCPass, exp.
  nlohmann::ordered_json header = {{"alg", "HS256"}, {"typ", "JWT"}};
  nlohmann::ordered_json payload;
  payload["WS"] = ws;
  payload["UserID"] = userId;
  payload["CRCPass"] = crcPass;
  payload["exp"] = UnixSeconds(now_()) + kTokenLife;
  std::string signing = Base64Url(header.dump()) + "." + Base64Url(payload.dump());
  return signing + "." + Base64Url(Hmac(key_, signing));
}

Result<std::optional<Claims>> Tokens::Verify(std::string_view token) const {
  // An empty token yields no claims rather than an error.
  if (token.empty()) return std::optional<Claims>();
  size_t d1 = token.find('.');
  size_t d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
  // Exactly two dots are required; "a.b" and "a.b.c.d" both fail.
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos) {
    return Error("token contains an invalid number of segments");
  }
  auto headerText = FromBase64Url(token.substr(0, d1));
  auto payloadText = FromBase64Url(token.substr(d1 + 1, d2 - d1 - 1));
  auto sig = FromBase64Url(token.substr(d2 + 1));
  if (!headerText || !payloadText || !sig) return Error("illegal base64 data");
  Result<nlohmann::json> headerJson = ParseJson(*headerText);
  Result<nlohmann::json> payloadJson = ParseJson(*payloadText);
  if (!headerJson.ok() || !payloadJson.ok()) return Error("token is malformed");
  const nlohmann::json& header = *headerJson;
  const nlohmann::json& payload = *payloadJson;
  if (!header.is_object() || !payload.is_object()) return Error("token is malformed");
  std::string alg = header.value("alg", "");
  if (alg != "HS256" && alg != "HS384" && alg != "HS512") {
    return Error("Unexpected signing method: " + alg);
  }
  // Only HS256 is checked against the key. HS384 and HS512 pass the name check above but always
  // end here, as does a signature that differs from the HMAC of the text before the second dot.
  if (alg != "HS256" || !ConstantEqual(*sig, Hmac(key_, token.substr(0, d2)))) {
    return Error("signature is invalid");
  }
  int64_t now = UnixSeconds(now_());
  // num reads a time claim only when it is present and numeric; a missing or non-numeric exp, nbf
  // or iat skips its check.
  auto num = [&](const char* k, int64_t& out) {
    auto it = payload.find(k);
    if (it == payload.end()) return false;
    if (!it->is_number()) return false;
    out = it->get<int64_t>();
    return true;
  };
  int64_t v = 0;
  if (num("exp", v) && now >= v) return Error("token is expired");
  if (num("nbf", v) && now < v) return Error("token is not valid yet");
  if (num("iat", v) && now < v) return Error("token used before issued");
  Claims c;
  // value() throws when a key holds another type, e.g. "WS":"7", which becomes "token is
  // malformed"; missing keys default to 0.
  try {
    c.ws = payload.value("WS", 0);
    c.userId = payload.value("UserID", 0);
    c.crcPass = payload.value("CRCPass", 0u);
    c.exp = payload.value("exp", int64_t{0});
  } catch (const nlohmann::json::exception&) {
    return Error("token is malformed");
  }
  return std::optional<Claims>(c);
}

// Runs with mu_ held; sessions are pruned only here, when CreateToken runs.
void Tokens::ClearSessions(TimePoint now) {
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (now - it->second.created > kSessionLife) {
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
}

Result<std::string> Tokens::CreateToken(std::string_view clientAddr, int32_t ws, int32_t userId,
                                        uint32_t crcPass) {
  // Signing happens before the lock is taken. The code is the 32-character hex MD5 of the token,
  // so signing the same token again would replace its own session.
  AVTO_ASSIGN_OR_RETURN(std::string token, AuthToken(ws, userId, crcPass));
  std::string code = Md5Hex(token);
  std::lock_guard l(mu_);
  TimePoint now = now_();
  ClearSessions(now);
  sessions_[code] = Session{token, std::string(clientAddr), now};
  return code;
}

std::optional<std::string> Tokens::TakeSession(std::string_view code, std::string_view clientAddr) {
  std::lock_guard l(mu_);
  auto it = sessions_.find(code);
  // An unknown code or another address returns nothing and leaves any session in place; a match
  // erases the session, so a code works once.
  if (it == sessions_.end() || it->second.ip != clientAddr) return std::nullopt;
  std::string token = std::move(it->second.token);
  sessions_.erase(it);
  return token;
}

}  // namespace avto::http
