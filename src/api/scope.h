// The access scope of an authenticated API request: the workspace, the user with his rights
// and his branch. Endpoints reach the rows and files of a workspace only through it, and each
// operation here applies what it needs: the right on the table (read or change), the branch
// binding of a user tied to one branch, and the rule that hidden fields (password hashes and
// the like) are never read, listed, filtered, ordered by or written from outside.
//
// Every write of the accounts (the tables users and roles) also keeps these rules, whatever
// the endpoint: the owner (user 1) keeps his login, group and branch and is never deleted
// (`eownerlogin`, `eownerrole`, `eownerdelete`); only a member of the administrators (group
// 1) puts a user into that group, takes one out of it, deletes one of its members, gives one
// a password, or changes or deletes the group itself (`eadmins`); a login is stored trimmed
// as sign-in trims what is typed, is never empty (`errlogin`) and is another user's in no
// letter case (`eloginused`), as sign-in compares logins (pool::FoldLogin).
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "engine/db.h"

namespace avto::pool {
class PoolDB;
class User;
struct UserInfo;
}  // namespace avto::pool
namespace avto::services::states {
class States;
}

namespace avto::api {

class RowBatch;

using Uploads = std::map<std::string, std::vector<engine::FileUpload>>;

class Scope {
 public:
  explicit Scope(std::shared_ptr<pool::User> user);

  pool::User& User() const { return *user_; }
  const pool::UserInfo& Info() const;
  services::states::States& State() const;
  pool::PoolDB& Workspace() const;
  int32_t WS() const;
  // The branch the user is bound to; 0 when he sees every branch.
  int64_t Branch() const;

  // The workspace as a whole, for work on all its files at once (export, import, copies):
  // the user must hold `level` on the pseudo-table "db". The caller may keep the workspace
  // past the request (a background task).
  Result<std::shared_ptr<pool::PoolDB>> WholeWorkspace(int level) const;

  // The right check alone: nothing when the user holds `level` on `table`.
  Status Allow(std::string_view table, int level) const;
  bool CanWrite(std::string_view table) const;
  // The schema of a table the user holds `level` on: `erequest` for a table the schema lacks,
  // the rights refusal otherwise.
  Result<const engine::Table*> Table(std::string_view name, int level) const;

  // A page of a listing of q.table: the read right; the branch restriction added to the
  // server's own ones; hidden fields dropped from the columns, filters and order.
  Result<engine::TableRows> List(engine::TableQuery q) const;
  // The query of a listing as List and ListEach read it, without the branch restriction: the
  // read right, and no hidden field among the columns, filters and order (such an order
  // becomes the id's, in the direction asked). The columns and order that a listing answers
  // are taken from here.
  Result<engine::TableQuery> Visible(engine::TableQuery q) const;
  // Every row of that listing, a batch at a time (DB::TableEach), under the same rules.
  Status ListEach(
      engine::TableQuery q, int batch,
      const std::function<Status(std::vector<std::vector<std::string>>& rows)>& fn) const;
  // The values of a row's non-hidden fields (read right, branch). A row outside the branch
  // is `notfoundrow`, as a missing one.
  Result<nlohmann::json> Row(const engine::Table& table, std::string_view id) const;
  // Some non-hidden fields of a row for display (read right, branch); names that are no
  // readable field are left out of the answer.
  Result<nlohmann::json> Fields(std::string_view table, std::string_view id,
                                const std::vector<std::string>& names) const;
  // One non-hidden field of a row (read right, branch).
  Result<engine::sql::Value> Value(std::string_view table, std::string_view field,
                                   std::string_view id) const;
  // The id of a row whose non-hidden field equals `value` (read right; the whole table, so
  // that a value stays unique across branches); nothing when there is none.
  Result<std::optional<std::string>> Find(std::string_view table, std::string_view field,
                                          const engine::sql::Value& value) const;
  // An attached file: the read right on the table it belongs to and the branch of its row.
  Result<engine::DB::FileResult> File(std::string_view id, bool preview) const;
  // A read-only statement of server code (a module's own query over several tables): the
  // read right on each of `tables`, the first refusal returned; a table the schema lacks is
  // `erequest`, and so is a statement that names a hidden field of one of them. The text must
  // come from code alone, every request value bound as a parameter, and it runs on a
  // read-only connection. The caller adds the branch rule with BranchCondition.
  Result<engine::sql::Rows> Read(std::initializer_list<std::string_view> tables,
                                 std::string_view statement,
                                 const engine::sql::Args& args = {}) const;

  // A condition of a statement of server code and the values it binds.
  struct Condition {
    std::string text;  // empty: no condition
    engine::sql::Args args;
  };
  // The branch rule of such a statement: "(<column> = ?)" with the user's branch bound, or
  // no condition for a user of every branch. `column` is the branch of the rows read, an
  // expression of schema names from code alone ("t.branch", or a subquery on the row they
  // belong to); in parentheses the condition holds whatever the statement joins it with.
  Condition BranchCondition(std::string_view column) const;
  // The same rule as a restriction of a listing (TableQuery::global), which the listing
  // keeps under every filter, OR-combined ones too; nothing for a user of every branch.
  std::optional<engine::GlobalFilter> BranchFilter(std::string_view column) const;
  // The branch rule of an over-branch listing of `table`, whose rows belong to a branch
  // through the row they refer to (its owner): the first of `fixed` (the fixed columns of the
  // table's listing screen) that links to a table with a branch, else the first such link
  // field of the table. Nothing for a user of every branch, nor for a table with a branch of
  // its own (List restricts that by its own); `erequest` for a table whose rows belong to no
  // branch.
  Result<std::optional<engine::GlobalFilter>> OwnerBranchFilter(
      const engine::Table& table, const std::vector<std::string>& fixed) const;

  // Writes a row (change right). Hidden fields in `values` are ignored. A user bound to a
  // branch changes rows of his branch only, and his rows stay there: a new row, or any
  // "branch" member sent (null and "" too), gets his branch. A users row is checked against
  // the account rules as stored, inside the write's transaction: typed names of groups and
  // ids such as "01" are judged by what they resolve to.
  Result<std::string> Update(std::string_view table, std::string_view id, nlohmann::json values,
                             const Uploads& uploads) const;
  // Deletes a row or rows (change right, branch, account rules: one row refused refuses all).
  Status Delete(std::string_view table, std::string_view id) const;
  Status Delete(std::string_view table, const std::vector<std::string>& ids) const;
  // Sets one column of an existing row directly (change right, branch); for columns that the
  // typed save does not cover, such as a row colour. The column must be a field of the table,
  // and not one of the accounts (written through Update alone, under the account rules).
  Status SetColumn(std::string_view table, std::string_view id, std::string_view column,
                   const engine::sql::Value& value) const;
  // Stores a password hash of a user row (change right on the users; a member of the
  // administrators' only by one of them).
  Status SetPassHash(std::string_view userId, std::string_view hash) const;
  // The ids of the users whose login is `login` when letter case is ignored, as sign-in
  // compares logins (read right on the users; the whole table, whatever the branch).
  Result<std::vector<std::string>> LoginOwners(std::string_view login) const;
  // Writes a row of the users table as Update does and, when `passhash` is given, stores it
  // as the row's password hash in the same transaction: both are written or neither.
  Result<std::string> UpdateUser(std::string_view id, nlohmann::json values,
                                 const std::optional<std::string>& passhash) const;

  // The number of rows of a table (of the user's branch when he is bound to one). Needs no
  // right on the table: a count is statistics, and the caller checks its own right.
  Result<int64_t> Count(std::string_view table) const;

  // A settings row of the workspace that belongs to the tables of `table`'s group (a table or
  // a pseudo-table such as "db"): read with the read right on `table` ("" when there is no
  // such row), written with the change right (the row is made when missing).
  Result<std::string> Setting(std::string_view name, std::string_view table) const;
  Status SetSetting(std::string_view name, std::string_view value, std::string_view table) const;

  // The caller's own account, which needs no right: his login, name, email, phone and
  // telegram. Of his row he changes only the contact fields (name, email, phone,
  // telegram: any other name is `erequest`), never his login, group, branch or password.
  Result<nlohmann::json> OwnAccount() const;
  Status SetOwnContacts(const std::map<std::string, std::string>& values) const;
  // Replaces the caller's own password hash when it is still `oldHash`; false, with nothing
  // written, when it is not (changed meanwhile). `beforeCommit` runs inside the transaction
  // after the row is written; its failure rolls the change back and is returned.
  Result<bool> SetOwnPassHash(std::string_view oldHash, std::string_view newHash,
                              const std::function<Status()>& beforeCommit) const;

 private:
  friend class RowBatch;  // writes and reads inside its transaction under these rules

  // Update, inside `tx` when one is given (which it then neither commits nor rolls back; a
  // users row refused by the account rules leaves it as it was).
  Result<std::string> Write(std::string_view table, std::string_view id, nlohmann::json values,
                            const Uploads& uploads, engine::sql::Tx* tx) const;
  // The write of a users row inside `tx`, checked against the account rules once stored.
  Result<std::string> WriteUser(const engine::Table& table, std::string_view id,
                                nlohmann::json values, const Uploads& uploads,
                                engine::sql::Tx& tx) const;
  // The account rules on deleting rows `ids` of `table` (nothing for other tables).
  Status MayDelete(const engine::Table& table, const std::vector<std::string>& ids) const;
  // The rule on a new password hash of user `id`, read through `ex`.
  Status MaySetPassword(engine::sql::Executor& ex, std::string_view id) const;
  // Whether the user is a member of the administrators (group 1).
  bool InAdmins() const;
  // The branch guard of writes to `table`, when the user is bound and the table has branches.
  std::optional<engine::RowGuard> Guard(const engine::Table& table) const;
  // Nothing when the row `id` of `table` is inside the user's branch (or he is not bound).
  Status InBranch(const engine::Table& table, std::string_view id) const;
  engine::DB& Db() const;
  // A listing's query under the rules of List.
  Result<engine::TableQuery> Listed(engine::TableQuery q) const;

  std::shared_ptr<pool::User> user_;
};

}  // namespace avto::api
