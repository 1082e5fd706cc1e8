// "/api/download/:id", "/api/openfile/:id" and "/api/preview/:id": the files attached to rows,
// handed out to whoever may read the table that owns them.
#include <httplib.h>

#include <string>

#include "api/handlers.h"
#include "engine/db.h"

namespace avto::api {
namespace {

enum class FileAs { Download, Open, Preview };

Result<ojson> SendStored(Call& call, FileAs as) {
  const std::string id =
      call.req.matches.size() > 1 ? std::string(call.req.matches[1]) : std::string();
  AVTO_ASSIGN_OR_RETURN(engine::DB::FileResult found, call.scope.File(id, as == FileAs::Preview));
  engine::FileUpload& file = found.file;
  SendFile(call.res, std::move(file.bytes), file.mime,
           as == FileAs::Download ? file.name : std::string());
  call.sent = true;
  return ojson();
}

}  // namespace

Result<ojson> DbDownloadApi(Call& call) {
  return SendStored(call, FileAs::Download);
}
Result<ojson> DbOpenFileApi(Call& call) {
  return SendStored(call, FileAs::Open);
}
Result<ojson> DbPreviewApi(Call& call) {
  return SendStored(call, FileAs::Preview);
}

}  // namespace avto::api
