/*
 * Loads config.yaml from the application directory into a Config, first writing a default file
 * when stat finds none. The text is parsed with yaml-cpp: numeric keys, s3command and whitelist
 * keep the struct's defaults when absent or of the wrong node kind, while the other strings read
 * through Scalar become empty. After parsing, Load fills in and creates the temporary folder, puts
 * a slash before the host path and checks each bound in turn, returning the first rule that fails.
 * Every failure, YAML exceptions included, comes back as an Error instead of a throw.
 */
#include "base/config.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

namespace avto::base::cfg {
namespace fs = std::filesystem;

namespace {

bool EndsWith(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A scalar of the document as text; absent or null gives the empty text.
std::string Scalar(const YAML::Node& root, const char* key) {
  YAML::Node n = root[key];
  // A sequence or map under the key also gives the empty text instead of throwing.
  if (!n || n.IsNull() || !n.IsScalar()) return "";
  return n.as<std::string>();
}

Status WriteDefault(const fs::path& path, int port, const std::string& secret) {
  // The secret only uses the code alphabet, so quoting never needs an escape.
  std::string text = fmt::format(
      "port: {}\nhost: localhost\nhostpath:\njwt: \"{}\"\n"
      "s3command: aws\ns3endpoint:\ns3region:\ns3key:\ns3secret:\n",
      port, secret);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return Error(fmt::format("open {}: {}", path.string(), std::strerror(errno)));
  out << text;
  // Closing flushes the buffer, so a write that fails only on the flush, such as on a full disk,
  // is caught by the check below.
  out.close();
  if (!out) return Error(fmt::format("write {}: {}", path.string(), std::strerror(errno)));
  ::chmod(path.c_str(), 0755);
  return Ok();
}

}  // namespace

Result<LoadResult> Load(const fs::path& appDir, int defaultPort,
                        const std::function<std::string()>& newSecret) {
  LoadResult res;
  fs::path path = appDir / "config.yaml";
  struct stat st;
  // Any stat failure, not only a missing file, leads to writing the defaults, and newSecret is
  // called only then.
  if (::stat(path.c_str(), &st) != 0) {
    AVTO_TRY(WriteDefault(path, defaultPort, newSecret()));
    res.created = true;
  }

  std::ifstream in(path, std::ios::binary);
  if (!in) return Error(fmt::format("open {}: {}", path.string(), std::strerror(errno)));
  // An ifstream opens a folder without complaint: only a regular file can be read.
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) {
    return Error(fmt::format("read {}: is a directory", path.string()));
  }
  std::stringstream buf;
  buf << in.rdbuf();
  // bad() reports a failed read; reaching the end of the file sets only eof and fail, which is
  // expected here.
  if (in.bad()) return Error(fmt::format("read {}: input/output error", path.string()));

  Config& c = res.config;
  try {
    YAML::Node root = YAML::Load(buf.str());
    if (root.IsMap()) {
      // A port that is not an integer, such as "abc", makes as<int> throw a YAML exception, which
      // the catch below turns into a "yaml:" error.
      if (YAML::Node p = root["port"]; p && p.IsScalar()) c.port = p.as<int>();
      c.host = Scalar(root, "host");
      c.hostPath = Scalar(root, "hostpath");
      c.jwt = Scalar(root, "jwt");
      c.tempDir = Scalar(root, "tempdir");
      if (YAML::Node n = root["s3command"]; n && n.IsScalar()) c.s3command = n.as<std::string>();
      c.s3endpoint = Scalar(root, "s3endpoint");
      c.s3region = Scalar(root, "s3region");
      c.s3key = Scalar(root, "s3key");
      c.s3secret = Scalar(root, "s3secret");
      c.s3bucket = Scalar(root, "s3bucket");
      if (YAML::Node n = root["s3period"]; n && n.IsScalar()) c.s3period = n.as<int64_t>();
      if (YAML::Node n = root["maxbody"]; n && n.IsScalar()) c.maxBodyMiB = n.as<int64_t>();
      if (YAML::Node n = root["maxupload"]; n && n.IsScalar()) c.maxUploadMiB = n.as<int64_t>();
      if (YAML::Node n = root["tmpspace"]; n && n.IsScalar()) c.tmpSpaceMiB = n.as<int64_t>();
      if (YAML::Node n = root["idleclose"]; n && n.IsScalar()) {
        c.idleCloseMinutes = n.as<int64_t>();
      }
      if (YAML::Node n = root["maxopen"]; n && n.IsScalar()) c.maxOpen = n.as<int64_t>();
      if (YAML::Node n = root["importmax"]; n && n.IsScalar()) c.importMaxMiB = n.as<int64_t>();
      if (YAML::Node n = root["importreserve"]; n && n.IsScalar()) {
        c.importReserveMiB = n.as<int64_t>();
      }
      if (YAML::Node n = root["importentries"]; n && n.IsScalar()) {
        c.importEntries = n.as<int64_t>();
      }
      if (YAML::Node n = root["importratio"]; n && n.IsScalar()) c.importRatio = n.as<int64_t>();
      if (YAML::Node n = root["node"]; n && n.IsScalar()) c.node = n.as<int64_t>();
      if (YAML::Node n = root["nodes"]; n && n.IsScalar()) c.nodes = n.as<int64_t>();
      // A whitelist that is not a sequence is ignored; an item that is itself a map throws in
      // as<std::string>.
      if (YAML::Node w = root["whitelist"]; w && w.IsSequence()) {
        for (const auto& item : w) c.whitelist.push_back(item.as<std::string>());
      }
    } else if (root.IsDefined() && !root.IsNull()) {
      // An empty document loads as null and keeps every default; only a scalar or sequence at the
      // top is refused.
      return Error("yaml: config.yaml is not a mapping");
    }
  } catch (const YAML::Exception& e) {
    return Error(std::string("yaml: ") + e.what());
  }

  if (!c.tempDir.empty()) {
    // Only the ending of the text is compared, so "/var/tmp" and "/data/mytemp" both pass.
    if (!EndsWith(c.tempDir, "tmp") && !EndsWith(c.tempDir, "temp")) {
      return Error("The temporary dir must be \"tmp\" or \"temp\"");
    }
  } else {
    c.tempDir = (appDir / "tmp").string();
  }
  // An existing entry (EEXIST) is accepted so restarts reuse the folder; mkdir creates no missing
  // parents.
  if (::mkdir(c.tempDir.c_str(), 0755) != 0 && errno != EEXIST) {
    return Error(fmt::format("mkdir {}: {}", c.tempDir, std::strerror(errno)));
  }

  // "app" becomes "/app"; an empty path stays empty, and "/app" is left as it is.
  if (!c.hostPath.empty() && c.hostPath[0] != '/') c.hostPath = "/" + c.hostPath;
  if (c.jwt.empty()) return Error("Empty \"jwt\" key in config.yaml");
  if (c.maxBodyMiB <= 0 || c.maxUploadMiB <= 0) {
    return Error("\"maxbody\" and \"maxupload\" in config.yaml must be positive sizes in MiB");
  }
  // The bound of 2^40 MiB is 2^60 bytes, still within int64_t.
  if (c.tmpSpaceMiB <= 0 || c.tmpSpaceMiB > (int64_t{1} << 40)) {
    return Error("\"tmpspace\" in config.yaml must be a positive size in MiB");
  }
  if (c.idleCloseMinutes < 0 || c.maxOpen < 1) {
    return Error("\"idleclose\" in config.yaml must be 0 or more minutes, \"maxopen\" at least 1");
  }
  if (c.importMaxMiB < 0 || c.importReserveMiB < 0 || c.importEntries < 1 || c.importRatio < 1) {
    return Error(
        "\"importmax\" and \"importreserve\" in config.yaml must be 0 or more MiB, "
        "\"importentries\" and \"importratio\" at least 1");
  }
  // With nodes 3, node may be 0, 1 or 2; node 3 fails.
  if (c.nodes < 1 || c.nodes > 1024 || c.node < 0 || c.node >= c.nodes) {
    return Error("\"nodes\" in config.yaml must be 1 to 1024 and \"node\" 0 to nodes - 1");
  }
  // Checked even when s3bucket is empty and no copies are made.
  if (c.s3period < 1) return Error("\"s3period\" in config.yaml must be at least 1 hour");
  return res;
}

}  // namespace avto::base::cfg
