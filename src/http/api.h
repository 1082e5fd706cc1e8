// The JSON envelope of every API answer and the helpers that turn failures into answers.
#pragma once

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
// The one answer of a failed API call: `Resp` with `error` = the error worded by the
// context's catalogue, with the error's own HTTP status when it has one (403 for a refused
// client, 500 for an internal failure), else 200. Catalogue errors come from base::lang::Err.
void RespError(const Context& ctx, httplib::Response& res, const Error& err);
// An internal failure (answered with status 500), with its text or the failure it wraps.
Error Internal(std::string_view text);
Error Internal(const Error& err);

// An HTTP error for the error handler: the message is the catalogue text of `unauth` (401),
// `accessdenied` (403) or `error` (others) with `text` in place of %s.
Error HttpError(int status, std::string_view text);
// Answers an HTTP error through the error handler (status and worded message kept on the
// response).
void SendHttpError(const Context& ctx, httplib::Response& res, const Error& err);

// The client address (peer address without port).
std::string ClientAddr(const httplib::Request& req);
// The request facts the logs need.
base::log::RequestInfo LogInfo(const httplib::Request& req);

// Header that carries an HTTP error's message from a handler to the error handler.
inline constexpr const char* kErrorHeader = "X-Avto-Error";

}  // namespace avto::http
