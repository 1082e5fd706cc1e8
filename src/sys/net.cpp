// Tests of host names and client addresses: loopback, link-local and private networks.
#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "sys/sys.h"

namespace avto::sys {
namespace {

// An IPv4 address (IPv4-mapped IPv6 addresses included) or an IPv6 address.
struct Ip {
  // True for IPv4 and also for IPv4-mapped IPv6 once ParseIp has folded them, so both forms
  // compare as the same four bytes.
  bool v4 = false;
  std::array<unsigned char, 16> b{};  // IPv4 uses the first four bytes
  size_t Len() const { return v4 ? 4 : 16; }
};

std::optional<Ip> ParseIp(std::string_view text) {
  if (text.empty() || text.size() > INET6_ADDRSTRLEN) return std::nullopt;
  char buf[INET6_ADDRSTRLEN + 1];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';

  Ip ip;
  if (inet_pton(AF_INET, buf, ip.b.data()) == 1) {
    ip.v4 = true;
    return ip;
  }
  if (inet_pton(AF_INET6, buf, ip.b.data()) != 1) return std::nullopt;
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(ip.b.data(), kMapped, sizeof kMapped) == 0) {
    std::memmove(ip.b.data(), ip.b.data() + 12, 4);
    std::memset(ip.b.data() + 4, 0, 12);
    ip.v4 = true;
  }
  return ip;
}

// A network: address and prefix length in bits.
struct Net {
  Ip ip;
  int bits = 0;

  bool Contains(const Ip& a) const {
    if (a.v4 != ip.v4) return false;
    int left = bits;
    for (size_t i = 0; i < ip.Len() && left > 0; ++i, left -= 8) {
      unsigned mask = left >= 8 ? 0xffu : (0xffu << (8 - left)) & 0xffu;
      if ((a.b[i] & mask) != (ip.b[i] & mask)) return false;
    }
    return true;
  }
};

// "address/bits" with bits from 0 to the address length.
std::optional<Net> ParseCidr(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = ParseIp(text.substr(0, slash));
  if (!ip) return std::nullopt;
  std::string_view digits = text.substr(slash + 1);
  int bits = -1;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
  // from_chars accepts a leading minus, so it is refused here; bits must lie from 0 to 32 for IPv4
  // or 0 to 128 for IPv6.
  if (digits.empty() || digits[0] == '-' || ec != std::errc() ||
      end != digits.data() + digits.size() || bits > static_cast<int>(ip->Len() * 8)) {
    return std::nullopt;
  }
  return Net{*ip, bits};
}

std::vector<Net> MakePrivateNets() {
  static constexpr const char* kTexts[] = {
      "127.0.0.0/8",    "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16",
      "169.254.0.0/16", "::1/128",    "fe80::/10",     "fc00::/7",
  };
  std::vector<Net> nets;
  for (const char* t : kTexts) {
    auto n = ParseCidr(t);
    if (!n) {  // a fixed table: a text that does not parse is a programming error
      std::fprintf(stderr, "bad private network %s\n", t);
      std::abort();
    }
    nets.push_back(*n);
  }
  return nets;
}

const std::vector<Net>& PrivateNets() {
  // Built once, on first use; the initialisation of a function-local static is thread-safe in C++.
  static const std::vector<Net> nets = MakePrivateNets();
  return nets;
}

bool InPrivateNet(const Ip& ip) {
  for (const Net& n : PrivateNets()) {
    if (n.Contains(ip)) return true;
  }
  return false;
}

bool IsLoopback(const Ip& ip) {
  if (ip.v4) return ip.b[0] == 127;
  static constexpr std::array<unsigned char, 16> kLoop = {0, 0, 0, 0, 0, 0, 0, 0,
                                                          0, 0, 0, 0, 0, 0, 0, 1};
  return ip.b == kLoop;
}

// 169.254.0.0/16, fe80::/10.
bool IsLinkLocalUnicast(const Ip& ip) {
  if (ip.v4) return ip.b[0] == 169 && ip.b[1] == 254;
  // The top ten bits fe80: first byte 0xfe and second byte 0x80 to 0xbf.
  return ip.b[0] == 0xfe && (ip.b[1] & 0xc0) == 0x80;
}

// 224.0.0.0/24, ff02::/16.
bool IsLinkLocalMulticast(const Ip& ip) {
  if (ip.v4) return ip.b[0] == 224 && ip.b[1] == 0 && ip.b[2] == 0;
  return ip.b[0] == 0xff && ip.b[1] == 0x02;
}

bool IsLocalAddress(const Ip& ip) {
  return IsLoopback(ip) || IsLinkLocalUnicast(ip) || IsLinkLocalMulticast(ip);
}

bool IsLocalHostName(std::string_view host) {
  // Exact, case-sensitive comparison: "LOCALHOST" and host names carrying a port do not match.
  return host == "localhost" || host == "127.0.0.1";
}

}  // namespace

bool IsLocal(std::string_view host, std::string_view addr) {
  if (!IsLocalHostName(host)) return false;
  auto ip = ParseIp(addr);
  return ip && IsLocalAddress(*ip);
}

bool IsLoopback(std::string_view addr) {
  auto ip = ParseIp(addr);
  return ip && IsLoopback(*ip);
}

bool IsPrivateHost(std::string_view host) {
  if (IsLocalHostName(host)) return true;
  auto ip = ParseIp(host);
  return ip && InPrivateNet(*ip);
}

bool IsPrivate(std::string_view host, std::string_view addr) {
  if (!IsPrivateHost(host)) return false;
  auto ip = ParseIp(addr);
  return ip && (IsLocalAddress(*ip) || InPrivateNet(*ip));
}

bool AddrMatches(std::string_view addr, std::string_view entry) {
  if (addr == entry) return true;
  auto net = ParseCidr(entry);
  if (!net) return false;
  auto ip = ParseIp(addr);
  return ip && net->Contains(*ip);
}

}  // namespace avto::sys
