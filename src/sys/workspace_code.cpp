// Workspace codes: workspace numbers written in base 32 over the code alphabet.
#include <array>

#include "sys/sys.h"

namespace avto::sys {
namespace {

// Position of each alphabet character, by character code; 0 for every other character.
constexpr std::array<uint8_t, 128> MakeReverse() {
  std::array<uint8_t, 128> rev{};
  for (size_t i = 0; i < kAlphabet.size(); ++i) {
    rev[static_cast<unsigned char>(kAlphabet[i])] = static_cast<uint8_t>(i);
  }
  return rev;
}
constexpr std::array<uint8_t, 128> kReverse = MakeReverse();

}  // namespace

std::string WorkspaceCode(uint64_t n) {
  char buf[16];  // 64 bits are 13 base-32 digits
  size_t pos = sizeof buf;
  do {
    buf[--pos] = kAlphabet[n & 31];
    n >>= 5;
  } while (n != 0);
  return std::string(buf + pos, sizeof buf - pos);
}

uint32_t DecodeWorkspace(std::string_view code) {
  uint32_t n = 0;
  for (char ch : code) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
    n = n * 32 + (c < kReverse.size() ? kReverse[c] : 0);  // wraps like any uint32
  }
  return n;
}

}  // namespace avto::sys
