// The attached files of rows: listing, reading and deleting them, and the file steps of a
// row save. The bytes live in the workspace's Storage; their descriptions in the table
// `storage`. Every change of both runs under the store's write lock.
#include <algorithm>
#include <charconv>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "core/clock.h"
#include "engine/db.h"
#include "engine/image.h"
#include "engine/storage.h"

namespace avto::engine {

namespace {

// Pictures are stored with at most this many pixels on their longer side...
constexpr int kPictureSide = 2000;
// ...and get a preview of this size right behind them.
constexpr int kPreviewSide = 100;

// A decimal id, as the store names files by it.
Result<int64_t> ParseId(std::string_view text) {
  int64_t n = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || p != text.data() + text.size()) {
    return Error(fmt::format("strconv.ParseInt: parsing \"{}\": invalid syntax", text));
  }
  return n;
}

bool CanOpen(std::string_view mime) {
  return mime.starts_with("image") || mime.starts_with("text") ||
         mime.find("pdf") != std::string_view::npos;
}

template <class T>
void ReadKey(const nlohmann::json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) it->get_to(out);
}

}  // namespace

void to_json(nlohmann::json& j, const FileStorage& f) {
  j = nlohmann::json{{"id", f.id},     {"name", f.name},       {"size", f.size},
                     {"mime", f.mime}, {"preview", f.preview}, {"open", f.open}};
}

// Missing members keep their defaults; a member of the wrong kind throws, so the caller can
// treat the whole list as unreadable.
void from_json(const nlohmann::json& j, FileStorage& f) {
  if (!j.is_object())
    throw nlohmann::json::type_error::create(302, "file entry is not an object", &j);
  f = FileStorage{};
  ReadKey(j, "id", f.id);
  ReadKey(j, "name", f.name);
  ReadKey(j, "size", f.size);
  ReadKey(j, "mime", f.mime);
  ReadKey(j, "preview", f.preview);
  ReadKey(j, "open", f.open);
}

Result<std::vector<FileStorage>> DB::GetFiles(std::string_view table, std::string_view field,
                                              std::string_view id) {
  AVTO_ASSIGN_OR_RETURN(
      sql::Rows rows,
      Sql().Query("SELECT id,name,size,mime,preview FROM storage WHERE tbl=? AND col=? AND "
                  "iditem=? ORDER BY id",
                  {std::string(table), std::string(field), std::string(id)}));
  std::vector<FileStorage> files;
  files.reserve(rows.rows.size());
  for (const auto& r : rows.rows) {
    FileStorage f;
    f.id = sql::AsInt(r[0]);
    f.name = sql::AsText(r[1]);
    f.size = sql::AsInt(r[2]);
    f.mime = sql::AsText(r[3]);
    f.preview = sql::AsInt(r[4]);
    f.open = CanOpen(f.mime);
    files.push_back(std::move(f));
  }
  return files;
}

Result<DB::FileResult> DB::GetFile(std::string_view id, bool preview) {
  std::shared_lock lock(Files().Mutex());
  auto row = Sql().QueryRow(
      "SELECT unit,offset,size,name,mime,tbl,preview,iditem FROM storage WHERE id = ?",
      {std::string(id)});
  if (!row.ok()) {
    if (sql::IsNoRows(row.error())) return Error("File not found");
    return std::move(row).error();
  }
  AVTO_ASSIGN_OR_RETURN(int64_t fileId, ParseId(id));
  const auto& r = *row;
  const int64_t unit = sql::AsInt(r[0]);
  const int64_t offset = sql::AsInt(r[1]);
  const int64_t size = sql::AsInt(r[2]);
  const int64_t previewSize = sql::AsInt(r[6]);

  FileResult out;
  out.file.name = sql::AsText(r[3]);
  out.file.mime = sql::AsText(r[4]);
  out.table = sql::AsText(r[5]);
  out.row = sql::AsInt(r[7]);
  if (preview) {
    out.file.size = previewSize;
    AVTO_ASSIGN_OR_RETURN(out.file.bytes,
                          Files().ReadFile(unit, fileId, offset + size, previewSize));
  } else {
    out.file.size = size;
    AVTO_ASSIGN_OR_RETURN(out.file.bytes, Files().ReadFile(unit, fileId, offset, size));
  }
  return out;
}

Status DB::DeleteFile(sql::Executor& tx, std::string_view id) {
  AVTO_ASSIGN_OR_RETURN(
      auto row, tx.QueryRow("SELECT name,unit,offset,size,preview FROM storage WHERE id = ?",
                            {std::string(id)}));
  const int64_t unit = sql::AsInt(row[1]);
  const int64_t size = sql::AsInt(row[3]);
  if (unit > 0) {
    // The bytes stay in the unit; their place is recorded for a later clean-up.
    AVTO_TRY(tx.Exec(
        "INSERT INTO delstorage (idfile,name,unit,offset,size,preview) VALUES (?,?,?,?,?,?)",
        {std::string(id), row[0], row[1], row[2], row[3], row[4]}));
  }
  AVTO_TRY(tx.Exec("DELETE FROM storage WHERE id = ?", {std::string(id)}));
  if (unit <= 0) {
    // Removed only once the row's deletion is committed: a transaction that fails later
    // keeps the row, which must still find its file. Ids are never reused (AUTOINCREMENT),
    // so the name cannot belong to a newer file by then.
    AVTO_ASSIGN_OR_RETURN(int64_t fileId, ParseId(id));
    tx.AfterCommit([this, fileId, size] {
      // The row is gone for good: a file that cannot be removed only takes space.
      if (Files().DeleteFile(0, fileId).ok()) Size -= size;
    });
  }
  return Ok();
}

bool DB::HasFiles(const engine::Table& table) {
  return std::any_of(table.fields.begin(), table.fields.end(),
                     [](const Field& f) { return f.IsFiles(); });
}

Status DB::DelFiles(const engine::Table& table, sql::Executor& tx,
                    const std::vector<std::string>& ids) {
  if (!HasFiles(table)) return Ok();
  for (const auto& rowId : ids) {
    AVTO_ASSIGN_OR_RETURN(
        sql::Rows rows,
        tx.Query("SELECT id FROM storage WHERE tbl=? AND iditem=?", {table.name, rowId}));
    for (const auto& r : rows.rows) AVTO_TRY(DeleteFile(tx, sql::AsText(r[0])));
  }
  return Ok();
}

Status DB::DeleteListedFiles(sql::Executor& tx, const engine::Table& table, int64_t rowId,
                             const nlohmann::json& values) {
  if (!values.is_object()) return Ok();
  for (const Field& field : table.fields) {
    if (!field.IsFiles()) continue;
    auto it = values.find(field.name);
    if (it == values.end()) continue;
    std::vector<FileStorage> list;
    try {
      list = it->get<std::vector<FileStorage>>();
    } catch (const nlohmann::json::exception&) {
      continue;  // not a file list: nothing to delete
    }
    for (const FileStorage& f : list) {
      if (!f.name.empty()) continue;
      const std::string id = std::to_string(f.id);
      // Only a file of this row and field may be deleted through its save; an id of some
      // other table's or row's file would bypass the rights (or the branch) of that row.
      auto own =
          tx.QueryRow("SELECT id FROM storage WHERE id = ? AND tbl = ? AND col = ? AND iditem = ?",
                      {id, table.name, field.name, rowId});
      if (!own.ok()) {
        if (sql::IsNoRows(own.error())) return Error("File not found");
        return std::move(own).error();
      }
      AVTO_TRY(DeleteFile(tx, id));
    }
  }
  return Ok();
}

Result<PreparedUploads> DB::PrepareUploads(
    const engine::Table& table, const std::map<std::string, std::vector<FileUpload>>& uploads) {
  PreparedUploads out;
  for (const Field& field : table.fields) {
    if (!field.IsFiles()) continue;
    auto it = uploads.find(field.name);
    if (it == uploads.end()) continue;
    const size_t limit = static_cast<size_t>(std::max(field.size, 1));
    const size_t count = std::min(it->second.size(), limit);
    std::vector<PreparedUpload>& list = out[field.name];
    for (size_t i = 0; i < count; ++i) {
      const FileUpload& up = it->second[i];
      PreparedUpload p{up.name, up.mime, {}, 0, 0};
      const bool picture = up.mime.find("jpeg") != std::string::npos;
      if (picture) {
        AVTO_ASSIGN_OR_RETURN(p.data, Resize(up.bytes, kPictureSide));
      } else {
        p.data = up.bytes;
      }
      p.size = static_cast<int64_t>(p.data.size());
      if (picture && p.size < kOwnFileSize) {
        AVTO_ASSIGN_OR_RETURN(std::string small, Resize(p.data, kPreviewSide));
        p.preview = static_cast<int64_t>(small.size());
        p.data += small;
      }
      list.push_back(std::move(p));
    }
  }
  return out;
}

Status DB::StoreUploads(sql::Executor& tx, const engine::Table& table, int64_t rowId,
                        const PreparedUploads& uploads) {
  for (const Field& field : table.fields) {
    if (!field.IsFiles()) continue;
    auto it = uploads.find(field.name);
    if (it == uploads.end()) continue;
    for (const PreparedUpload& up : it->second) {
      AVTO_ASSIGN_OR_RETURN(
          int64_t fileId,
          tx.Insert("INSERT INTO storage (tbl,col,iditem,name,size,modtime,mime,preview) "
                    "VALUES (?,?,?,?,?,?,?,?)",
                    {table.name, field.name, rowId, up.name, up.size,
                     static_cast<int64_t>(UnixSeconds(SystemNow())), up.mime, up.preview}));
      AVTO_ASSIGN_OR_RETURN(Storage::Placement at, Files().AddFile(fileId, up.data, up.preview));
      tx.AfterCommit([this, size = up.size] { Size += size; });
      if (at.unit > 0) {
        AVTO_TRY(tx.Exec("UPDATE storage SET unit = ?, offset = ? WHERE id = ?",
                         {at.unit, at.offset, fileId}));
      }
    }
  }
  return Ok();
}

}  // namespace avto::engine
