// Failures by code: each code's answer (status, name, wording), the codes of the catalogue's
// keys, and the failures of a running server as the envelope, a download and a page give them.
#include <gtest/gtest.h>
#include <httplib.h>

#include <set>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/lang.h"
#include "http/api.h"
#include "pool/pool.h"
#include "service_server.h"
#include "sys/sys.h"
#include "testutil.h"

namespace avto {
namespace {

using json = nlohmann::json;
using base::lang::Err;

// Every code: its name, the status of an API call's envelope and that of a page. The envelope
// keeps 200 for whatever the application refuses; only a refused host, a request that cannot
// be taken as a message and a fault of the server have a status of their own there.
TEST(ErrorCodes, EachCodeHasItsStatusesNameAndWording) {
  const struct {
    ErrorCode code;
    const char* name;
    int api;
    int page;
  } cases[] = {
      {ErrorCode::kFailed, "failed", 200, 500},
      {ErrorCode::kBinding, "binding", 200, 400},
      {ErrorCode::kRequest, "request", 200, 400},
      {ErrorCode::kSession, "session", 200, 401},
      {ErrorCode::kAccess, "access", 200, 403},
      {ErrorCode::kRefused, "refused", 403, 403},
      {ErrorCode::kNotFound, "notfound", 200, 404},
      {ErrorCode::kBlocked, "blocked", 200, 503},
      {ErrorCode::kConflict, "conflict", 200, 409},
      {ErrorCode::kLimit, "limit", 200, 400},
      {ErrorCode::kTooLarge, "toolarge", 413, 413},
      {ErrorCode::kMalformed, "malformed", 400, 400},
      {ErrorCode::kMethod, "method", 405, 405},
      {ErrorCode::kUnavailable, "unavailable", 200, 503},
      {ErrorCode::kInternal, "internal", 500, 500},
  };
  ASSERT_EQ(std::size(cases), static_cast<size_t>(ErrorCode::kInternal) + 1);
  std::set<std::string> names;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const http::CodeAnswer& a = http::AnswerOf(c.code);
    EXPECT_EQ(a.name, c.name);
    EXPECT_EQ(a.apiStatus, c.api);
    EXPECT_EQ(a.pageStatus, c.page);
    EXPECT_TRUE(names.insert(std::string(a.name)).second) << "a name of two codes";
    EXPECT_EQ(http::CodeNamed(a.name), c.code);
    // A failure known by its code alone reads as a whole sentence of the catalogue.
    const Error bare = http::CodeError(c.code);
    EXPECT_EQ(bare.Code(), c.code);
    ASSERT_TRUE(test::Texts().Has(a.key)) << a.key;
    const std::string words = test::Texts().Render(bare);
    EXPECT_EQ(words.find('%'), std::string::npos) << words;
  }
  EXPECT_EQ(http::CodeNamed("nosuch"), std::nullopt);
  EXPECT_EQ(http::CodeNamed(""), std::nullopt);
}

// An answer that got a status and nothing more (the route table, the body limits) keeps that
// status under the code it stands for.
TEST(ErrorCodes, StatusOnlyRefusalsKeepTheirStatus) {
  const struct {
    int status;
    ErrorCode code;
  } cases[] = {
      {400, ErrorCode::kMalformed}, {401, ErrorCode::kSession},     {403, ErrorCode::kRefused},
      {404, ErrorCode::kNotFound},  {405, ErrorCode::kMethod},      {409, ErrorCode::kConflict},
      {413, ErrorCode::kTooLarge},  {503, ErrorCode::kUnavailable}, {500, ErrorCode::kInternal},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http::CodeOfStatus(c.status), c.code) << c.status;
    EXPECT_EQ(http::AnswerOf(c.code).pageStatus, c.status) << c.status;
  }
  EXPECT_EQ(http::CodeOfStatus(431), ErrorCode::kTooLarge);
  EXPECT_EQ(http::CodeOfStatus(418), ErrorCode::kInternal);
}

// A catalogue failure has the code of its key; plain failures and keys of no special kind are
// kFailed, and a code set by hand stays.
TEST(ErrorCodes, CatalogueFailuresTakeTheCodeOfTheirKey) {
  const struct {
    Error err;
    ErrorCode code;
  } cases[] = {
      {Err("ebind", "x"), ErrorCode::kBinding},
      {Err("erequest", "cars"), ErrorCode::kRequest},
      {Err("eauth"), ErrorCode::kSession},
      {Err("eaccess"), ErrorCode::kAccess},
      {Err("eadmins"), ErrorCode::kAccess},
      {Err("accessdenied", "h / a"), ErrorCode::kRefused},
      {Err("notfoundrow", 7), ErrorCode::kNotFound},
      {Err("blocked"), ErrorCode::kBlocked},
      {Err("elogin", "ivan"), ErrorCode::kConflict},
      {Err("elink", 1, "cars", 2), ErrorCode::kConflict},
      {Err("eimportsize", 1, 2), ErrorCode::kLimit},
      {Err("efiles"), ErrorCode::kUnavailable},
      {Err("errpasslen"), ErrorCode::kFailed},
      {Err("nosuchkey"), ErrorCode::kFailed},
      {Error("disk full"), ErrorCode::kFailed},
      {http::Internal("disk full"), ErrorCode::kInternal},
      {http::Internal(Err("blocked")), ErrorCode::kInternal},
      {http::HttpError(403, "x"), ErrorCode::kRefused},
      {Err("blocked").WithCode(ErrorCode::kUnavailable), ErrorCode::kUnavailable},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.Code(), c.code) << c.err.Text();
}

// Binding failures are worded by the catalogue, in one `ebind` whoever wraps them again.
TEST(ErrorCodes, BindingFailuresAreWordedOnce) {
  using base::lang::JsonType;
  const struct {
    Error err;
    std::string text;
  } cases[] = {
      {base::lang::WrongType("id", "number", JsonType::kString),
       "Неверные параметры. [поле id: ожидается строка, передано число]"},
      {base::lang::WrongType("page", "string", JsonType::kInt),
       "Неверные параметры. [поле page: ожидается целое число, передано строка]"},
      {base::lang::WrongType("update", "string", JsonType::kBool),
       "Неверные параметры. [поле update: ожидается логическое значение, передано строка]"},
      {base::lang::WrongType("list", "object", JsonType::kStrings),
       "Неверные параметры. [поле list: ожидается список строк, передано объект]"},
      {base::lang::WrongType("values", "array", JsonType::kObject),
       "Неверные параметры. [поле values: ожидается объект, передано список]"},
      {base::lang::WrongType("filter", "boolean", JsonType::kList),
       "Неверные параметры. [поле filter: ожидается список, передано логическое значение]"},
      {base::lang::Binding(base::lang::WrongType("id", "number", JsonType::kString)),
       "Неверные параметры. [поле id: ожидается строка, передано число]"},
      {base::lang::NotObject(), "Неверные параметры. [тело запроса должно быть объектом JSON]"},
      {base::lang::NotJson(Error("parse error at 1")),
       "Неверные параметры. [тело запроса не является документом JSON (parse error at 1)]"},
      {base::lang::Binding(Error("what")), "Неверные параметры. [what]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.Code(), ErrorCode::kBinding) << c.text;
    EXPECT_EQ(test::Texts().Render(c.err), c.text);
  }
}

// ---- through a running server ----

// How a failure reaches the client.
enum class Via { kEnvelope, kFile, kPage };

struct Answer {
  int status = 0;
  std::string code;
  std::string text;
  std::string disposition;
};

// The single-workspace server: its administrator, a clerk with no rights at all, and bodies
// of at most 1 MiB.
class Errors : public ::testing::Test {
 protected:
  void SetUp() override {
    admin_ = s_.SignIn(0, "adm", "secret1");
    s_.AddUser(0, 2, "clerk", "secret2", "0000", 0);
    clerk_ = s_.SignIn(0, "clerk", "secret2");
  }

  // The failure as the client reads it: the envelope's members, or the header of the code and
  // the body of a download or a page.
  static Answer Read(Via via, const httplib::Response& r) {
    Answer a;
    a.status = r.status;
    a.disposition = r.get_header_value("Content-Disposition");
    if (via == Via::kEnvelope) {
      json j = json::parse(r.body, nullptr, false);
      if (!j.is_object()) {
        a.text = "<not JSON> " + r.body;
        return a;
      }
      a.code = j.value("code", "");
      a.text = j.value("error", "");
      EXPECT_FALSE(r.has_header(http::kCodeHeader)) << "the envelope names its code itself";
      return a;
    }
    a.code = r.get_header_value(http::kCodeHeader);
    a.text = r.body;
    return a;
  }

  test::ServiceServer s_{"maxbody: 1\n", {}, 1};
  std::string admin_, clerk_;
};

TEST_F(Errors, EveryFailureHasItsStatusCodeAndRussianText) {
  const std::string eauth = test::Texts().Text("eauth");
  const std::string blocked = test::Texts().Text("blocked");
  const std::string refused = "Доступ запрещён [evil.example / 127.0.0.1]";
  const std::string notJson = "Неверные параметры. [тело запроса не является документом JSON (";
  // The error handler's text of a page.
  auto page = [](int status, const std::string& text) {
    return fmt::format("code={}, message={}", status, text);
  };
  // How the text of a case is compared.
  enum Match { kWhole, kStart, kWithin };
  struct Case {
    const char* name;
    Via via;
    const char* method;
    std::string path;
    std::string body;
    std::string cookie;
    bool block;        // the workspace is blocked meanwhile
    bool foreignHost;  // the request names another host
    int status;
    const char* code;
    std::string text;
    Match match = kWhole;
  } cases[] = {
      // The envelope of the API calls.
      {"bad JSON", Via::kEnvelope, "POST", "/api/dbtable", "{oops", admin_, false, false, 200,
       "binding", notJson, kStart},
      {"bad JSON to the task progress", Via::kEnvelope, "POST", "/api/task", "{oops", "", false,
       false, 200, "binding", notJson, kStart},
      {"bad JSON to the sign-in", Via::kEnvelope, "POST", "/api/signin", "{oops", "", false, false,
       200, "binding", notJson, kStart},
      {"a body that is no object", Via::kEnvelope, "POST", "/api/dbtable", "[1]", admin_, false,
       false, 200, "binding", "Неверные параметры. [тело запроса должно быть объектом JSON]"},
      {"wrong member type", Via::kEnvelope, "POST", "/api/dbtable", R"({"table": 5})", admin_,
       false, false, 200, "binding",
       "Неверные параметры. [поле table: ожидается строка, передано число]"},
      {"wrong member type of the task progress", Via::kEnvelope, "POST", "/api/task",
       R"({"taskid": "x"})", "", false, false, 200, "binding",
       "Неверные параметры. [поле taskid: ожидается целое число, передано строка]"},
      {"wrong member type of the sign-in", Via::kEnvelope, "POST", "/api/signin",
       R"({"login": ["adm"]})", "", false, false, 200, "binding",
       "Неверные параметры. [поле login: ожидается строка, передано список]"},
      {"no right", Via::kEnvelope, "POST", "/api/dbtable", R"({"table": "cars"})", clerk_, false,
       false, 200, "access", test::Texts().Text("eaccess")},
      {"no row", Via::kEnvelope, "POST", "/api/dbrow", R"({"table": "cars", "id": "999"})", admin_,
       false, false, 200, "notfound", test::Texts().Format("notfoundrow", "999")},
      {"no session", Via::kEnvelope, "POST", "/api/dbtable", R"({"table": "cars"})", "", false,
       false, 200, "session", eauth},
      {"an expired or forged session", Via::kEnvelope, "POST", "/api/dbtable",
       R"({"table": "cars"})", "jwt=a.b.c", false, false, 200, "session", eauth},
      {"blocked workspace", Via::kEnvelope, "POST", "/api/dbtable", R"({"table": "cars"})", admin_,
       true, false, 200, "blocked", blocked},
      {"refused host", Via::kEnvelope, "POST", "/api/dbtable", R"({"table": "cars"})", admin_,
       false, true, 403, "refused", refused},
      {"no such call", Via::kEnvelope, "POST", "/api/nosuch", "{}", admin_, false, false, 404,
       "notfound", test::Texts().Text("notfound")},
      {"a call asked with GET", Via::kPage, "GET", "/api/dbtable", "", admin_, false, false, 405,
       "method", page(405, test::Texts().Text("emethod"))},
      // A download: always a file, "error.txt", answered 200.
      {"no right to download", Via::kFile, "GET", "/api/dwnlist/cars", "", clerk_, false, false,
       200, "access", test::Texts().Text("eaccess")},
      {"no table to download", Via::kFile, "GET", "/api/dwnlist/nosuch", "", admin_, false, false,
       200, "request", test::Texts().Format("erequest", "nosuch")},
      {"blocked workspace's download", Via::kFile, "GET", "/api/dwnlist/cars", "", admin_, true,
       false, 200, "blocked", blocked},
      {"download without a session", Via::kFile, "GET", "/api/dwnlist/cars", "", "", false, false,
       200, "session", eauth},
      {"download for a refused host", Via::kFile, "GET", "/api/dwnlist/cars", "", admin_, false,
       true, 200, "refused", refused},
      // A page: the error handler's text.
      {"blocked workspace's page", Via::kPage, "GET", "/", "", admin_, true, false, 503, "blocked",
       page(503, blocked)},
      {"page for a refused host", Via::kPage, "GET", "/", "", admin_, false, true, 403, "refused",
       page(403, refused)},
      {"a method the page does not take", Via::kPage, "DELETE", "/", "", admin_, false, false, 405,
       "method", page(405, test::Texts().Text("emethod"))},
      {"no such page", Via::kPage, "GET", "/no/such/page", "", admin_, false, false, 404,
       "notfound", test::Texts().Text("notfoundtext"), kWithin},
  };
  auto db = s_.App().Pool().Open(0);
  ASSERT_TRUE(db.ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Headers headers = {{"Host", c.foreignHost ? "evil.example" : s_.Host()}};
    if (!c.cookie.empty()) headers.emplace("Cookie", c.cookie);
    (*db)->Block(c.block);
    auto cli = s_.Client();
    httplib::Result r = std::string(c.method) == "POST"
                            ? cli.Post(c.path, headers, c.body, "application/json")
                        : std::string(c.method) == "DELETE" ? cli.Delete(c.path, headers)
                                                            : cli.Get(c.path, headers);
    (*db)->Block(false);
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    const Answer a = Read(c.via, *r);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.code, c.code);
    switch (c.match) {
      case kWhole:
        EXPECT_EQ(a.text, c.text);
        break;
      case kStart:
        EXPECT_EQ(a.text.rfind(c.text, 0), 0u) << a.text;
        break;
      case kWithin:
        EXPECT_NE(a.text.find(c.text), std::string::npos) << a.text;
        break;
    }
    if (c.via == Via::kFile) {
      EXPECT_EQ(a.disposition, "attachment; filename=error.txt");
      EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain");
    }
  }
}

// A body past the limit is refused from its declared length, before any of it is read: the
// API call's envelope with 413, and nothing is written.
TEST_F(Errors, TooLargeABodyIsTheEnvelopesToolarge) {
  s_.Exec(0, "INSERT INTO models (id, name) VALUES (1, 'ГАЗель')");
  const std::string head = fmt::format(
      "POST /api/dbupdate HTTP/1.1\r\nHost: {}\r\nCookie: {}\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\n\r\n",
      s_.Host(), admin_, (1u << 20) + 1);
  const test::RawAnswer a = test::ParseAnswer(test::RawExchange(s_.App().Port(), head));
  EXPECT_EQ(a.status, 413);
  EXPECT_EQ(a.Header("Content-Type"), "application/json; charset=UTF-8");
  json j = json::parse(a.body, nullptr, false);
  ASSERT_TRUE(j.is_object()) << a.body;
  EXPECT_EQ(j.value("code", ""), "toolarge");
  EXPECT_EQ(j.value("error", ""), test::Texts().Text("etoolarge"));
  EXPECT_EQ(s_.Scalar(0, "SELECT name FROM models WHERE id=1"), "ГАЗель");
}

// The page of a workspace that is not there says so, where it used to show the sign-in.
TEST(ErrorsService, PageOfAnUnknownWorkspaceIsNotFound) {
  test::ServiceServer s;
  s.SignUp("owner", "secret1");  // workspace 1
  const struct {
    uint32_t ws;
    int status;
    const char* code;
  } cases[] = {{1, 200, ""}, {99, 404, "notfound"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ws);
    auto r = s.Get("/ws" + sys::WorkspaceCode(c.ws), "");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->get_header_value(http::kCodeHeader), c.code);
  }
}

}  // namespace
}  // namespace avto
