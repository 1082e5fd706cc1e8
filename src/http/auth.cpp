#include "http/auth.h"

#include <httplib.h>

#include <fmt/format.h>

#include "base/lang.h"
#include "base/log.h"
#include "core/json_parse.h"
#include "core/text.h"
#include "http/api.h"
#include "http/context.h"
#include "http/token.h"
#include "pool/pool.h"
#include "sys/sys.h"

namespace avto::http {
namespace {

// The host part of a "host:port" text (the whole text when the last ':' is the first char).
std::string HostOnly(const std::string& hostHeader) {
  size_t colon = hostHeader.rfind(':');
  if (colon == std::string::npos || colon == 0) return hostHeader;
  // A bracketed IPv6 address without a port keeps its colons.
  if (hostHeader.front() == '[' && hostHeader.find(']', colon) == std::string::npos &&
      hostHeader.back() == ']') {
    return hostHeader;
  }
  return hostHeader.substr(0, colon);
}

// "scheme://host[:port]/..." -> "host[:port]"; empty when it is not such a URL.
std::string UrlHost(const std::string& url) {
  size_t scheme = url.find("://");
  if (scheme == std::string::npos) return "";
  size_t start = scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string host = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (size_t at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
  return host;
}

}  // namespace

std::string Cookie(const httplib::Request& req, const std::string& name) {
  size_t n = req.get_header_value_count("Cookie");
  for (size_t i = 0; i < n; ++i) {
    std::string all = req.get_header_value("Cookie", i);
    size_t pos = 0;
    while (pos < all.size()) {
      size_t end = all.find(';', pos);
      if (end == std::string::npos) end = all.size();
      std::string part = all.substr(pos, end - pos);
      size_t a = part.find_first_not_of(' ');
      if (a != std::string::npos) part = part.substr(a);
      size_t eq = part.find('=');
      if (eq != std::string::npos && part.substr(0, eq) == name) {
        std::string value = part.substr(eq + 1);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
          value = value.substr(1, value.size() - 2);
        }
        return value;
      }
      pos = end + 1;
    }
  }
  return "";
}

void SetCookie(httplib::Response& res, const std::string& name, const std::string& value,
               long long maxAgeSeconds, bool httpOnly) {
  std::string c = name + "=" + value + "; Path=/";
  if (maxAgeSeconds < 0) {
    c += "; Expires=Thu, 01 Jan 1970 00:00:00 GMT";
  } else {
    std::time_t t = std::time(nullptr) + maxAgeSeconds;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    c += fmt::format("; Expires={}; Max-Age={}", buf, maxAgeSeconds);
  }
  if (httpOnly) c += "; HttpOnly";
  c += "; SameSite=Lax";
  res.headers.emplace("Set-Cookie", c);
}

Status Access(Context& ctx, const httplib::Request& req) {
  std::string host = HostOnly(req.get_header_value("Host"));
  std::string addr = ClientAddr(req);
  auto refuse = [&] { return HttpError(403, host + " / " + addr); };
  if (host != ctx.config->host) return refuse();
  if (!ctx.config->whitelist.empty()) {
    bool ok = false;
    for (const auto& entry : ctx.config->whitelist) {
      if (sys::AddrMatches(addr, entry)) {
        ok = true;
        break;
      }
    }
    if (!ok) return refuse();
  }
  if (host == "localhost") {
    // The desktop mode has no sign-in: only programs on this machine may use it.
    bool ok = ctx.RunMode() == 2 ? sys::IsLoopback(addr) : sys::IsLocal(host, addr);
    if (!ok) return refuse();
  } else if (sys::IsPrivateHost(host)) {
    if (!sys::IsPrivate(host, addr)) return refuse();
  }
  return Ok();
}

Status SameOrigin(const httplib::Request& req) {
  std::string host = text::Lower(req.get_header_value("Host"));
  auto refuse = [&] { return HttpError(403, "cross-site request"); };
  std::string site = text::Lower(req.get_header_value("Sec-Fetch-Site"));
  if (!site.empty()) {
    if (site == "cross-site" || site == "same-site") return refuse();
    return Ok();
  }
  if (req.has_header("Origin")) {
    std::string origin = req.get_header_value("Origin");
    // "null" comes from sandboxed or opaque contexts: never our own page.
    if (text::Lower(UrlHost(origin)) != host) return refuse();
    return Ok();
  }
  if (req.has_header("Referer")) {
    std::string ref = UrlHost(req.get_header_value("Referer"));
    if (!ref.empty() && text::Lower(ref) != host) return refuse();
  }
  return Ok();
}

Result<std::shared_ptr<pool::User>> AuthVerifyToken(Context& ctx, const std::string& token) {
  // A token that does not verify (expired, forged, cut short) is no session, as is none.
  auto verified = ctx.tokens->Verify(token);
  if (!verified.ok()) return std::shared_ptr<pool::User>();
  const std::optional<Claims>& claims = *verified;
  if (!claims || claims->userId <= 0) return std::shared_ptr<pool::User>();
  // Mode 0 keeps only the workspaces of its register: a token for any other number (workspace
  // 0, or one that another node keeps, reached through a routing cookie that names this node)
  // is no session here, and no folder is opened for it.
  if (ctx.RunMode() == 0 && !ctx.pool->IsRegistered(claims->ws)) {
    return std::shared_ptr<pool::User>();
  }
  AVTO_ASSIGN_OR_RETURN(std::shared_ptr<pool::User> user,
                        ctx.pool->Get(claims->ws, claims->userId));
  if (Crc32(user->info.passhash) != claims->crcPass) return std::shared_ptr<pool::User>();
  return user;
}

Result<std::shared_ptr<pool::User>> AuthVerify(Context& ctx, const httplib::Request& req) {
  return AuthVerifyToken(ctx, Cookie(req, "jwt"));
}

uint32_t PathWorkspace(std::string_view path) {
  if (path.rfind("/ws", 0) == 0) path.remove_prefix(3);
  // "/ws2/" is the page of "/ws2", not of the workspace that "2/" would decode to.
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return sys::DecodeWorkspace(path);
}

Result<std::shared_ptr<pool::User>> WorkspaceAuth(Context& ctx, const httplib::Request& req,
                                                  httplib::Response& res) {
  AVTO_TRY(Access(ctx, req));
  std::string route;
  if (ctx.RunMode() == 0) {
    uint32_t ws = PathWorkspace(req.path);
    if (!ctx.pool->IsRegistered(static_cast<int32_t>(ws))) return base::lang::Err("notfound");
    route = text::Lower(sys::WorkspaceCode(ws));
  }
  // The hand-over of a fresh sign-in: the code in the "token" cookie becomes the "jwt" cookie.
  std::string token = Cookie(req, "jwt");
  std::string code = Cookie(req, "token");
  bool issued = false;
  if (!code.empty()) {
    if (auto fresh = ctx.tokens->TakeSession(code, ClientAddr(req))) {
      SetCookie(res, "jwt", *fresh, kSessionSeconds, true);
      token = *fresh;
      issued = true;
    }
    SetCookie(res, "token", "", -1, false);
  }
  // Every page of a workspace, signed in or not, names it in the routing cookie: the calls the
  // page makes next (its sign-in first) carry no workspace in their address.
  if (!route.empty() && (issued || Cookie(req, kRouteCookie) != route)) {
    SetCookie(res, kRouteCookie, route, kSessionSeconds, false);
  }
  return AuthVerifyToken(ctx, token);
}

Result<nlohmann::json> BindBody(const httplib::Request& req) {
  std::string ct = req.get_header_value("Content-Type");
  std::string text;
  if (ct.size() > 18 && ct.rfind("multipart/form-data", 0) == 0) {
    text = req.has_file("json") ? req.get_file_value("json").content : std::string();
  } else {
    text = req.body;
  }
  auto parsed = ParseJson(text);
  if (!parsed.ok()) return base::lang::NotJson(parsed.error());
  nlohmann::json body = std::move(*parsed);
  // "null" binds nothing, like an empty object.
  if (body.is_null()) body = nlohmann::json::object();
  if (!body.is_object()) return base::lang::NotObject();
  return body;
}

Result<std::shared_ptr<pool::User>> ApiAuth(Context& ctx, const httplib::Request& req,
                                            nlohmann::json* body) {
  AVTO_TRY(Access(ctx, req));
  AVTO_TRY(SameOrigin(req));
  std::shared_ptr<pool::User> user;
  if (ctx.RunMode() == 2) {
    AVTO_ASSIGN_OR_RETURN(user, ctx.pool->Get(0, 1));
  } else {
    AVTO_ASSIGN_OR_RETURN(user, AuthVerify(ctx, req));
    if (user && ctx.RunMode() == 0) {
      std::string ref = req.get_header_value("Referer");
      std::vector<std::string> parts;
      size_t pos = 0;
      while (true) {
        size_t slash = ref.find('/', pos);
        parts.push_back(
            ref.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos));
        if (slash == std::string::npos) break;
        pos = slash + 1;
      }
      if (parts.size() > 1 && parts.back().rfind("ws", 0) == 0) {
        uint32_t ws = sys::DecodeWorkspace(parts.back().substr(2));
        if (static_cast<int32_t>(ws) != user->db->WS()) return base::lang::Err("wrongpath");
      }
    }
  }
  if (!user) return base::lang::Err("eauth");
  if (ctx.RunMode() == 0 && req.path.find("state") == std::string::npos) {
    ctx.logs->Access(
        LogInfo(req), "", "", 0, "",
        {{"ws", std::to_string(user->db->WS())}, {"id", std::to_string(user->info.id)}});
  }
  if (body) {
    AVTO_ASSIGN_OR_RETURN(*body, BindBody(req));
  }
  return user;
}

}  // namespace avto::http
