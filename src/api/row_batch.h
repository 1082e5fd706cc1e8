// Several row writes of one request in one transaction, under the rules of the access scope:
// each write needs the change right on its table, ignores hidden fields and keeps a user
// bound to a branch inside it, exactly as Scope::Update does. Nothing is stored until Commit.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/scope.h"
#include "core/result.h"
#include "engine/sql.h"

namespace avto::api {

class RowBatch {
 public:
  // Begins the transaction on the scope's workspace database. The scope must outlive the
  // batch. The transaction holds the database's write lock until it ends.
  static Result<std::unique_ptr<RowBatch>> Begin(const Scope& scope);
  // Rolls back what was not committed. The in-memory lookup tables never held the batch's
  // rows: they are read again only when it commits (see engine::DB::Update).
  ~RowBatch() = default;
  RowBatch(const RowBatch&) = delete;
  RowBatch& operator=(const RowBatch&) = delete;

  // Writes a row as Scope::Update does, without files: an empty id or "0" inserts. Returns
  // the row's id.
  Result<std::string> Update(std::string_view table, std::string_view id, nlohmann::json values);
  // The values of `columns` of the rows of `table` whose `field` equals `value`, in id
  // order, as the batch sees them (its own writes included). Needs the read right; every
  // name must be a field of the table that is not hidden (`erequest` otherwise).
  Result<std::vector<std::vector<engine::sql::Value>>> Select(
      std::string_view table, const std::vector<std::string>& columns, std::string_view field,
      const engine::sql::Value& value);
  // Whether row `id` of `table` exists as the batch sees it (read right).
  Result<bool> Exists(std::string_view table, int64_t id);
  // Commits; a failed commit leaves nothing stored. Then the copy of every memory table the
  // batch wrote is read again, once (readers see the old copy until the new one is whole).
  // The batch takes no writes afterwards.
  Status Commit();

 private:
  RowBatch(const Scope& scope, engine::sql::Tx tx);
  Status Open() const;

  const Scope& scope_;
  std::optional<engine::sql::Tx> tx_;  // empty once committed or rolled back
};

}  // namespace avto::api
