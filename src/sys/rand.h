// The pseudo-random generator of numbers that must not repeat by chance but need not be secret
// (task and temporary-file numbers). The application makes one at start-up and hands it to the
// services that draw from it; a test may hand them a seeded one. Secrets come from the
// operating system's source instead (SecureRandStr in sys.h).
#pragma once

#include <cstdint>
#include <mutex>
#include <random>
#include <string>

namespace avto::sys {

// Thread-safe: every draw takes the generator's own lock.
class Random {
 public:
  // Seeded with the current time in milliseconds.
  Random();
  // Seeded with `seed`: two generators of one seed draw the same numbers.
  explicit Random(uint64_t seed);
  Random(const Random&) = delete;
  Random& operator=(const Random&) = delete;

  // A uniformly drawn 64-bit number.
  uint64_t Next();
  // n characters drawn uniformly from kAlphabet; "" for n <= 0.
  std::string Str(int n);

 private:
  std::mutex mu_;
  std::mt19937_64 gen_;  // guarded by mu_
};

}  // namespace avto::sys
