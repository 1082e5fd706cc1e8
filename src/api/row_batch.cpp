/*
 * Groups reads and writes on one SQL transaction of the scope's workspace database. `Begin` opens
 * the transaction. `Update`, `Select` and `Exists` each check first that the batch is still open,
 * then resolve the table through the scope with its access check. `Commit` ends the transaction
 * and empties `tx_`, after which every call fails.
 */
#include "api/row_batch.h"

#include <fmt/format.h>

#include "base/lang.h"
#include "core/join.h"
#include "engine/db.h"
#include "pool/user.h"

namespace avto::api {

// The constructor is private, so this is the only way to make a batch; a failed begin returns its
// error and no batch.
Result<std::unique_ptr<RowBatch>> RowBatch::Begin(const Scope& scope) {
  AVTO_ASSIGN_OR_RETURN(engine::sql::Tx tx, scope.Db().Sql().Begin());
  return std::unique_ptr<RowBatch>(new RowBatch(scope, std::move(tx)));
}

RowBatch::RowBatch(const Scope& scope, engine::sql::Tx tx) : scope_(scope) {
  // A filled `tx_` marks the batch as open; `Open()` tests exactly this.
  tx_.emplace(std::move(tx));
}

Status RowBatch::Open() const {
  if (!tx_) return Error("the batch is already committed");
  return Ok();
}

Result<std::string> RowBatch::Update(std::string_view table, std::string_view id,
                                     nlohmann::json values) {
  AVTO_TRY(Open());
  // The batch's transaction goes to `Write` with no uploads, so a users row is checked under a
  // savepoint inside it.
  return scope_.Write(table, id, std::move(values), {}, &*tx_);
}

Result<std::vector<std::vector<engine::sql::Value>>> RowBatch::Select(
    std::string_view tableName, const std::vector<std::string>& columns, std::string_view field,
    const engine::sql::Value& value) {
  AVTO_TRY(Open());
  AVTO_ASSIGN_OR_RETURN(const engine::Table* table, scope_.Table(tableName, pool::kRead));
  // Only names of the schema reach the statement.
  auto visible = [&](std::string_view name) -> Result<std::string> {
    const engine::Field* f = table->FieldByName(name);
    // Hidden and file fields are refused like unknown names. The schema's spelling `f->name` is
    // returned, not the request's text.
    if (!f || f->IsHidden() || f->IsFiles()) return base::lang::Err("erequest", name);
    return f->name;
  };
  std::vector<std::string> names;
  for (const auto& c : columns) {
    AVTO_ASSIGN_OR_RETURN(std::string name, visible(c));
    names.push_back(std::move(name));
  }
  AVTO_ASSIGN_OR_RETURN(std::string where, visible(field));
  // An empty column list is refused only after the filter field has passed its check.
  if (names.empty()) return base::lang::Err("erequest", tableName);
  // For columns {"name","price"} and field "owner" on table goods, the query is "SELECT name,price
  // FROM goods WHERE owner=? ORDER BY id".
  AVTO_ASSIGN_OR_RETURN(engine::sql::Rows rows,
                        tx_->Query(fmt::format("SELECT {} FROM {} WHERE {}=? ORDER BY id",
                                               Join(names, ","), table->name, where),
                                   {value}));
  return std::move(rows.rows);
}

Result<bool> RowBatch::Exists(std::string_view tableName, int64_t id) {
  AVTO_TRY(Open());
  AVTO_ASSIGN_OR_RETURN(const engine::Table* table, scope_.Table(tableName, pool::kRead));
  AVTO_ASSIGN_OR_RETURN(engine::sql::Rows rows,
                        tx_->Query(fmt::format("SELECT id FROM {} WHERE id=?", table->name), {id}));
  return !rows.rows.empty();
}

Status RowBatch::Commit() {
  AVTO_TRY(Open());
  Status st = tx_->Commit();
  // `tx_` is emptied even when the commit fails, so the batch is closed either way.
  tx_.reset();
  return st;
}

}  // namespace avto::api
