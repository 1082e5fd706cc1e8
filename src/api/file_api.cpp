// "/api/download/:id", "/api/openfile/:id" and "/api/preview/:id": the files attached to rows,
// handed out to whoever may read the table that owns them.
#include <httplib.h>

#include <string>

#include "api/handlers.h"
#include "engine/db.h"
#include "http/api.h"
#include "http/auth.h"
#include "pool/pool.h"
#include "pool/user.h"

namespace avto::api {
namespace {

enum class FileAs { Download, Open, Preview };

// A stored name as a header value: control characters (a line break would end the header)
// become "_".
std::string HeaderSafe(std::string name) {
  for (char& c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '_';
  }
  return name;
}

void SendFile(http::Context& ctx, const httplib::Request& req, httplib::Response& res, FileAs as) {
  auto user = http::ApiAuth(ctx, req, nullptr);
  if (!user.ok()) return http::RespError(res, user.error());
  const std::string id = req.matches.size() > 1 ? std::string(req.matches[1]) : std::string();
  auto found = (*user)->db->Db().GetFile(id, as == FileAs::Preview);
  if (!found.ok()) return http::RespError(res, found.error());
  if (Status st = (*user)->Access(found->table, pool::kRead); !st.ok())
    return http::RespError(res, st.error());
  ddb::FileUpload& file = found->file;
  if (as == FileAs::Download) {
    res.set_header("Content-Disposition", "attachment; filename=" + HeaderSafe(file.name));
  }
  res.status = 200;
  // The library sets Content-Length from the body.
  res.set_content(std::move(file.bytes),
                  file.mime.empty() ? "application/octet-stream" : file.mime);
}

}  // namespace

void DbDownloadApi(http::Context& ctx, const httplib::Request& req, httplib::Response& res) {
  SendFile(ctx, req, res, FileAs::Download);
}

void DbOpenFileApi(http::Context& ctx, const httplib::Request& req, httplib::Response& res) {
  SendFile(ctx, req, res, FileAs::Open);
}

void DbPreviewApi(http::Context& ctx, const httplib::Request& req, httplib::Response& res) {
  SendFile(ctx, req, res, FileAs::Preview);
}

}  // namespace avto::api
