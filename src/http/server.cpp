#include "http/server.h"

#include <execinfo.h>
#include <httplib.h>
#include <malloc.h>
#include <sys/socket.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "base/lang.h"
#include "base/log.h"
#include "core/text.h"
#include "http/api.h"
#include "http/auth.h"
#include "http/listener.h"
#include "http/tmpl.h"
#include "http/webtree.h"
#include "pool/pool.h"
#include "services/states.h"
#include "sys/sys.h"

namespace avto::http {
namespace {

// A server left to requests that are still running is given up on purpose: the process is
// about to end. The leak checker is told so.
void Abandon(std::unique_ptr<httplib::Server>& svr) {
#if defined(__SANITIZE_ADDRESS__)
  __lsan_ignore_object(svr.get());
#endif
  (void)svr.release();
}

}  // namespace

namespace {

// Connections the kernel keeps waiting for the server to accept them.
constexpr int kListenBacklog = 128;

// A plain (non-HTTP) error text carried from a handler to the error handler.
constexpr const char* kPlainHeader = "X-Avto-Plain";

// Fonts are built in, so pages load nothing from other hosts.
constexpr const char* kCsp = "default-src 'self' 'unsafe-inline' data:";

// Whether the request's Content-Length headers agree: every value (a header may hold a
// comma-separated list) is the same decimal number. Differing lengths leave the end of the body
// open to interpretation, which lets a request hide inside another one behind a proxy.
bool LengthsAgree(const httplib::Request& req) {
  std::string first;
  const size_t n = req.get_header_value_count("Content-Length");
  for (size_t i = 0; i < n; ++i) {
    const std::string all = req.get_header_value("Content-Length", i);
    size_t pos = 0;
    for (;;) {
      size_t comma = all.find(',', pos);
      std::string v = all.substr(pos, comma == std::string::npos ? comma : comma - pos);
      v.erase(0, v.find_first_not_of(" \t"));
      v.erase(v.find_last_not_of(" \t") + 1);
      if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos) return false;
      v.erase(0, std::min(v.find_first_not_of('0'), v.size() - 1));
      if (first.empty()) first = v;
      if (v != first) return false;
      if (comma == std::string::npos) break;
      pos = comma + 1;
    }
  }
  return true;
}

// The first value of a query parameter, whole ("a=b" for "?module=a=b"; the library's
// parameter map keeps only the text after the last "="), decoded as the library decodes
// parameters. Empty when the parameter is absent.
std::string QueryValue(const httplib::Request& req, std::string_view name) {
  size_t q = req.target.find('?');
  if (q == std::string::npos) return "";
  std::string_view query(req.target);
  query.remove_prefix(q + 1);
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
    size_t eq = part.find('=');
    std::string key(part.substr(0, eq));
    if (key.empty() || httplib::detail::decode_url(key, true) != name) continue;
    if (eq == std::string_view::npos) return "";
    return httplib::detail::decode_url(std::string(part.substr(eq + 1)), true);
  }
  return "";
}

std::string StackTrace() {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** names = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n && names; ++i) {
    out += names[i];
    out += '\n';
  }
  free(names);
  return out;
}

}  // namespace

Result<std::string> RenderPage(Context& ctx, const std::string& page, uint64_t ws,
                               const pool::User* user, const std::string& module) {
  std::string font = "Open Sans";
  if (user && user->states) font = user->states->GetStr("font", "Open Sans");
  nlohmann::json data = {
      {"Title", ctx.texts->Text("apptitle")},
      {"Mode", ctx.RunMode()},
      {"Path", ctx.RunMode() == 1 ? ctx.config->hostPath : std::string()},
      {"Install", ctx.firstStart ? ctx.firstStart->load() : false},
      {"Ws", ws},
      {"Module", text::Lower(module)},
      {"Domain", ctx.build->siteAddress},
      {"App", ctx.build->appName},
      {"Version", ctx.build->VersionDigits()},
      {"Font", font},
  };
  return ctx.templates->Execute(page + ".html", data);
}

// ---- Server ----

Server::Server(Context& ctx, Hooks hooks) : ctx_(ctx), hooks_(std::move(hooks)) {}

Server::~Server() {
  if (listener_.joinable()) {
    if (svr_) svr_->stop();
    if (listenDone_.valid() &&
        listenDone_.wait_for(std::chrono::seconds(5)) == std::future_status::ready) {
      listener_.join();
    } else {
      // A handler is still running: leave the server to it rather than destroy it under it.
      listener_.detach();
      Abandon(svr_);
    }
  }
}

void Server::InstallHandlers() {
  // Requests run on a pool of their own threads; keep-alive connections each hold one.
  svr_->new_task_queue = [] { return new httplib::ThreadPool(32); };
  // Every thread allocates from an arena of its own, which keeps freed memory for the thread's
  // later use. By the allocator's own rule buffers of up to 32 MiB come from the arenas once a
  // large buffer was freed, and an upload's memory share then stayed with every thread that
  // had read one (some 50 MiB each). Buffers from 4 MiB on are mapped instead, and go back to
  // the system when freed.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  // Answers go out at once: with Nagle's algorithm a keep-alive client's delayed
  // acknowledgement held every answer back by about 40 ms.
  svr_->set_tcp_nodelay(true);
  // The pre-routing check refuses declared lengths before any of the body is read; a body
  // without a length (chunked) is cut at its limit as it is read (see Intake).
  const uint64_t maxBody = static_cast<uint64_t>(ctx_.config->maxBodyMiB) << 20;
  const uint64_t maxUpload = static_cast<uint64_t>(ctx_.config->maxUploadMiB) << 20;
  svr_->set_payload_max_length(std::max(maxBody, maxUpload));

  svr_->set_pre_routing_handler([this, maxBody, maxUpload](const httplib::Request& req,
                                                           httplib::Response& res) {
    // Every answer given here leaves the request body unread: the connection ends after
    // it, so that those bytes are never read as a request of their own.
    auto refuse = [&res](int status, const char* text) {
      res.status = status;
      res.set_header(kErrorHeader, text);
      CloseAfterAnswer(res);
      return httplib::Server::HandlerResponse::Handled;
    };
    // The host and client check comes first, whatever the route: a refused request gets no
    // further than this.
    if (!router_->Admit(req, res)) return httplib::Server::HandlerResponse::Handled;
    if (!LengthsAgree(req)) return refuse(400, "Bad Request");
    // A length beside chunked framing is the same ambiguity.
    if (req.has_header("Transfer-Encoding") && req.has_header("Content-Length")) {
      return refuse(400, "Bad Request");
    }
    // The library reads no body for these methods; bytes sent after the head would be
    // read as the next request.
    if ((req.method == "GET" || req.method == "HEAD") &&
        (req.get_header_value("Content-Length", 0).find_first_not_of("0") != std::string::npos ||
         req.has_header("Transfer-Encoding"))) {
      CloseAfterAnswer(res);
    }
    // A known path asked with a method that has no routes; GET, HEAD and POST are told so by
    // the route table's own dispatch, which looks the path up once for both.
    if (req.method != "GET" && req.method != "HEAD" && req.method != "POST" &&
        router_->OtherMethodMatches(req.method, req.path)) {
      return refuse(405, "Method Not Allowed");
    }
    if (req.has_header("Content-Length")) {
      const bool multipart =
          req.get_header_value("Content-Type").find("multipart/form-data") != std::string::npos;
      const std::string text = req.get_header_value("Content-Length");
      uint64_t length = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
      if (ec == std::errc::result_out_of_range ||
          (ec == std::errc() && length > (multipart ? maxUpload : maxBody))) {
        return refuse(413, "Payload Too Large");
      }
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  // The last look at every answer before it is written.
  svr_->set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
    // Byte ranges are not served (the connections drop the Range header): say so.
    res.headers.erase("Accept-Ranges");
    res.set_header("Accept-Ranges", "none");
    if (ClosingAfterAnswer(res)) {
      res.headers.erase("Keep-Alive");
      res.headers.erase("Connection");
      res.set_header("Connection", "close");
    }
  });

  svr_->set_exception_handler(
      [this](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "unknown failure";
        try {
          if (ep) std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        std::string stack = StackTrace();
        if (stack.size() > 4096) stack.resize(4096);
        ctx_.logs->PrintLine(fmt::format("[PANIC RECOVER] {} {}\n", what, stack));
        res.status = 500;
        res.body.clear();
        res.set_header(kPlainHeader, what);
      });

  svr_->set_error_handler(httplib::Server::HandlerWithResponse(
      [this](const httplib::Request& req, httplib::Response& res) {
        const bool http = res.has_header(kErrorHeader);
        const bool plain = res.has_header(kPlainHeader);
        // Answers that a handler wrote itself (JSON errors, files) pass unchanged.
        if (!http && !plain && !res.body.empty())
          return httplib::Server::HandlerResponse::Unhandled;
        // A failure answered by SendHttpError names its code and brings its words; an
        // exception brings its text. A refusal that set a status alone (the route table's 404
        // and 405, the body limits, the framing checks; their header text is the status's
        // English name) is worded by the code of its status.
        const int status = res.status;
        ErrorCode code = CodeOfStatus(status);
        std::string msg;
        if (auto named = CodeNamed(res.get_header_value(kCodeHeader)); http && named) {
          code = *named;
          msg = res.get_header_value(kErrorHeader);
        } else if (plain) {
          code = ErrorCode::kInternal;
          msg = res.get_header_value(kPlainHeader);
        } else {
          msg = Worded(ctx_, CodeError(code));
        }
        res.headers.erase(kErrorHeader);
        res.headers.erase(kPlainHeader);
        res.headers.erase(kCodeHeader);
        if (status != 429) ctx_.logs->Error(LogInfo(req), "", "", status, msg);
        // Every POST route is an API call: its failures are the envelope, whoever answered.
        if (req.method == "POST") {
          SendJson(res, ErrorResp(msg, code), status);
          return httplib::Server::HandlerResponse::Handled;
        }
        res.set_header(kCodeHeader, std::string(AnswerOf(code).name));
        if (status == 404) {
          auto page = RenderPage(ctx_, "404", 0, nullptr, "");
          if (page) {
            res.set_content(*page, "text/html; charset=utf-8");
            return httplib::Server::HandlerResponse::Handled;
          }
        }
        std::string body = plain ? msg : fmt::format("code={}, message={}", status, msg);
        res.set_content(body, "text/html; charset=utf-8");
        return httplib::Server::HandlerResponse::Handled;
      }));
}

void Server::RegisterPages(Router& r) {
  auto render = [this](const httplib::Request& req, httplib::Response& res, const std::string& page,
                       uint64_t ws, const pool::User* user) {
    auto html = RenderPage(ctx_, page, ws, user, QueryValue(req, "module"));
    if (!html) {
      RespError(ctx_, res, Internal(html.error()));
      return;
    }
    ctx_.logs->Access(LogInfo(req), "", "", 0, "");
    res.set_header("Cache-Control", "no-store, no-cache, must-revalidate, max-age=0");
    res.set_header("Content-Security-Policy", kCsp);
    res.status = 200;
    res.set_content(*html, "text/html; charset=utf-8");
  };

  // Workspace page (modes 0 and 1).
  auto workspacePage = [this, render](const httplib::Request& req, httplib::Response& res) {
    auto user = WorkspaceAuth(ctx_, req, res);
    // Without a session the page is the sign-in; a workspace that is blocked or not there
    // is said so.
    if (!user && user.error().Code() != ErrorCode::kSession) {
      return SendHttpError(ctx_, res, user.error());
    }
    std::shared_ptr<pool::User> u = user ? *user : nullptr;
    uint64_t ws = 0;
    if (ctx_.RunMode() == 0) ws = PathWorkspace(req.path);
    bool mine = u && u->db && static_cast<uint64_t>(u->db->WS()) == ws;
    render(req, res, mine ? "index" : "login", ws, u.get());
  };

  switch (ctx_.RunMode()) {
    case 0:
      r.Get(Policy::kPage, "/",
            [this, render](const httplib::Request& req, httplib::Response& res) {
              auto user = AuthVerify(ctx_, req);
              if (user && *user) {
                std::string code = text::Lower(sys::WorkspaceCode((*user)->db->WS()));
                res.set_redirect("/ws" + code, 307);
                return;
              }
              render(req, res, "login", 0, nullptr);
            });
      r.Get(Policy::kPage, "/ws.*", workspacePage);
      break;
    case 1:
      r.Get(Policy::kPage, "/", workspacePage);
      break;
    default:
      r.Get(Policy::kPage, "/",
            [this, render](const httplib::Request& req, httplib::Response& res) {
              if (ctx_.firstStart && ctx_.firstStart->load()) {
                if (Status st = SameOrigin(req); !st) return SendHttpError(ctx_, res, st.error());
                Status st =
                    ctx_.CreateFirstAccount([this] { return ctx_.pool->Create(0, "admin", ""); });
                if (!st) return RespError(ctx_, res, Internal(st.error()));
              }
              auto user = ApiAuth(ctx_, req, nullptr);
              render(req, res, "index", 0, user ? user->get() : nullptr);
            });
      break;
  }
}

void Server::RegisterStatic(Router& r) {
  auto serve = [this](const std::string& path, httplib::Response& res) {
    auto data = ctx_.web->Get(path);
    if (!data) {
      res.status = 404;
      return;
    }
    res.status = 200;
    res.set_content(std::string(*data), ContentType(path));
  };
  r.Get(Policy::kPage, "/assets/(.+)",
        [serve](const httplib::Request& req, httplib::Response& res) {
          std::string rest = req.matches[1];
          if (rest.find("..") != std::string::npos) {
            res.status = 404;
            return;
          }
          serve("assets/" + rest, res);
        });
  for (const std::string& name : ctx_.web->RootFiles()) {
    std::string pattern;
    for (char c : name) {
      if (!std::isalnum(static_cast<unsigned char>(c))) pattern += '\\';
      pattern += c;
    }
    r.Get(Policy::kPage, "/" + pattern,
          [serve, name](const httplib::Request&, httplib::Response& res) { serve(name, res); });
  }
}

Status Server::Start() {
  svr_ = std::make_unique<Listener>();
  router_ = std::make_unique<Router>(*svr_, ctx_, ctx_.Prefix());
  ctx_.logs->Print("Start server");
  InstallHandlers();
  RegisterPages(*router_);
  if (hooks_.registerApi) hooks_.registerApi(*router_);
  if (hooks_.initModules) AVTO_TRY(hooks_.initModules(*router_));
  RegisterStatic(*router_);

  // The desktop mode has no sign-in: for the local host name it listens on the loopback
  // interface only, out of reach of the network.
  const std::string address =
      ctx_.RunMode() == 2 && ctx_.config->host == "localhost" ? "127.0.0.1" : "0.0.0.0";
  // The library's default also sets SO_REUSEPORT, with which a second copy of the program
  // binds the same port and the kernel shares the connections out between the two. The
  // library also listens with a backlog of 5, fixed when it was built: dozens of clients
  // connecting at once overflow it and see their requests fail. The listening socket is
  // noted while it is made, and listening on it once more only raises the backlog.
  auto listenFd = std::make_shared<int>(-1);
  svr_->set_socket_options([listenFd](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    *listenFd = sock;
  });
  if (ctx_.config->port == 0) {
    port_ = svr_->bind_to_any_port(address);
    if (port_ <= 0) return Error("listen tcp :0: cannot bind");
  } else {
    if (!svr_->bind_to_port(address, ctx_.config->port)) {
      return Error(fmt::format("listen tcp :{}: bind: address already in use", ctx_.config->port));
    }
    port_ = ctx_.config->port;
  }
  if (*listenFd >= 0 && ::listen(*listenFd, kListenBacklog) != 0) {
    ctx_.logs->Print("listen backlog:", std::strerror(errno));
  }
  std::promise<void> done;
  listenDone_ = done.get_future();
  listener_ = std::thread([this, done = std::move(done)]() mutable {
    bool ok = svr_->listen_after_bind();
    if (!ok && !shuttingDown_) ctx_.logs->Fatal("listen failed");
    done.set_value();
  });
  return Ok();
}

void Server::Stop() {
  std::lock_guard l(stopMu_);
  stopRequested_ = true;
  stopCv_.notify_all();
}

void Server::Wait() {
  {
    std::unique_lock l(stopMu_);
    stopCv_.wait(l, [this] { return stopRequested_; });
  }
  shuttingDown_ = true;
  if (svr_) svr_->stop();
  if (listener_.joinable()) {
    if (listenDone_.wait_for(std::chrono::milliseconds(500)) == std::future_status::ready) {
      listener_.join();
    } else {
      // Requests still running after the grace time are cut off: the process ends under them.
      listener_.detach();
      Abandon(svr_);
    }
  }
  if (hooks_.closeModules) hooks_.closeModules();
  ctx_.logs->Print("Shutdown server");
}

}  // namespace avto::http
