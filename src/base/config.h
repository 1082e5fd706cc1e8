// config.yaml beside the executable: read once at start, written only on the first start.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/result.h"

namespace avto::base::cfg {

struct Config {
  int port = 0;
  std::string host;
  std::string hostPath;  // mode 1: prefix of every route; "/" put in front when missing
  std::string jwt;       // secret from which the token key is derived; never logged
  std::string tempDir;   // absolute; defaults to <app dir>/tmp
  std::vector<std::string> whitelist;  // client addresses or CIDR ranges
  // Largest request body in MiB: "maxbody" for requests that are not multipart uploads,
  // "maxupload" for a whole multipart request (its files are held in memory).
  int64_t maxBodyMiB = 8;
  int64_t maxUploadMiB = 256;
  // The most temporary space in MiB the files of one workspace may hold together
  // ("tmpspace": its export archive, safety copy and the database snapshot of an export).
  int64_t tmpSpaceMiB = 2048;
  // Open workspaces: one without a request for "idleclose" minutes is closed (0: never), and
  // at most "maxopen" stay open, the least recently used closing first.
  int64_t idleCloseMinutes = 30;
  int64_t maxOpen = 1000;
  // Workspace archives put in place of a workspace (their sizes as the archive declares
  // them): at most "importmax" MiB unpacked (0: no bound but the disk's) while leaving
  // "importreserve" MiB free on the workspace's file system, at most "importentries"
  // entries, and at most "importratio" bytes unpacked per byte stored.
  int64_t importMaxMiB = 0;
  int64_t importReserveMiB = 512;
  int64_t importEntries = 100000;
  int64_t importRatio = 200;
  // Several nodes behind a proxy (mode 0): this node ("node", from 0) of "nodes" makes only
  // workspace numbers n with n mod nodes == node, so a workspace code names its node.
  int64_t node = 0;
  int64_t nodes = 1;
  // The object-store client: the program, the store's endpoint URL (empty: the client's own
  // default), and the region and keys handed to it only through its environment. The keys
  // are never logged, shown or put on a command line.
  std::string s3command = "aws";
  std::string s3endpoint;
  std::string s3region;
  std::string s3key;
  std::string s3secret;
  // Mode 0: the operator's copies of every workspace of this node ("s3bucket"; empty: no
  // copies) and the hours between automatic passes ("s3period", at least 1).
  std::string s3bucket;
  int64_t s3period = 24;
};

struct LoadResult {
  Config config;
  bool created = false;  // the file did not exist and was written with defaults
};

// Reads config.yaml in appDir, writing it first with the four default lines
// ("port: %d\nhost: localhost\nhostpath:\njwt: %q\n", 0755) when it does not exist.
// Errors: file system and YAML errors with their own texts,
// "The temporary dir must be \"tmp\" or \"temp\"", "Empty \"jwt\" key in config.yaml".
Result<LoadResult> Load(const std::filesystem::path& appDir, int defaultPort,
                        const std::function<std::string()>& newSecret);

}  // namespace avto::base::cfg
