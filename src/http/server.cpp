#include "http/server.h"

#include <execinfo.h>
#include <httplib.h>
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

#include "api/states.h"
#include "http/api.h"
#include "http/auth.h"
#include "http/tmpl.h"
#include "http/webtree.h"
#include "pool/pool.h"
#include "shell/lang.h"
#include "shell/log.h"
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

constexpr const char* kCsp =
    "default-src 'self' 'unsafe-inline' fonts.googleapis.com fonts.gstatic.com data:";

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string StatusText(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request-URI Too Long";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    default:
      return "Internal Server Error";
  }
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
      {"Title", lang::Text("apptitle")},
      {"Mode", ctx.RunMode()},
      {"Path", ctx.RunMode() == 1 ? ctx.config->hostPath : std::string()},
      {"Install", ctx.firstStart ? ctx.firstStart->load() : false},
      {"Ws", ws},
      {"Module", Lower(module)},
      {"Domain", ctx.build->siteAddress},
      {"App", ctx.build->appName},
      {"Version", ctx.build->VersionDigits()},
      {"Font", font},
  };
  return ctx.templates->Execute(page + ".html", data);
}

// ---- Router ----

Router::Router(httplib::Server& server, Context& ctx, std::string prefix)
    : server_(server), ctx_(ctx), prefix_(std::move(prefix)) {}

void Router::Get(const std::string& pattern, Handler handler) {
  routes_.push_back({"GET", std::regex(pattern)});
  server_.Get(prefix_ + pattern, std::move(handler));
}

void Router::Post(const std::string& pattern, Handler handler) {
  routes_.push_back({"POST", std::regex(pattern)});
  server_.Post(prefix_ + pattern, std::move(handler));
}

bool Router::OtherMethodMatches(const std::string& method, const std::string& path) const {
  if (path.rfind(prefix_, 0) != 0) return false;
  std::string rest = path.substr(prefix_.size());
  bool same = false, other = false;
  for (const auto& r : routes_) {
    if (!std::regex_match(rest, r.re)) continue;
    (r.method == method || (method == "HEAD" && r.method == "GET") ? same : other) = true;
  }
  return other && !same;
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
  // Answers go out at once: with Nagle's algorithm a keep-alive client's delayed
  // acknowledgement held every answer back by about 40 ms.
  svr_->set_tcp_nodelay(true);
  // A body without a length (chunked) is cut at the larger limit; the pre-routing check
  // refuses declared lengths before any of the body is read.
  const uint64_t maxBody = static_cast<uint64_t>(ctx_.config->maxBodyMiB) << 20;
  const uint64_t maxUpload = static_cast<uint64_t>(ctx_.config->maxUploadMiB) << 20;
  svr_->set_payload_max_length(std::max(maxBody, maxUpload));

  svr_->set_pre_routing_handler(
      [this, maxBody, maxUpload](const httplib::Request& req, httplib::Response& res) {
        if (router_->OtherMethodMatches(req.method, req.path)) {
          res.status = 405;
          res.set_header(kErrorHeader, "Method Not Allowed");
          return httplib::Server::HandlerResponse::Handled;
        }
        if (req.has_header("Content-Length")) {
          const bool multipart =
              req.get_header_value("Content-Type").find("multipart/form-data") != std::string::npos;
          const std::string text = req.get_header_value("Content-Length");
          uint64_t length = 0;
          auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
          if (ec == std::errc::result_out_of_range ||
              (ec == std::errc() && length > (multipart ? maxUpload : maxBody))) {
            res.status = 413;
            res.set_header(kErrorHeader, "Payload Too Large");
            return httplib::Server::HandlerResponse::Handled;
          }
        }
        return httplib::Server::HandlerResponse::Unhandled;
      });

  svr_->set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "unknown failure";
        try {
          if (ep) std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        std::string stack = StackTrace();
        if (stack.size() > 4096) stack.resize(4096);
        log::PrintLine(fmt::format("[PANIC RECOVER] {} {}\n", what, stack));
        res.status = 500;
        res.body.clear();
        res.set_header(kPlainHeader, what);
      });

  svr_->set_error_handler(httplib::Server::HandlerWithResponse(
      [this](const httplib::Request& req, httplib::Response& res) {
        bool http = res.has_header(kErrorHeader);
        bool plain = res.has_header(kPlainHeader);
        // Answers that a handler wrote itself (JSON errors, files) pass unchanged.
        if (!http && !plain && !res.body.empty())
          return httplib::Server::HandlerResponse::Unhandled;
        std::string msg =
            http ? res.get_header_value(kErrorHeader) : res.get_header_value(kPlainHeader);
        res.headers.erase(kErrorHeader);
        res.headers.erase(kPlainHeader);
        int status = res.status;
        if (!http && !plain) {
          http = true;
          msg = StatusText(status);
        }
        if (status != 429) log::Error(LogInfo(req), "", "", status, msg);
        if (status == 404) {
          auto page = RenderPage(ctx_, "404", 0, nullptr, "");
          if (page) {
            res.set_content(*page, "text/html; charset=utf-8");
            return httplib::Server::HandlerResponse::Handled;
          }
        }
        std::string body = http ? fmt::format("code={}, message={}", status, msg) : msg;
        res.set_content(body, "text/html; charset=utf-8");
        return httplib::Server::HandlerResponse::Handled;
      }));
}

void Server::RegisterPages(Router& r) {
  auto render = [this](const httplib::Request& req, httplib::Response& res, const std::string& page,
                       uint64_t ws, const pool::User* user) {
    auto html = RenderPage(ctx_, page, ws, user, req.get_param_value("module"));
    if (!html) {
      JsonError(res, html.error().Text());
      return;
    }
    log::Access(LogInfo(req), "", "", 0, "");
    res.set_header("Cache-Control", "no-store, no-cache, must-revalidate, max-age=0");
    res.set_header("Content-Security-Policy", kCsp);
    res.status = 200;
    res.set_content(*html, "text/html; charset=utf-8");
  };

  // Workspace page (modes 0 and 1).
  auto workspacePage = [this, render](const httplib::Request& req, httplib::Response& res) {
    auto user = WorkspaceAuth(ctx_, req, res);
    std::shared_ptr<pool::User> u = user ? *user : nullptr;
    uint64_t ws = 0;
    if (ctx_.RunMode() == 0) {
      std::string code = req.path.size() >= 3 ? req.path.substr(3) : std::string();
      ws = sys::DecodeWorkspace(code);
    }
    bool mine = u && u->db && static_cast<uint64_t>(u->db->WS()) == ws;
    render(req, res, mine ? "index" : "login", ws, u.get());
  };

  switch (ctx_.RunMode()) {
    case 0:
      r.Get("/", [this, render](const httplib::Request& req, httplib::Response& res) {
        if (Status st = Access(ctx_, req); !st) return SendHttpError(res, st.error());
        auto user = AuthVerify(ctx_, req);
        if (user && *user) {
          std::string code = Lower(sys::WorkspaceCode((*user)->db->WS()));
          res.set_redirect("/ws" + code, 307);
          return;
        }
        render(req, res, "login", 0, nullptr);
      });
      r.Get("/ws.*", workspacePage);
      break;
    case 1:
      r.Get("/", workspacePage);
      break;
    default:
      r.Get("/", [this, render](const httplib::Request& req, httplib::Response& res) {
        if (ctx_.firstStart && ctx_.firstStart->load()) {
          if (Status st = SameOrigin(req); !st) return SendHttpError(res, st.error());
          if (Status st = Access(ctx_, req); !st) return SendHttpError(res, st.error());
          if (Status st = ctx_.pool->Create(0, "admin", ""); !st) {
            return JsonError(res, st.error().Text());
          }
          ctx_.firstStart->store(false);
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
  r.Get("/assets/(.+)", [serve](const httplib::Request& req, httplib::Response& res) {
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
    r.Get("/" + pattern,
          [serve, name](const httplib::Request&, httplib::Response& res) { serve(name, res); });
  }
}

Status Server::Start() {
  svr_ = std::make_unique<httplib::Server>();
  router_ = std::make_unique<Router>(*svr_, ctx_, ctx_.Prefix());
  log::Print("Start server");
  InstallHandlers();
  RegisterPages(*router_);
  if (hooks_.registerApi) hooks_.registerApi(*router_);
  if (hooks_.initModules) AVTO_TRY(hooks_.initModules(*router_));
  RegisterStatic(*router_);

  // The HTTP library listens with a backlog of 5, fixed when it was built: dozens of clients
  // connecting at once overflow it and see their requests fail. The listening socket is
  // noted while it is made, and listening on it once more only raises the backlog.
  auto listenFd = std::make_shared<int>(-1);
  svr_->set_socket_options([listenFd](int sock) {
    httplib::default_socket_options(sock);
    *listenFd = sock;
  });
  if (ctx_.config->port == 0) {
    port_ = svr_->bind_to_any_port("0.0.0.0");
    if (port_ <= 0) return Error("listen tcp :0: cannot bind");
  } else {
    if (!svr_->bind_to_port("0.0.0.0", ctx_.config->port)) {
      return Error(fmt::format("listen tcp :{}: bind: address already in use", ctx_.config->port));
    }
    port_ = ctx_.config->port;
  }
  if (*listenFd >= 0 && ::listen(*listenFd, kListenBacklog) != 0) {
    log::Print("listen backlog:", std::strerror(errno));
  }
  std::promise<void> done;
  listenDone_ = done.get_future();
  listener_ = std::thread([this, done = std::move(done)]() mutable {
    bool ok = svr_->listen_after_bind();
    if (!ok && !shuttingDown_) log::Fatal("listen failed");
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
  log::Print("Shutdown server");
}

}  // namespace avto::http
