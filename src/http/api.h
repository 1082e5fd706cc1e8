// The JSON envelope of every API answer and the helpers that turn failures into answers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "core/result.h"
#include "http/context.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace avto::http {

using ojson = nlohmann::ordered_json;

// Members an answer object has room for before it grows.
inline constexpr size_t kRespMembers = 16;

// An answer object starting with the envelope members error and message (left out when empty).
ojson Resp(std::string_view error = {}, std::string_view message = {});

// A failure in the words of the context's catalogue.
std::string Worded(const Context& ctx, const Error& err);

// Writes a JSON answer (status 200 unless given).
void SendJson(httplib::Response& res, const ojson& body, int status = 200);
// Writes an answer already in JSON text, as SendJson would have written it.
void SendJsonText(httplib::Response& res, std::string text, int status = 200);
// Appends `s` as a JSON string literal exactly as SendJson writes a string: UTF-8 as it is,
// quotes, backslashes and control characters escaped, an invalid byte sequence replaced by
// U+FFFD.
void AppendJsonString(std::string& out, std::string_view s);
// Appends `j` as SendJson writes it.
void AppendJson(std::string& out, const ojson& j);
// How a failure of a code is answered: the one table of them (AnswerOf). An API call's
// envelope answers with status 200 whatever the application refused: only a refused host or
// site (403), a request the server cannot take as a message (400, 405, 413) and a fault of the
// server (500) keep an HTTP status of their own there. A page, answered by the error handler,
// has the code's own HTTP status. A download is answered 200 with an "error.txt" file (a
// browser saves no file of an answer that failed).
struct CodeAnswer {
  std::string_view name;  // the member "code" of the envelope, the header kCodeHeader
  int apiStatus;          // of the envelope
  int pageStatus;         // of a page (the error handler)
  std::string_view key;   // the catalogue text of a failure known only by its code
};
const CodeAnswer& AnswerOf(ErrorCode code);
// The code of a name of AnswerOf; nullopt for an unknown name.
std::optional<ErrorCode> CodeNamed(std::string_view name);
// The code of an answer that got a status and nothing more (the route table's 404 and 405,
// the body limits' 413, the framing checks' 400).
ErrorCode CodeOfStatus(int status);
// The failure known only by its code, worded by the code's catalogue text.
Error CodeError(ErrorCode code);

// The envelope of a failure: `Resp` with `error` = text and `code` = the code's name.
ojson ErrorResp(std::string_view text, ErrorCode code);
// The one answer of a failed API call: ErrorResp of the error worded by the context's
// catalogue, with the code's status for the envelope (AnswerOf). Catalogue errors come from
// base::lang::Err.
void RespError(const Context& ctx, httplib::Response& res, const Error& err);
// An internal failure (answered with status 500), with its text or the failure it wraps.
Error Internal(std::string_view text);
Error Internal(const Error& err);

// An HTTP error for the error handler: the catalogue text of `unauth` (401), `accessdenied`
// (403) or `error` (others) with `text` in place of %s, with the code of that status.
Error HttpError(int status, std::string_view text);
// Answers a failure through the error handler: the code's page status, the worded message
// and the code's name kept on the response for the handler.
void SendHttpError(const Context& ctx, httplib::Response& res, const Error& err);
// Answers a failure of a download: status 200 and an "error.txt" attachment holding the
// worded failure, the code's name in kCodeHeader.
void SendErrorFile(const Context& ctx, httplib::Response& res, const Error& err);

// The client address (peer address without port).
std::string ClientAddr(const httplib::Request& req);
// The request facts the logs need.
base::log::RequestInfo LogInfo(const httplib::Request& req);

// Header that carries an HTTP error's message from a handler to the error handler.
inline constexpr const char* kErrorHeader = "X-Avto-Error";
// Header that names the code of a failure (AnswerOf's name) on the answers that are no
// envelope: those of the error handler and the "error.txt" downloads.
inline constexpr const char* kCodeHeader = "X-Avto-Code";

}  // namespace avto::http
