// Signed tokens (compact JWT, HS256) naming the workspace, the user and a checksum of the
// password hash, and the short hand-over sessions that turn a sign-in into a cookie.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/result.h"

namespace avto::http {

struct Claims {
  int32_t ws = 0;
  int32_t userId = 0;
  uint32_t crcPass = 0;
  int64_t exp = 0;
};

// CRC-32 (IEEE) of a text.
uint32_t Crc32(std::string_view text);
// Lower-case hexadecimal MD5 of a text.
std::string Md5Hex(std::string_view text);

class Tokens {
 public:
  // The signing key is the MD5 digest of the configured secret.
  explicit Tokens(std::string_view secret, NowFn now = SystemNow);

  // A token valid for 30 days.
  Result<std::string> AuthToken(int32_t ws, int32_t userId, uint32_t crcPass) const;

  // Verifies a token: nothing for an empty text; errors with the token layer's messages
  // ("Unexpected signing method: RS256", "token is expired", "signature is invalid", ...).
  Result<std::optional<Claims>> Verify(std::string_view token) const;

  // Signs a token and keeps it for a hand-over to the same client address within 5 seconds;
  // returns the hand-over code.
  Result<std::string> CreateToken(std::string_view clientAddr, int32_t ws, int32_t userId,
                                  uint32_t crcPass);

  // Takes the token of a hand-over code presented from `clientAddr` (removing the session);
  // nothing when the code is unknown, stale or from another address.
  std::optional<std::string> TakeSession(std::string_view code, std::string_view clientAddr);

 private:
  struct Session {
    std::string token;
    std::string ip;
    TimePoint created;
  };
  void ClearSessions(TimePoint now);

  std::string key_;
  NowFn now_;
  std::mutex mu_;  // guards sessions_
  std::map<std::string, Session, std::less<>> sessions_;
};

}  // namespace avto::http
