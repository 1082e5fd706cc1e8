// The register of workspaces (mode 0): pools.txt, one line per workspace, read at the start,
// added to at every sign-up and rewritten whole when an owner's password changes.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/lang.h"
#include "core/text.h"
#include "engine/fileutil.h"
#include "pool/password.h"
#include "pool/pool.h"
#include "sys/whole_file.h"

namespace avto::pool {
namespace fs = std::filesystem;

// Splits at the first three spaces only, so the login is everything after the third space and may
// itself hold spaces: "7 100 ab x y" gives id 7, hash "ab" and login "x y".
std::optional<PoolInfo> ParsePoolLine(std::string_view line) {
  std::string_view parts[4];
  std::string_view rest = line;
  for (int i = 0; i < 3; ++i) {
    size_t sp = rest.find(' ');
    if (sp == std::string_view::npos) return std::nullopt;
    parts[i] = rest.substr(0, sp);
    rest = rest.substr(sp + 1);
  }
  parts[3] = rest;
  auto id = text::ParseInt<int32_t>(parts[0]);
  auto created = text::ParseInt<int64_t>(parts[1]);
  if (!id || !created) return std::nullopt;
  PoolInfo info;
  info.id = *id;
  info.created = *created;
  info.passhash = std::string(text::Trim(parts[2]));
  info.login = std::string(text::Trim(parts[3]));
  return info;
}

int32_t NextOwnNumber(int32_t after, int32_t node, int32_t nodes) {
  int32_t n = std::max(after, 0) + 1;
  // Adds the distance from n up to the next number with remainder `node`; the extra `+ nodes`
  // keeps a negative remainder in range. With after 5, node 0 of 2: n = 6, (0 - 0) % 2 = 0, so 6;
  // with after 4: n = 5, (0 - 1) % 2 = -1, +2 = 1, so 6.
  n += ((node - n % nodes) % nodes + nodes) % nodes;
  return n;
}

std::string FormatPoolLine(const PoolInfo& info) {
  return fmt::format("{} {} {} {}\n", info.id, info.created, info.passhash, info.login);
}

Status Pool::LoadPools() {
  std::ifstream in(registerPath_, std::ios::binary);
  if (!in) {
    // A missing register is created empty, so CreatePool's later existence check passes and the
    // first sign-up can append.
    int fd = ::open(registerPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0755);
    if (fd < 0)
      return Error(fmt::format("open {}: {}", registerPath_.string(), std::strerror(errno)));
    ::close(fd);
    return Ok();
  }
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  WriterLock lock(mu_);
  size_t pos = 0;
  // The last line is read even without a final newline. Malformed lines are skipped. For a
  // repeated login the later line wins in logins_, while both lines stay in list_ and ids_.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line(text.data() + pos, (nl == std::string::npos ? text.size() : nl) - pos);
    if (auto info = ParsePoolLine(line)) {
      list_.push_back(*info);
      ids_.insert(info->id);
      logins_[info->login] = *info;
    }
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return Ok();
}

Result<PoolInfo> Pool::CreatePool(std::string_view login, std::string_view password) {
  // A quick check before the slow hash. It is repeated under registerMu_ below, since another
  // sign-up may take the login meanwhile.
  if (HasLogin(login)) return base::lang::Err("elogin", login);
  // bcrypt takes a noticeable fraction of a second: no lock is held meanwhile.
  AVTO_ASSIGN_OR_RETURN(std::string hash, HashPassword(password));
  MutexLock changing(registerMu_);
  PoolInfo info;
  {
    ReaderLock lock(mu_);
    if (logins_.count(login)) return base::lang::Err("elogin", login);
    // Numbering follows the last registered line, not the largest number.
    info.id = NextOwnNumber(list_.empty() ? 0 : list_.back().id, opts_.node, opts_.nodes);
  }
  // Numbers whose folder already exists are passed over, up to 10000 steps.
  for (int i = 0; i < 10000; ++i) {
    std::error_code ec;
    if (!fs::exists(WorkspaceDir(info.id), ec)) break;
    info.id = NextOwnNumber(info.id, opts_.node, opts_.nodes);
  }
  info.created = UnixSeconds(opts_.now());
  info.passhash = hash;
  info.login = std::string(login);
  if (!fs::exists(registerPath_)) {
    return Error(fmt::format("open {}: no such file or directory", registerPath_.string()));
  }
  // The line reaches the file before the folder is made. Memory gains the entry only once
  // CreateDisk succeeds.
  AVTO_TRY(engine::file::AppendFile(registerPath_, FormatPoolLine(info)));
  // Taken so that an Open of the new number waits for the creation instead of opening a half-made
  // folder.
  MutexLock opening(OpenLock(info.id));
  AVTO_ASSIGN_OR_RETURN(std::shared_ptr<PoolDB> pdb, CreateDisk(info.id, login, hash));
  {
    WriterLock lock(mu_);
    dbs_[info.id] = std::move(pdb);
    logins_[info.login] = info;
    list_.push_back(info);
    ids_.insert(info.id);
  }
  CloseOverLimit();
  return info;
}

Status Pool::WriteRegister(const std::vector<PoolInfo>& list) {
  std::string text;
  for (const auto& info : list) text += FormatPoolLine(info);
  // A crash or a failed write leaves either the old register or the new one, never a part.
  return sys::WriteFileAtomic(registerPath_, text, 0644);
}

bool Pool::IsRegistered(int32_t ws) {
  ReaderLock lock(mu_);
  return ids_.count(ws) > 0;
}

bool Pool::HasLogin(std::string_view login) {
  ReaderLock lock(mu_);
  return logins_.count(login) > 0;
}

std::vector<PoolInfo> Pool::Register() {
  ReaderLock lock(mu_);
  return list_;
}

std::vector<int32_t> Pool::Workspaces() {
  // Outside mode 0 the only workspace is 0.
  if (!opts_.loadRegister) return {0};
  ReaderLock lock(mu_);
  return std::vector<int32_t>(ids_.begin(), ids_.end());
}

}  // namespace avto::pool
