/*
 * Carries out a signed-in user's reads and writes on his workspace database under his access
 * rights, hidden fields and branch. Most methods first resolve the table through `Table`, which
 * checks the name against the schema and the right level. They then drop hidden fields and bind
 * rows to the user's branch with `Guard`, `InBranch` or a listing filter before calling the
 * engine. Writes to users and roles add account rules: the owner row keeps its login, group and
 * branch; only administrators move anyone into or out of the admin group; logins stay unique when
 * case is ignored. Writes to users run in a transaction, either their own or the caller's under a
 * savepoint.
 */
#include "api/scope.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "base/lang.h"
#include "core/text.h"
#include "engine/sql.h"
#include "pool/pool.h"
#include "pool/user.h"

namespace avto::api {
namespace {

using json = nlohmann::json;

constexpr std::string_view kBranch = "branch";
constexpr std::string_view kUsers = "users";
constexpr std::string_view kRoles = "roles";
constexpr const char* kLogin = "login";
// The workspace's owner, the user made with it (the register of workspaces holds his login),
// and the administrators, the group that holds every right.
constexpr int64_t kOwner = 1;
constexpr int64_t kAdmins = 1;

// A name the schema lacks counts as not hidden, so `DropHidden` leaves unknown columns for the
// engine to judge.
bool Hidden(const engine::Table& table, std::string_view name) {
  const engine::Field* f = table.FieldByName(name);
  return f && f->IsHidden();
}

// Whether `text` holds `word` with no letter, digit or underscore on either side.
bool NamesWord(std::string_view text, std::string_view word) {
  // The cast to unsigned char keeps `isalnum` defined for bytes above 127.
  auto inWord = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; };
  // The search restarts one past each hit. For "pass" in "passhash, pass": the hit at 0 is
  // followed by 'h' and fails, and the hit at 10 has a blank before it and the end after it, so
  // the result is true.
  for (size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
    const size_t end = at + word.size();
    if ((at == 0 || !inWord(text[at - 1])) && (end == text.size() || !inWord(text[end]))) {
      return true;
    }
  }
  return false;
}

// A row id as the engine reads it (DB::Update, the deletes): "01" is row 1.
std::optional<int64_t> RowNumber(std::string_view id) {
  // An id that does not parse gives an empty optional, which callers take as "no stored row to
  // check".
  return text::ParseInt<int64_t>(id);
}

// What the account rules look at in a stored users row (the group and the branch read as
// the pool reads them when it loads a user).
struct Account {
  int64_t id = 0;
  std::string login;
  int64_t role = 0;
  int64_t branch = 0;
};

// No row, or a row with fewer than three columns, both give an empty optional. Any other query
// error is returned as is.
Result<std::optional<Account>> ReadAccount(engine::sql::Executor& ex, int64_t id) {
  auto row = ex.QueryRow("SELECT login, id_role, branch FROM users WHERE id=?", {id});
  if (!row.ok()) {
    if (engine::sql::IsNoRows(row.error())) return std::optional<Account>();
    return std::move(row).error();
  }
  if (row->size() < 3) return std::optional<Account>();
  return std::optional<Account>(Account{id, engine::sql::AsText((*row)[0]),
                                        engine::sql::AsInt((*row)[1]),
                                        engine::sql::AsInt((*row)[2])});
}

// The ids of the users whose login is `login` when letter case is ignored, as sign-in
// compares a typed login with the stored ones.
Result<std::vector<std::string>> FoldedOwners(engine::sql::Executor& ex, std::string_view login) {
  // Every users row is read and folded in memory, so the comparison uses `pool::FoldLogin` itself;
  // ids come out in id order.
  AVTO_ASSIGN_OR_RETURN(engine::sql::Rows rows,
                        ex.Query("SELECT id, login FROM users ORDER BY id"));
  const std::string want = pool::FoldLogin(login);
  std::vector<std::string> ids;
  for (const auto& r : rows.rows) {
    if (pool::FoldLogin(engine::sql::AsText(r[1])) == want)
      ids.push_back(engine::sql::AsText(r[0]));
  }
  return ids;
}

// The order of a listing without a hidden field ("name" or "name DESC"): such a field's
// order is the id's, in the same direction.
std::string VisibleOrder(const engine::Table& table, const std::string& order) {
  std::string_view name = order;
  // Example: "price DESC" gives name "price" with `desc` true, and becomes "id DESC" if price is
  // hidden. An order of exactly " DESC" is not longer than 5, so it is looked up as a name.
  const bool desc = name.size() > 5 && name.substr(name.size() - 5) == " DESC";
  if (desc) name.remove_suffix(5);
  if (!Hidden(table, name)) return order;
  return desc ? "id DESC" : "id";
}

// A listing's query without hidden fields: filtering or ordering by one would tell its values
// as surely as listing it.
void DropHidden(const engine::Table& table, engine::TableQuery& q) {
  // Columns, filters and the order are all cleaned, because each could reveal a hidden field.
  std::erase_if(q.columns, [&](const std::string& c) { return Hidden(table, c); });
  std::erase_if(q.filters, [&](const engine::FilterInfo& f) { return Hidden(table, f.column); });
  q.order = VisibleOrder(table, q.order);
}

}  // namespace

// Every accessor below dereferences `user_` without a check, so the scope needs a user.
Scope::Scope(std::shared_ptr<pool::User> user) : user_(std::move(user)) {}

const pool::UserInfo& Scope::Info() const {
  return user_->info;
}
services::states::States& Scope::State() const {
  return *user_->states;
}
pool::PoolDB& Scope::Workspace() const {
  return *user_->db;
}
int32_t Scope::WS() const {
  return user_->db->WS();
}
int64_t Scope::Branch() const {
  return user_->info.branch;
}
engine::DB& Scope::Db() const {
  return user_->db->Db();
}

// Access to the whole workspace is checked on the name "db", not on a table.
Result<std::shared_ptr<pool::PoolDB>> Scope::WholeWorkspace(int level) const {
  AVTO_TRY(user_->Access("db", level));
  return user_->db;
}

bool Scope::InAdmins() const {
  // Admin membership is judged by the group id alone.
  return user_->info.roleId == kAdmins;
}

Status Scope::Allow(std::string_view table, int level) const {
  return user_->Access(table, level);
}

bool Scope::CanWrite(std::string_view table) const {
  // Writing means passing the `pool::kFull` level.
  return user_->Access(table, pool::kFull).ok();
}

Result<const engine::Table*> Scope::Table(std::string_view name, int level) const {
  // An unknown table gives `erequest` before any right is checked; the right is then checked on
  // the schema's spelling of the name.
  const engine::Table* table = Db().TableSchema(name);
  if (!table) return base::lang::Err("erequest", name);
  AVTO_TRY(user_->Access(table->name, level));
  return table;
}

std::optional<engine::RowGuard> Scope::Guard(const engine::Table& table) const {
  // There is no guard when the user is bound to no branch (0) or the table has no branch column;
  // such rows are not limited by branch.
  if (Branch() == 0 || !table.FieldByName(kBranch)) return std::nullopt;
  return engine::RowGuard{std::string(kBranch), engine::sql::Value(Branch())};
}

Status Scope::InBranch(const engine::Table& table, std::string_view id) const {
  if (!Guard(table)) return Ok();
  auto row = Db().Sql().QueryRow(fmt::format("SELECT branch FROM {} WHERE id=?", table.name),
                                 {std::string(id)});
  if (!row.ok()) {
    // A missing row and a row of another branch both give `notfoundrow`, so the two cannot be told
    // apart.
    if (engine::sql::IsNoRows(row.error())) return base::lang::Err("notfoundrow", id);
    return std::move(row).error();
  }
  if (row->empty() || engine::sql::AsInt((*row)[0]) != Branch())
    return base::lang::Err("notfoundrow", id);
  return Ok();
}

Scope::Condition Scope::BranchCondition(std::string_view column) const {
  // An unbound user gets an empty condition: no SQL text and no arguments.
  if (Branch() == 0) return {};
  return {fmt::format("({} = ?)", column), {engine::sql::Value(Branch())}};
}

std::optional<engine::GlobalFilter> Scope::BranchFilter(std::string_view column) const {
  if (Branch() == 0) return std::nullopt;
  return engine::GlobalFilter{std::string(column), engine::sql::Value(Branch())};
}

Result<std::optional<engine::GlobalFilter>> Scope::OwnerBranchFilter(
    const engine::Table& table, const std::vector<std::string>& fixed) const {
  // Nothing is added for an unbound user, or for a table with its own branch column, which
  // `Listed` filters directly. Otherwise the table must reach a branch through a link.
  if (Branch() == 0 || table.FieldByName(kBranch)) return std::optional<engine::GlobalFilter>();
  // The table a field links to when that table has a branch.
  auto owner = [&](const engine::Field* f) -> const engine::Table* {
    if (!f || f->colType != engine::kLink) return nullptr;
    const engine::Table* ref = Db().TableSchema(f->link);
    return ref && ref->FieldByName(kBranch) ? ref : nullptr;
  };
  const engine::Field* found = nullptr;
  // Fields named in `fixed` are tried first, in their given order, then every field in schema
  // order; the first link to a table with a branch wins.
  for (const std::string& name : fixed) {
    if (owner(table.FieldByName(name))) {
      found = table.FieldByName(name);
      break;
    }
  }
  for (size_t i = 0; !found && i < table.fields.size(); ++i) {
    if (owner(&table.fields[i])) found = &table.fields[i];
  }
  // A table with no such link is refused, so a bound user cannot list it at all.
  if (!found) return base::lang::Err("erequest", table.name);
  // Example: table orders with link field client to clients, which has a branch, gives the column
  // "(SELECT branch FROM clients WHERE id = t.client)", compared with the user's branch through
  // the listing's alias t.
  return BranchFilter(
      fmt::format("(SELECT branch FROM {} WHERE id = t.{})", owner(found)->name, found->name));
}

// Unlike `Listed`, no branch filter is added here; only hidden fields are dropped.
Result<engine::TableQuery> Scope::Visible(engine::TableQuery q) const {
  AVTO_ASSIGN_OR_RETURN(const engine::Table* table, Table(q.table, pool::kRead));
  DropHidden(*table, q);
  return q;
}

Result<engine::TableQuery> Scope::Listed(engine::TableQuery q) const {
  AVTO_ASSIGN_OR_RETURN(const engine::Table* table, Table(q.table, pool::kRead));
  DropHidden(*table, q);
  // The filter is added only when the user is bound and the table itself has a branch column;
  // "t.branch" names that column through the alias.
  if (auto branch = BranchFilter("t.branch"); branch && table->FieldByName(kBranch)) {
    q.global.push_back(std::move(*branch));
  }
  return q;
}

Result<engine::TableRows> Scope::List(engine::TableQuery q) const {
  AVTO_ASSIGN_OR_RETURN(engine::TableQuery listed, Listed(std::move(q)));
  return Db().Table(listed);
}

Status Scope::ListEach(
    engine::TableQuery q, int batch,
    const std::function<Status(std::vector<std::vector<std::string>>& rows)>& fn) const {
  AVTO_ASSIGN_OR_RETURN(engine::TableQuery listed, Listed(std::move(q)));
  return Db().TableEach(listed, batch, fn);
}

Result<engine::sql::Rows> Scope::Read(std::initializer_list<std::string_view> tables,
                                      std::string_view statement,
                                      const engine::sql::Args& args) const {
  // Each named table needs the read right. The statement is refused if it names one of their
  // hidden fields as a whole word: hidden "passhash" refuses "SELECT passhash FROM users" but not
  // "passhash2".
  for (std::string_view name : tables) {
    AVTO_ASSIGN_OR_RETURN(const engine::Table* table, Table(name, pool::kRead));
    for (const engine::Field& f : table->fields) {
      if (f.IsHidden() && NamesWord(statement, f.name)) return base::lang::Err("erequest", f.name);
    }
  }
  return Db().Sql().Query(statement, args);
}

Result<json> Scope::Row(const engine::Table& table, std::string_view id) const {
  // The right is checked before the branch, and only fields that are not hidden are fetched.
  AVTO_TRY(user_->Access(table.name, pool::kRead));
  std::vector<std::string> names;
  for (const engine::Field& f : table.fields) {
    if (!f.IsHidden()) names.push_back(f.name);
  }
  AVTO_TRY(InBranch(table, id));
  auto row = Db().GetRow(table.name, id, names);
  if (!row.ok()) {
    // A missing row, or attached files that cannot be read, reads as "not found".
    if (engine::sql::IsNoRows(row.error()) || row.error().Text() == "File not found") {
      return base::lang::Err("notfoundrow", id);
    }
    return std::move(row).error();
  }
  return std::move(*row);
}

Result<json> Scope::Fields(std::string_view tableName, std::string_view id,
                           const std::vector<std::string>& names) const {
  AVTO_ASSIGN_OR_RETURN(const engine::Table* table, Table(tableName, pool::kRead));
  // "id" always comes first, and a requested "id" is skipped so it is not fetched twice; unknown
  // or hidden names are dropped without an error.
  std::vector<std::string> fields = {"id"};
  for (const auto& n : names) {
    const engine::Field* f = table->FieldByName(n);
    if (f && !f->IsHidden() && n != "id") fields.push_back(f->name);
  }
  AVTO_TRY(InBranch(*table, id));
  return Db().GetRow(table->name, id, fields);
}

Result<engine::sql::Value> Scope::Value(std::string_view tableName, std::string_view fieldName,
                                        std::string_view id) const {
  // The field is checked before the right: an unknown table, an unknown field or a hidden field
  // all give `erequest` naming the table.
  const engine::Table* table = Db().TableSchema(tableName);
  const engine::Field* field = table ? table->FieldByName(fieldName) : nullptr;
  if (!field || field->IsHidden()) return base::lang::Err("erequest", tableName);
  AVTO_TRY(user_->Access(table->name, pool::kRead));
  AVTO_TRY(InBranch(*table, id));
  AVTO_ASSIGN_OR_RETURN(auto row, Db().Sql().QueryRow(fmt::format("SELECT {} FROM {} WHERE id=?",
                                                                  field->name, table->name),
                                                      {std::string(id)}));
  // A row with no columns reads as a null value.
  if (row.empty()) return engine::sql::Value();
  return row[0];
}

Result<std::optional<std::string>> Scope::Find(std::string_view tableName,
                                               std::string_view fieldName,
                                               const engine::sql::Value& value) const {
  AVTO_ASSIGN_OR_RETURN(const engine::Table* table, Table(tableName, pool::kRead));
  const engine::Field* field = table->FieldByName(fieldName);
  if (!field || field->IsHidden()) return base::lang::Err("erequest", fieldName);
  // No row gives an empty optional; a row with no columns gives an empty string.
  auto row = Db().Sql().QueryRow(
      fmt::format("SELECT id FROM {} WHERE {}=?", table->name, field->name), {value});
  if (!row.ok()) {
    if (engine::sql::IsNoRows(row.error())) return std::optional<std::string>();
    return std::move(row).error();
  }
  return std::optional<std::string>(row->empty() ? std::string() : engine::sql::AsText((*row)[0]));
}

Result<engine::DB::FileResult> Scope::File(std::string_view id, bool preview) const {
  // The file is looked up first; the right is then checked on the table it belongs to.
  AVTO_ASSIGN_OR_RETURN(engine::DB::FileResult found, Db().GetFile(id, preview));
  const engine::Table* table = Db().TableSchema(found.table);
  AVTO_TRY(user_->Access(found.table, pool::kRead));
  if (table) {
    // A file of a row outside the user's branch is as missing as the row.
    if (!InBranch(*table, std::to_string(found.row)).ok()) return Error("File not found");
  }
  return found;
}

Result<std::string> Scope::Update(std::string_view tableName, std::string_view id, json values,
                                  const Uploads& uploads) const {
  // With no transaction, `Write` opens its own when the table is users.
  return Write(tableName, id, std::move(values), uploads, nullptr);
}

Result<std::string> Scope::Write(std::string_view tableName, std::string_view id, json values,
                                 const Uploads& uploads, engine::sql::Tx* tx) const {
  AVTO_ASSIGN_OR_RETURN(const engine::Table* table, Table(tableName, pool::kFull));
  // Values that are not an object become an empty object, so the write still happens.
  if (!values.is_object()) values = json::object();
  for (const engine::Field& f : table->fields) {
    if (f.IsHidden()) values.erase(f.name);
  }
  const std::optional<engine::RowGuard> guard = Guard(*table);
  // Only exactly "" or "0" inserts.
  const bool isNew = id.empty() || id == "0";
  // A bound user's rows stay in his branch: a new row gets it, and so does any branch sent
  // for an existing one (a null or empty value would otherwise take the row out of it).
  if (guard && (isNew || values.contains(kBranch))) values[std::string(kBranch)] = Branch();
  // Non-administrators cannot change the admin group's own row; `RowNumber` makes "01" match too.
  if (table->name == kRoles && !InAdmins() && RowNumber(id) == kAdmins) {
    return base::lang::Err("eadmins");
  }
  if (table->name != kUsers) {
    // Tables other than users go straight to the engine with the branch guard.
    return Db().Update(table->name, id, values, uploads, tx, guard ? &*guard : nullptr);
  }
  if (!tx) {
    // The write and the account checks after it share this transaction. On any error `own` is
    // dropped without `Commit`.
    AVTO_ASSIGN_OR_RETURN(engine::sql::Tx own, Db().Sql().Begin());
    AVTO_ASSIGN_OR_RETURN(std::string written,
                          WriteUser(*table, id, std::move(values), uploads, own));
    AVTO_TRY(own.Commit());
    return written;
  }
  // A refused row is undone alone: the caller's transaction goes on as it was.
  AVTO_TRY(tx->Exec("SAVEPOINT account"));
  Result<std::string> written = WriteUser(*table, id, std::move(values), uploads, *tx);
  // The savepoint is released in both cases. A failing rollback or release returns its own error
  // instead of `written`.
  if (!written.ok()) AVTO_TRY(tx->Exec("ROLLBACK TO account"));
  AVTO_TRY(tx->Exec("RELEASE account"));
  return written;
}

Result<std::string> Scope::WriteUser(const engine::Table& table, std::string_view id, json values,
                                     const Uploads& uploads, engine::sql::Tx& tx) const {
  const bool isNew = id.empty() || id == "0";
  bool loginSent = false;
  // Starting from `isNew`: a new row without a login is refused, while an existing row that sends
  // no login keeps its own.
  bool loginEmpty = isNew;
  if (auto it = values.find(kLogin); it != values.end()) {
    // A login as sign-in takes what is typed: without the blanks around it.
    if (it->is_string()) *it = std::string(text::Trim(it->get<std::string>()));
    loginSent = true;
    loginEmpty = it->is_null() || (it->is_string() && it->get_ref<const std::string&>().empty());
  }
  if (loginEmpty) return base::lang::Err("errlogin");

  // The rules are judged on the row as stored: the engine resolves typed names of groups and
  // branches, and reads "01" as row 1.
  std::optional<Account> before;
  // The old row is read inside the transaction before the write; a new row or an id that does not
  // parse leaves `before` empty.
  if (const std::optional<int64_t> number = isNew ? std::nullopt : RowNumber(id)) {
    AVTO_ASSIGN_OR_RETURN(before, ReadAccount(tx, *number));
  }
  const std::optional<engine::RowGuard> guard = Guard(table);
  AVTO_ASSIGN_OR_RETURN(std::string written, Db().Update(table.name, id, values, uploads, &tx,
                                                         guard ? &*guard : nullptr));
  AVTO_ASSIGN_OR_RETURN(std::optional<Account> after,
                        ReadAccount(tx, RowNumber(written).value_or(0)));
  if (!after) return base::lang::Err("notfoundrow", written);
  // The owner row's login, group and branch are frozen for every caller, administrators included.
  if (before && before->id == kOwner) {
    if (after->login != before->login) return base::lang::Err("eownerlogin");
    if (after->role != before->role || after->branch != before->branch) {
      return base::lang::Err("eownerrole");
    }
  }
  // Example: a non-administrator sets a user's group from 2 to 1, so `wasAdmin` is false and the
  // new group is admin, giving `eadmins`. A new user created in group 1 is refused the same way.
  const bool wasAdmin = before && before->role == kAdmins;
  if (!InAdmins() && wasAdmin != (after->role == kAdmins)) return base::lang::Err("eadmins");
  // Uniqueness is checked only when a login was sent or the row is new. Any other id holding the
  // same folded login refuses the write, for example "Admin" beside a stored "admin".
  if (loginSent || isNew) {
    // Checked inside the write's transaction: two saves of one login at once cannot both pass.
    AVTO_ASSIGN_OR_RETURN(std::vector<std::string> owners, FoldedOwners(tx, after->login));
    for (const auto& other : owners) {
      if (other != std::to_string(after->id)) return base::lang::Err("eloginused", after->login);
    }
  }
  return written;
}

Status Scope::MayDelete(const engine::Table& table, const std::vector<std::string>& ids) const {
  const bool users = table.name == kUsers;
  if (!users && table.name != kRoles) return Ok();
  for (const std::string& id : ids) {
    const std::optional<int64_t> number = RowNumber(id);
    if (!number) continue;  // refused by the deletion itself
    // The owner can never be deleted, even by administrators.
    if (users && *number == kOwner) return base::lang::Err("eownerdelete");
    if (InAdmins()) continue;
    // For roles, only the admin group's row is protected from non-administrators.
    if (!users) {
      if (*number == kAdmins) return base::lang::Err("eadmins");
      continue;
    }
    // A non-administrator cannot delete a member of the admin group. The group is read outside any
    // transaction.
    AVTO_ASSIGN_OR_RETURN(std::optional<Account> account, ReadAccount(Db().Sql(), *number));
    if (account && account->role == kAdmins) return base::lang::Err("eadmins");
  }
  return Ok();
}

Status Scope::MaySetPassword(engine::sql::Executor& ex, std::string_view id) const {
  if (InAdmins()) return Ok();
  const std::optional<int64_t> number = RowNumber(id);
  if (!number) return Ok();  // no row is written
  AVTO_ASSIGN_OR_RETURN(std::optional<Account> account, ReadAccount(ex, *number));
  if (account && account->role == kAdmins) return base::lang::Err("eadmins");
  return Ok();
}

Status Scope::Delete(std::string_view tableName, std::string_view id) const {
  AVTO_ASSIGN_OR_RETURN(const engine::Table* table, Table(tableName, pool::kFull));
  // The account rules are checked before the guarded delete.
  AVTO_TRY(MayDelete(*table, {std::string(id)}));
  const std::optional<engine::RowGuard> guard = Guard(*table);
  return Db().DeleteRow(table->name, id, guard ? &*guard : nullptr);
}

Status Scope::Delete(std::string_view tableName, const std::vector<std::string>& ids) const {
  AVTO_ASSIGN_OR_RETURN(const engine::Table* table, Table(tableName, pool::kFull));
  AVTO_TRY(MayDelete(*table, ids));
  const std::optional<engine::RowGuard> guard = Guard(*table);
  return Db().DeleteRows(table->name, ids, guard ? &*guard : nullptr);
}

Status Scope::SetColumn(std::string_view tableName, std::string_view id, std::string_view column,
                        const engine::sql::Value& value) const {
  AVTO_ASSIGN_OR_RETURN(const engine::Table* table, Table(tableName, pool::kFull));
  const engine::Field* field = table->FieldByName(column);
  const bool accounts = table->name == kUsers || table->name == kRoles;
  // Users and roles are refused here entirely, so their rows change only through `Write` and its
  // account checks.
  if (!field || field->IsHidden() || accounts) return base::lang::Err("erequest", column);
  std::string where;
  engine::sql::Args args{value, std::string(id)};
  if (Guard(*table)) {
    where = " AND branch=?";
    // The branch is the third argument, after the value and the id, matching the placeholder
    // order.
    args.emplace_back(std::in_place_type<int64_t>, Branch());
  }
  // Table and column names in the statement are the schema's, never the request's text.
  AVTO_ASSIGN_OR_RETURN(
      int64_t changed,
      Db().Sql().Exec(
          fmt::format("UPDATE {} SET {}=? WHERE id=?{}", table->name, field->name, where), args));
  // Zero changed rows covers both a missing row and a row of another branch.
  if (changed == 0) return base::lang::Err("notfoundrow", id);
  return Ok();
}

Status Scope::SetPassHash(std::string_view userId, std::string_view hash) const {
  // The full right on users comes first, then the admin-group rule.
  AVTO_TRY(user_->Access("users", pool::kFull));
  AVTO_TRY(MaySetPassword(Db().Sql(), userId));
  AVTO_TRY(Db().Sql().Exec("UPDATE users SET passhash=? WHERE id=?",
                           {std::string(hash), std::string(userId)}));
  return Ok();
}

Result<std::string> Scope::UpdateUser(std::string_view id, json values,
                                      const std::optional<std::string>& passhash) const {
  // Without a password this is the same as `Update`.
  if (!passhash) return Update("users", id, std::move(values), {});
  AVTO_ASSIGN_OR_RETURN(const engine::Table* table, Table("users", pool::kFull));
  if (!values.is_object()) values = json::object();
  for (const engine::Field& f : table->fields) {
    if (f.IsHidden()) values.erase(f.name);
  }
  const bool isNew = id.empty() || id == "0";
  AVTO_ASSIGN_OR_RETURN(engine::sql::Tx tx, Db().Sql().Begin());
  std::string written(id);
  // `Write` runs in this transaction, so the row, the account checks and the hash commit together.
  // An existing row with nothing left after hidden fields are dropped skips `Write`.
  if (isNew || !values.empty()) {
    AVTO_ASSIGN_OR_RETURN(written, Write(table->name, id, std::move(values), {}, &tx));
  } else {
    // The password alone: the row must still be one the user reaches.
    AVTO_TRY(InBranch(*table, id));
  }
  // Checked after the write, so it sees the row's group as the transaction now holds it.
  AVTO_TRY(MaySetPassword(tx, written));
  AVTO_ASSIGN_OR_RETURN(int64_t changed,
                        tx.Exec("UPDATE users SET passhash=? WHERE id=?",
                                {*passhash, engine::sql::AsInt(engine::sql::Value(written))}));
  if (changed == 0) return base::lang::Err("notfoundrow", written);
  AVTO_TRY(tx.Commit());
  return written;
}

Result<std::vector<std::string>> Scope::LoginOwners(std::string_view login) const {
  // Needs the read right on users; owners from every branch are returned.
  AVTO_TRY(Table("users", pool::kRead));
  return FoldedOwners(Db().Sql(), login);
}

Result<int64_t> Scope::Count(std::string_view tableName) const {
  // Level 0 is passed, not `pool::kRead`; the count keeps to the user's branch when the table has
  // one.
  AVTO_ASSIGN_OR_RETURN(const engine::Table* table, Table(tableName, 0));
  std::string where;
  engine::sql::Args args;
  if (Guard(*table)) {
    where = " WHERE branch=?";
    args.push_back(engine::sql::Value(Branch()));
  }
  AVTO_ASSIGN_OR_RETURN(
      auto row,
      Db().Sql().QueryRow(fmt::format("SELECT count(id) FROM {}{}", table->name, where), args));
  // A row with no columns counts as zero.
  return row.empty() ? int64_t{0} : engine::sql::AsInt(row[0]);
}

Result<std::string> Scope::Setting(std::string_view name, std::string_view table) const {
  // The right is checked on the table the caller names, not on settings. A missing setting reads
  // as an empty string.
  AVTO_TRY(Allow(table, pool::kRead));
  auto row = Db().Sql().QueryRow("SELECT value FROM settings WHERE name=?", {std::string(name)});
  if (!row.ok()) {
    if (engine::sql::IsNoRows(row.error())) return std::string();
    return std::move(row).error();
  }
  return row->empty() ? std::string() : engine::sql::AsText((*row)[0]);
}

Status Scope::SetSetting(std::string_view name, std::string_view value,
                         std::string_view table) const {
  AVTO_TRY(Allow(table, pool::kFull));
  return Db().SetSetting(name, value);
}

Result<json> Scope::OwnAccount() const {
  // The user's own row is read with no access check, and only these fixed columns.
  AVTO_ASSIGN_OR_RETURN(
      auto row,
      Db().Sql().QueryRow("SELECT login, name, email, phone, telegram FROM users WHERE id=?",
                          {int64_t{user_->info.id}}));
  static const char* const names[] = {"login", "name", "email", "phone", "telegram"};
  json out = json::object();
  // The loop is bounded by both the names and the row's width.
  for (size_t i = 0; i < std::size(names) && i < row.size(); ++i) {
    out[names[i]] = engine::sql::AsText(row[i]);
  }
  return out;
}

Status Scope::SetOwnContacts(const std::map<std::string, std::string>& values) const {
  // The columns a user may change in his own row.
  static const std::vector<std::string> contacts = {"name", "email", "phone", "telegram"};
  std::vector<std::string> sets;
  engine::sql::Args args;
  for (const auto& [name, value] : values) {
    // Any key outside the contact list refuses the whole call before anything is written.
    auto it = std::find(contacts.begin(), contacts.end(), name);
    if (it == contacts.end()) return base::lang::Err("erequest", name);
    // The name written is the constant list's, never the request's text. The map walks keys in
    // sorted order, and `args` follows the same order.
    sets.push_back(*it + "=?");
    args.push_back(value);
  }
  if (sets.empty()) return Ok();
  std::string list;
  // For the keys email and phone, the list becomes "email=?, phone=?".
  for (const auto& s : sets) list += (list.empty() ? "" : ", ") + s;
  args.push_back(int64_t{user_->info.id});
  AVTO_ASSIGN_OR_RETURN(int64_t changed,
                        Db().Sql().Exec(fmt::format("UPDATE users SET {} WHERE id=?", list), args));
  // Zero changed rows means the user's own row is gone.
  if (changed == 0) return base::lang::Err("notfoundrow", user_->info.id);
  return Ok();
}

Result<bool> Scope::SetOwnPassHash(std::string_view oldHash, std::string_view newHash,
                                   const std::function<Status()>& beforeCommit) const {
  AVTO_ASSIGN_OR_RETURN(engine::sql::Tx tx, Db().Sql().Begin());
  // Compared with the hash the caller's password was checked against: of two changes at
  // once, the second finds the hash changed and writes nothing.
  AVTO_ASSIGN_OR_RETURN(
      int64_t changed,
      tx.Exec("UPDATE users SET passhash=? WHERE id=? AND passhash=?",
              {std::string(newHash), int64_t{user_->info.id}, std::string(oldHash)}));
  // False means the hash changed meanwhile or the row is gone; the transaction is dropped without
  // a commit.
  if (changed == 0) return false;
  // `beforeCommit` runs inside the open transaction, and its error stops the commit.
  if (beforeCommit) AVTO_TRY(beforeCommit());
  AVTO_TRY(tx.Commit());
  return true;
}

}  // namespace avto::api
