#include "http/api.h"

#include <httplib.h>

#include <iterator>

#include "base/lang.h"

namespace avto::http {

ojson Resp(std::string_view error, std::string_view message) {
  ojson j = ojson::object();
  // An ordered object is a vector of pairs with constant keys, which it copies (values and
  // all) whenever it grows: room for the usual members keeps a large list added early from
  // being copied by the members added after it.
  j.get_ref<ojson::object_t&>().reserve(kRespMembers);
  if (!error.empty()) j["error"] = std::string(error);
  if (!message.empty()) j["message"] = std::string(message);
  return j;
}

namespace {

std::string Dump(const ojson& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Whether `s` can be written between quotes as it is: valid UTF-8 (no overlong form, no
// surrogate, nothing above U+10FFFF) without a quote, backslash or control character.
bool PlainJsonString(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      if (c < 0x20 || c == '"' || c == '\\') return false;
      ++p;
      continue;
    }
    auto cont = [&](ptrdiff_t i) { return p + i < end && (p[i] & 0xC0) == 0x80; };
    if (c >= 0xC2 && c <= 0xDF) {
      if (!cont(1)) return false;
      p += 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      if (!cont(1) || !cont(2)) return false;
      if (c == 0xE0 && p[1] < 0xA0) return false;  // overlong
      if (c == 0xED && p[1] > 0x9F) return false;  // surrogate
      p += 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      if (!cont(1) || !cont(2) || !cont(3)) return false;
      if (c == 0xF0 && p[1] < 0x90) return false;  // overlong
      if (c == 0xF4 && p[1] > 0x8F) return false;  // above U+10FFFF
      p += 4;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

void SendJson(httplib::Response& res, const ojson& body, int status) {
  SendJsonText(res, Dump(body), status);
}

void SendJsonText(httplib::Response& res, std::string text, int status) {
  res.status = status;
  // The text becomes the body as it is (the library's set_content would copy it).
  res.body = std::move(text);
  res.headers.erase("Content-Type");
  res.headers.emplace("Content-Type", "application/json; charset=UTF-8");
}

void AppendJsonString(std::string& out, std::string_view s) {
  if (PlainJsonString(s)) {
    out += '"';
    out += s;
    out += '"';
    return;
  }
  // Escapes and replacements are rare: the JSON library writes those strings.
  out += Dump(ojson(s));
}

void AppendJson(std::string& out, const ojson& j) {
  out += Dump(j);
}

std::string Worded(const Context& ctx, const Error& err) {
  return ctx.texts ? ctx.texts->Render(err) : err.Text();
}

namespace {

// In the order of ErrorCode: name, envelope status, page status, catalogue text.
constexpr CodeAnswer kAnswers[] = {
    {"failed", 200, 500, "efailed"},            // kFailed
    {"binding", 200, 400, "ebadrequest"},       // kBinding
    {"request", 200, 400, "ebadrequest"},       // kRequest
    {"session", 200, 401, "eauth"},             // kSession
    {"access", 200, 403, "eaccess"},            // kAccess
    {"refused", 403, 403, "eaccess"},           // kRefused
    {"notfound", 200, 404, "notfound"},         // kNotFound
    {"blocked", 200, 503, "blocked"},           // kBlocked
    {"conflict", 200, 409, "econflict"},        // kConflict
    {"limit", 200, 400, "elimit"},              // kLimit
    {"toolarge", 413, 413, "etoolarge"},        // kTooLarge
    {"malformed", 400, 400, "emalformed"},      // kMalformed
    {"method", 405, 405, "emethod"},            // kMethod
    {"unavailable", 200, 503, "eunavailable"},  // kUnavailable
    {"internal", 500, 500, "einternal"},        // kInternal
};
static_assert(std::size(kAnswers) == static_cast<size_t>(ErrorCode::kInternal) + 1,
              "every code has its answer");

}  // namespace

const CodeAnswer& AnswerOf(ErrorCode code) {
  const auto i = static_cast<size_t>(code);
  return i < std::size(kAnswers) ? kAnswers[i]
                                 : kAnswers[static_cast<size_t>(ErrorCode::kInternal)];
}

std::optional<ErrorCode> CodeNamed(std::string_view name) {
  for (size_t i = 0; i < std::size(kAnswers); ++i) {
    if (kAnswers[i].name == name) return static_cast<ErrorCode>(i);
  }
  return std::nullopt;
}

ErrorCode CodeOfStatus(int status) {
  switch (status) {
    case 400:
      return ErrorCode::kMalformed;
    case 401:
      return ErrorCode::kSession;
    case 403:
      return ErrorCode::kRefused;
    case 404:
      return ErrorCode::kNotFound;
    case 405:
    case 501:
      return ErrorCode::kMethod;
    case 409:
      return ErrorCode::kConflict;
    case 413:
    case 414:
    case 431:
      return ErrorCode::kTooLarge;
    case 429:
    case 503:
      return ErrorCode::kUnavailable;
    default:
      return ErrorCode::kInternal;
  }
}

Error CodeError(ErrorCode code) {
  return Error::Keyed(std::string(AnswerOf(code).key), {}, code);
}

ojson ErrorResp(std::string_view text, ErrorCode code) {
  ojson j = Resp();
  j["error"] = std::string(text);
  j["code"] = std::string(AnswerOf(code).name);
  return j;
}

void RespError(const Context& ctx, httplib::Response& res, const Error& err) {
  SendJson(res, ErrorResp(Worded(ctx, err), err.Code()), AnswerOf(err.Code()).apiStatus);
}

Error Internal(std::string_view text) {
  return Error(std::string(text), ErrorCode::kInternal);
}

Error Internal(const Error& err) {
  return err.WithCode(ErrorCode::kInternal);
}

Error HttpError(int status, std::string_view text) {
  const char* key = status == 401 ? "unauth" : status == 403 ? "accessdenied" : "error";
  return base::lang::Err(key, text).WithCode(CodeOfStatus(status));
}

void SendHttpError(const Context& ctx, httplib::Response& res, const Error& err) {
  const CodeAnswer& answer = AnswerOf(err.Code());
  res.status = answer.pageStatus;
  res.body.clear();
  res.set_header(kErrorHeader, Worded(ctx, err));
  res.set_header(kCodeHeader, std::string(answer.name));
}

void SendErrorFile(const Context& ctx, httplib::Response& res, const Error& err) {
  res.status = 200;
  res.set_header("Content-Disposition", "attachment; filename=error.txt");
  res.set_header(kCodeHeader, std::string(AnswerOf(err.Code()).name));
  res.set_content(Worded(ctx, err), "text/plain");
}

std::string ClientAddr(const httplib::Request& req) {
  return req.remote_addr;
}

base::log::RequestInfo LogInfo(const httplib::Request& req) {
  base::log::RequestInfo info;
  info.remoteAddr = req.remote_addr;
  info.method = req.method;
  info.url = req.target.empty() ? req.path : req.target;
  info.referer = req.get_header_value("Referer");
  info.userAgent = req.get_header_value("User-Agent");
  info.host = req.get_header_value("Host");
  return info;
}

}  // namespace avto::http
