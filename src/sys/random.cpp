// Random numbers and codes: the pseudo-random generator handed to the services that number
// tasks and files, and the operating system's secure source for secrets.
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "sys/rand.h"
#include "sys/sys.h"

namespace avto::sys {
namespace {

// Fills buf from getrandom, falling back to /dev/urandom. A machine without any secure
// source cannot make secrets, and a predictable secret is worse than none: abort.
void SecureBytes(unsigned char* buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t got = getrandom(buf + done, n - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    done += static_cast<size_t>(got);
  }
  if (done == n) return;

  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    while (done < n) {
      ssize_t got = ::read(fd, buf + done, n - done);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      done += static_cast<size_t>(got);
    }
    ::close(fd);
  }
  if (done == n) return;
  std::fputs("no secure random source available\n", stderr);
  std::abort();
}

}  // namespace

Random::Random()
    : Random(static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(SysClock::now().time_since_epoch())
              .count())) {}

Random::Random(uint64_t seed) : gen_(seed) {}

uint64_t Random::Next() {
  std::lock_guard lock(mu_);
  return gen_();
}

std::string Random::Str(int n) {
  std::string out;
  if (n <= 0) return out;
  out.reserve(static_cast<size_t>(n));
  std::lock_guard lock(mu_);
  // 2^64 is a multiple of 32, so the low five bits are uniform.
  for (int i = 0; i < n; ++i) out += kAlphabet[gen_() & 31];
  return out;
}

std::string SecureRandStr(int n) {
  std::string out;
  if (n <= 0) return out;
  std::string bytes(static_cast<size_t>(n), '\0');
  SecureBytes(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size());
  out.reserve(bytes.size());
  // 256 is a multiple of 32, so the low five bits of a byte are uniform.
  for (char b : bytes) out += kAlphabet[static_cast<unsigned char>(b) & 31];
  return out;
}

}  // namespace avto::sys
