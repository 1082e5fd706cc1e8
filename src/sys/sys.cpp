// Placeholder until the helpers land.
#include "sys/sys.h"

#include <random>

namespace avto::sys {
std::string SecureRandStr(int n) {
  std::random_device rd;
  std::string s;
  for (int i = 0; i < n; ++i) s += kAlphabet[rd() % 32];
  return s;
}
}  // namespace avto::sys
