/*
 * Checks that cfg::Load, given a new temporary folder for each case, writes config.yaml on first
 * start and only reads it on later starts. On first start the file must have a fixed form with a
 * freshly drawn 12-character secret, and the temp folder must exist afterwards. Every test passes
 * Load the folder, the port of the run mode and NewSecret as the secret source. It then compares
 * the loaded Config fields, or the exact error text, against expectations. Table-driven cases
 * cover defaults, accepted and refused keys, and the order in which the checks fail.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <string>

#include "base/config.h"
#include "sys/sys.h"
#include "testutil.h"

namespace avto::base::cfg {
namespace {

namespace fs = std::filesystem;

// A secret for a new file, as the start-up draws it.
std::string NewSecret() {
  // Twelve is the length FirstStartWritesTheDefaultFile expects. Because the secret comes from a
  // call rather than a constant, two first starts can be compared for distinct secrets.
  return sys::SecureRandStr(12);
}
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// The secret of a file written on first start, or "" when the file is not in that form.
std::string DefaultFileSecret(const std::string& text, int port) {
  std::smatch m;
  // The whole expected file, with only the jwt value left open. regex_match must cover the full
  // text, so any extra, missing or reordered key makes the result empty. The captured group
  // excludes double quotes.
  const std::regex form("port: " + std::to_string(port) +
                        "\nhost: localhost\nhostpath:\njwt: \"([^\"]*)\"\n"
                        "s3command: aws\ns3endpoint:\ns3region:\ns3key:\ns3secret:\n");
  // With port 4986, text beginning "port: 4986\nhost: localhost\nhostpath:\njwt: \"abc\"\n" and
  // ending with the five s3 lines gives m[1] == "abc". Port 4976 against that same text gives "".
  if (!std::regex_match(text, m, form)) return "";
  return m[1];
}

TEST(ConfigTest, FirstStartWritesTheDefaultFile) {
  // Three different ports show that the port written into the file comes from the argument.
  for (int port : {4976, 4986, 4996}) {
    TempDir dir;
    auto loaded = Load(dir.path(), port, NewSecret);
    ASSERT_TRUE(loaded.ok()) << loaded.error().Text();
    // created is true only when this call wrote the file because none existed.
    EXPECT_TRUE(loaded->created);

    const fs::path file = dir.path() / "config.yaml";
    const std::string text = ReadFile(file);
    const std::string secret = DefaultFileSecret(text, port);
    // An empty result means the text was not in the default form, so the size reads 0 and the
    // whole file text is printed.
    ASSERT_EQ(secret.size(), 12u) << text;
    // Every character of the secret must be found in sys::kAlphabet.
    for (char ch : secret) EXPECT_NE(sys::kAlphabet.find(ch), std::string_view::npos) << secret;
    // Only the permission bits are compared: the written file must carry mode 0755.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, static_cast<fs::perms>(0755));

    const Config& c = loaded->config;
    EXPECT_EQ(c.port, port);
    EXPECT_EQ(c.host, "localhost");
    EXPECT_EQ(c.hostPath, "");
    EXPECT_EQ(c.jwt, secret);
    // Comparing as paths rather than strings avoids spelling differences. The default temp folder
    // is tmp directly under the application folder, and loading must have created it.
    EXPECT_EQ(fs::path(c.tempDir), dir.path() / "tmp");
    EXPECT_TRUE(fs::is_directory(dir.path() / "tmp"));
    EXPECT_TRUE(c.whitelist.empty());
    EXPECT_EQ(c.s3command, "aws");
    // Concatenating the four keys checks in one comparison that every one of them is empty.
    EXPECT_EQ(c.s3endpoint + c.s3region + c.s3key + c.s3secret, "");
  }
}

// The object-store client's keys and the operator's copies of mode 0; an empty command keeps
// the default client, no bucket means no copies.
TEST(ConfigTest, ObjectStoreKeys) {
  // Each case's yaml is appended to "jwt: x\n", so the file passes the jwt check and only the
  // object-store keys differ. The first two cases show that a missing key and an empty key both
  // fall back to the defaults.
  const struct {
    std::string yaml;
    std::vector<std::string> want;  // command, endpoint, region, key, secret, bucket, period
  } cases[] = {
      {"", {"aws", "", "", "", "", "", "24"}},
      {"s3command:\ns3bucket:\n", {"aws", "", "", "", "", "", "24"}},
      {"s3command: /usr/bin/aws\ns3endpoint: http://127.0.0.1:9000\ns3region: ru-1\n"
       "s3key: K1\ns3secret: \"s e\"\ns3bucket: fleet-copies\ns3period: 1\n",
       {"/usr/bin/aws", "http://127.0.0.1:9000", "ru-1", "K1", "s e", "fleet-copies", "1"}},
  };
  // Each case gets its own folder, so the file always exists and Load only reads it.
  for (const auto& c : cases) {
    TempDir dir;
    WriteFile(dir.path() / "config.yaml", "jwt: x\n" + c.yaml);
    auto loaded = Load(dir.path(), 4986, NewSecret);
    ASSERT_TRUE(loaded.ok()) << loaded.error().Text();
    const Config& got = loaded->config;
    // Packing the seven values into one vector gives a single comparison; a failure prints all of
    // them next to the yaml. The period goes through to_string, so the default reads "24".
    EXPECT_EQ((std::vector<std::string>{got.s3command, got.s3endpoint, got.s3region, got.s3key,
                                        got.s3secret, got.s3bucket, std::to_string(got.s3period)}),
              c.want)
        << c.yaml;
  }
}

TEST(ConfigTest, EachFirstStartDrawsItsOwnSecret) {
  TempDir a, b;
  auto la = Load(a.path(), 4986, NewSecret);
  auto lb = Load(b.path(), 4986, NewSecret);
  ASSERT_TRUE(la.ok() && lb.ok());
  // Both folders start empty, so both calls write a file; the two secrets must differ.
  EXPECT_NE(la->config.jwt, lb->config.jwt);
}

TEST(ConfigTest, LaterStartsOnlyReadTheFile) {
  TempDir dir;
  auto first = Load(dir.path(), 4986, NewSecret);
  ASSERT_TRUE(first.ok()) << first.error().Text();
  const std::string before = ReadFile(dir.path() / "config.yaml");

  // Another run mode would write another port: an existing file wins.
  auto second = Load(dir.path(), 4976, NewSecret);
  ASSERT_TRUE(second.ok()) << second.error().Text();
  // The file from the first call already exists, so the 4976 passed here is ignored. The answer
  // keeps port 4986 and the first secret, and the file bytes stay unchanged.
  EXPECT_FALSE(second->created);
  EXPECT_EQ(ReadFile(dir.path() / "config.yaml"), before);
  EXPECT_EQ(second->config.port, 4986);
  EXPECT_EQ(second->config.jwt, first->config.jwt);
}

// Text with every "{dir}" replaced by the folder.
std::string Expand(std::string text, const fs::path& dir) {
  // Searches from the start after each replacement and replaces five characters, the length of
  // "{dir}". For example, "tempdir: {dir}/tmp" with dir /t/x becomes "tempdir: /t/x/tmp".
  for (size_t at; (at = text.find("{dir}")) != std::string::npos;) {
    text.replace(at, 5, dir.string());
  }
  return text;
}

TEST(ConfigTest, ExistingFiles) {
  // These four texts are the exact messages Load must return for the rule each names.
  const char* kTempMessage = "The temporary dir must be \"tmp\" or \"temp\"";
  const char* kJwtMessage = "Empty \"jwt\" key in config.yaml";
  const char* kNodeMessage =
      "\"nodes\" in config.yaml must be 1 to 1024 and \"node\" 0 to nodes - 1";
  const char* kPeriodMessage = "\"s3period\" in config.yaml must be at least 1 hour";
  // The members after error have defaults, so a failing row lists only name, yaml and error. A
  // passing row gives port, and hostPath and tempDir only where they differ.
  struct Case {
    const char* name;
    const char* yaml;   // "{dir}" is the application directory
    const char* error;  // exact message; "" for any error; nullptr when loading works
    int port = 0;
    const char* hostPath = "";
    const char* tempDir = "{dir}/tmp";
  };
  // The rows share one state rule: each starts from a fresh folder. "tempdir checked before jwt"
  // has no jwt at all, yet must fail with the temp message, which pins the order of the checks.
  // "hostpath fleet" expects a leading slash added, while "/fleet/" is kept as written. The node
  // rows require nodes from 1 to 1024 and 0 <= node < nodes, so node 3 of 3 fails.
  const Case cases[] = {
      {"plain", "port: 5000\nhost: fleet.example\njwt: \"S3CRET\"\n", nullptr, 5000},
      {"missing port", "host: localhost\njwt: x\n", nullptr, 0},
      {"unknown keys ignored", "port: 1\njwt: x\ncolour: red\nnested: {a: 1}\n", nullptr, 1},
      {"tempdir temp", "port: 1\njwt: x\ntempdir: {dir}/temp\n", nullptr, 1, "", "{dir}/temp"},
      {"tempdir mytmp", "port: 1\njwt: x\ntempdir: {dir}/mytmp\n", nullptr, 1, "", "{dir}/mytmp"},
      {"tempdir tmpfiles", "port: 1\njwt: x\ntempdir: {dir}/tmpfiles\n", kTempMessage},
      {"tempdir Temp", "port: 1\njwt: x\ntempdir: {dir}/Temp\n", kTempMessage},
      {"tempdir TMP", "port: 1\njwt: x\ntempdir: {dir}/TMP\n", kTempMessage},
      {"tempdir two levels", "port: 1\njwt: x\ntempdir: {dir}/new/tmp\n", ""},
      {"hostpath fleet", "port: 1\njwt: x\nhostpath: fleet\n", nullptr, 1, "/fleet"},
      {"hostpath /fleet/", "port: 1\njwt: x\nhostpath: /fleet/\n", nullptr, 1, "/fleet/"},
      {"hostpath empty", "port: 1\njwt: x\nhostpath:\n", nullptr, 1, ""},
      {"jwt empty", "port: 1\nhost: localhost\nhostpath:\njwt: \"\"\n", kJwtMessage},
      {"jwt missing", "port: 1\nhost: localhost\n", kJwtMessage},
      {"empty file", "", kJwtMessage},
      {"tempdir checked before jwt", "tempdir: {dir}/tmpx\n", kTempMessage},
      {"broken yaml", "port: [1\njwt: x\n", ""},
      {"not a mapping", "just some words\n", ""},
      {"port not a number", "port: abc\njwt: x\n", ""},
      {"body limits", "port: 1\njwt: x\nmaxbody: 2\nmaxupload: 64\n", nullptr, 1},
      {"zero body limit", "port: 1\njwt: x\nmaxbody: 0\n", ""},
      {"negative upload limit", "port: 1\njwt: x\nmaxupload: -5\n", ""},
      {"limit not a number", "port: 1\njwt: x\nmaxbody: lots\n", ""},
      {"workspace limits", "port: 1\njwt: x\nidleclose: 0\nmaxopen: 5\n", nullptr, 1},
      {"negative idle time", "port: 1\njwt: x\nidleclose: -1\n", ""},
      {"no workspace may open", "port: 1\njwt: x\nmaxopen: 0\n", ""},
      {"node 1 of 3", "port: 1\njwt: x\nnode: 1\nnodes: 3\n", nullptr, 1},
      {"node past the last", "port: 1\njwt: x\nnode: 3\nnodes: 3\n", kNodeMessage},
      {"node without nodes", "port: 1\njwt: x\nnode: 1\n", kNodeMessage},
      {"negative node", "port: 1\njwt: x\nnode: -1\nnodes: 2\n", kNodeMessage},
      {"no nodes", "port: 1\njwt: x\nnodes: 0\n", kNodeMessage},
      {"node not a number", "port: 1\njwt: x\nnode: first\nnodes: 2\n", ""},
      {"copies every 0 hours", "port: 1\njwt: x\ns3bucket: bk\ns3period: 0\n", kPeriodMessage},
      {"copy period not a number", "port: 1\njwt: x\ns3period: daily\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path file = dir.path() / "config.yaml";
    // Paths are expanded before writing, so a tempdir row names a folder inside this case's own
    // directory.
    const std::string text = Expand(c.yaml, dir.path());
    WriteFile(file, text);

    auto loaded = Load(dir.path(), 4986, NewSecret);
    // Checked before the outcome: whether loading passes or fails, an existing file must come back
    // byte for byte.
    EXPECT_EQ(ReadFile(file), text);
    if (c.error) {
      ASSERT_FALSE(loaded.ok());
      // An empty expected message skips the exact comparison, leaving only the check that some
      // non-empty text is returned.
      if (*c.error) {
        EXPECT_EQ(loaded.error().Text(), c.error);
      }
      EXPECT_FALSE(loaded.error().Text().empty());
      continue;
    }
    // From here the row is a passing one, so the file must count as found rather than created.
    ASSERT_TRUE(loaded.ok()) << loaded.error().Text();
    EXPECT_FALSE(loaded->created);
    EXPECT_EQ(loaded->config.port, c.port);
    EXPECT_EQ(loaded->config.hostPath, c.hostPath);
    EXPECT_EQ(fs::path(loaded->config.tempDir), fs::path(Expand(c.tempDir, dir.path())));
    // Loading must have created the chosen temp folder, whichever of tmp, temp or mytmp it is.
    EXPECT_TRUE(fs::is_directory(loaded->config.tempDir));
    // Among the passing rows only "body limits" names maxbody, so it expects 2 and 64 MiB. Every
    // other row expects the defaults of 8 and 256.
    const bool limits = std::string(c.yaml).find("maxbody") != std::string::npos;
    EXPECT_EQ(loaded->config.maxBodyMiB, limits ? 2 : 8);
    EXPECT_EQ(loaded->config.maxUploadMiB, limits ? 64 : 256);
    // Only "workspace limits" names maxopen and sets idleclose 0 with maxopen 5. The other rows
    // expect 30 minutes and 1000.
    const bool open = std::string(c.yaml).find("maxopen") != std::string::npos;
    EXPECT_EQ(loaded->config.idleCloseMinutes, open ? 0 : 30);
    EXPECT_EQ(loaded->config.maxOpen, open ? 5 : 1000);
    // Only "node 1 of 3" contains "nodes" among the passing rows, so it expects node 1 of 3. The
    // others expect node 0 of 1.
    const bool nodes = std::string(c.yaml).find("nodes") != std::string::npos;
    EXPECT_EQ(loaded->config.node, nodes ? 1 : 0);
    EXPECT_EQ(loaded->config.nodes, nodes ? 3 : 1);
  }
}

TEST(ConfigTest, WhitelistAndExistingTempDir) {
  TempDir dir;
  // The temp folder exists beforehand with a file in it; loading must use it and leave the file's
  // content intact.
  fs::create_directory(dir.path() / "temp");
  WriteFile(dir.path() / "temp" / "kept.txt", "x");
  WriteFile(dir.path() / "config.yaml",
            Expand("port: 4986\nhost: localhost\njwt: abc\ntempdir: {dir}/temp\nwhitelist:\n"
                   "  - 127.0.0.1\n  - 10.0.0.0/8\n",
                   dir.path()));
  auto loaded = Load(dir.path(), 4986, NewSecret);
  ASSERT_TRUE(loaded.ok()) << loaded.error().Text();
  // Whitelist entries come back as strings in file order, and a CIDR range is kept as written.
  EXPECT_EQ(loaded->config.whitelist, (std::vector<std::string>{"127.0.0.1", "10.0.0.0/8"}));
  EXPECT_EQ(loaded->config.host, "localhost");
  EXPECT_EQ(loaded->config.jwt, "abc");
  EXPECT_EQ(ReadFile(dir.path() / "temp" / "kept.txt"), "x");
}

TEST(ConfigTest, FileThatCannotBeWrittenFailsTheFirstStart) {
  TempDir dir;
  // The folder "missing" is never created, so writing config.yaml into it fails, and the error
  // text must name the file.
  auto loaded = Load(dir.path() / "missing", 4986, NewSecret);
  ASSERT_FALSE(loaded.ok());
  EXPECT_NE(loaded.error().Text().find("config.yaml"), std::string::npos) << loaded.error().Text();
}

}  // namespace
}  // namespace avto::base::cfg
