// "/api/dbtable" and "/api/dbstate": one page of a table as display texts, merged with the
// order, filters, page size and column set the user chose before, which are stored back.
#include <httplib.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "api/handlers.h"
#include "api/members.h"
#include "base/lang.h"
#include "engine/db.h"
#include "gui/gui.h"
#include "http/api.h"
#include "http/context.h"
#include "pool/pool.h"
#include "pool/user.h"
#include "services/states.h"

namespace avto::api {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Absent or null means no filters. Any other non-array value is a type error naming the member.
// Each element is converted with the library conversion to engine::FilterInfo.
Result<services::states::FilterList> FilterMember(const json& body, const char* name) {
  auto it = body.find(name);
  if (it == body.end() || it->is_null()) return services::states::FilterList{};
  if (!it->is_array()) {
    return base::lang::WrongType(name, it->type_name(), base::lang::JsonType::kList);
  }
  services::states::FilterList list;
  for (const auto& item : *it) list.push_back(item.get<engine::FilterInfo>());
  return list;
}

// Only these column types are marked "sortable" in the column descriptions. Text, link, combo,
// check and any other type fall to the default and get no mark.
bool Sortable(engine::ColumnType t) {
  switch (t) {
    case engine::kStr:
    case engine::kInt:
    case engine::kFile:
    case engine::kUtime:
    case engine::kBool:
    case engine::kNum:
    case engine::kMoney:
    case engine::kDate:
    case engine::kImage:
      return true;
    default:
      return false;
  }
}

// The id column is 5 whatever its type. A width of 0 means no default, and the description then
// carries no "width" member.
double DefaultWidth(const engine::Field& f) {
  if (f.name == "id") return 5;
  switch (f.colType) {
    case engine::kStr:
    case engine::kText:
    case engine::kLink:
    case engine::kCheck:
      return 20;
    case engine::kCombo:
      return 10;
    case engine::kInt:
    case engine::kFile:
    case engine::kUtime:
    case engine::kBool:
    case engine::kNum:
    case engine::kMoney:
    case engine::kDate:
    case engine::kImage:
      return 8;
    default:
      return 0;
  }
}

// A width the user stored under "tables/<t>/width" overrides the default when it is held as a
// double, int64 or int; any other kind keeps the default. For example, a kStr field is 20, or 12
// if 12 was stored for its name.
double ColumnWidth(const engine::Field& f, const std::optional<services::states::Branch>& widths) {
  double width = DefaultWidth(f);
  if (widths) {
    if (auto it = widths->find(f.name); it != widths->end()) {
      const auto& d = it->second.data;
      if (const auto* v = std::get_if<double>(&d)) width = *v;
      if (const auto* v = std::get_if<int64_t>(&d)) width = static_cast<double>(*v);
      if (const auto* v = std::get_if<int>(&d)) width = *v;
    }
  }
  return width;
}

ListingColumn MakeColumn(const engine::Field& f, bool filter,
                         const std::optional<services::states::Branch>& widths) {
  return ListingColumn{&f, filter, ColumnWidth(f, widths)};
}

// A row value as the text a filter shows: texts as they are, numbers in decimal.
std::string CellText(const json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  return v.dump();
}

// Replaces the `value` of filters that name a row ("table:col1/col2") by that row's texts.
// Only a row the user may read is described, and only from its non-hidden fields: the text
// lands in his state, which he can read back.
void DescribeFilters(const Scope& scope, services::states::FilterList& filters) {
  for (auto& f : filters) {
    // A filter without a raw row id is left as it is.
    if (f.raw.empty()) continue;
    size_t colon = f.value.find(':');
    // A value with no colon names no row and stays as typed.
    if (colon == std::string::npos) continue;
    const std::string tableName = f.value.substr(0, colon);
    std::vector<std::string> names;
    std::string_view rest = std::string_view(f.value).substr(colon + 1);
    // Splits the part after the colon on "/". For "clients:name/phone" the table is "clients" and
    // the names are ["name", "phone"]. A trailing "/" adds an empty name.
    while (true) {
      size_t slash = rest.find('/');
      names.emplace_back(rest.substr(0, slash));
      if (slash == std::string_view::npos) break;
      rest = rest.substr(slash + 1);
    }
    // A name that is no readable field shows as "".
    // A table the user may not read (or does not exist), or a row outside his reach, stops
    // the description from that entry on.
    auto row = scope.Fields(tableName, f.raw, names);
    // Returns rather than skipping, so every later filter keeps its undescribed value.
    if (!row.ok()) return;
    std::string text;
    // Texts are joined with " / ". A missing name adds nothing but keeps its separator: "A / "
    // when the second field is absent.
    for (size_t i = 0; i < names.size(); ++i) {
      if (i > 0) text += " / ";
      auto it = row->find(names[i]);
      if (it != row->end()) text += CellText(*it);
    }
    f.value = std::move(text);
  }
}

}  // namespace

// Binds the listing request. Every member goes through the typed member readers, so a wrong type
// fails the whole request.
Result<TableReq> BindTableReq(const json& body) {
  if (!body.is_object()) return base::lang::NotObject();
  TableReq r;
  AVTO_ASSIGN_OR_RETURN(r.table, TextMember(body, "table"));
  AVTO_ASSIGN_OR_RETURN(r.sort, TextMember(body, "sort"));
  AVTO_ASSIGN_OR_RETURN(r.sortDesc, TextMember(body, "sortdesc"));
  AVTO_ASSIGN_OR_RETURN(r.noCount, BoolMember(body, "nocount"));
  AVTO_ASSIGN_OR_RETURN(r.page, IntMember(body, "page"));
  AVTO_ASSIGN_OR_RETURN(int64_t perPage, IntMember(body, "perpage"));
  // The clamp to [0, 2^30] keeps the int cast in range. A negative size becomes 0, which
  // PlanListing reads as "use the stored size". For example, 2^40 becomes 1073741824.
  r.perPage = static_cast<int>(std::clamp<int64_t>(perPage, 0, 1 << 30));
  AVTO_ASSIGN_OR_RETURN(r.filter, FilterMember(body, "filter"));
  return r;
}

// Picks the user's column sets: the ones stored under "tables/<t>/grids" when they are of kind
// Grid, otherwise a copy of the GUI default. The active set is the one whose id matches the stored
// "grid", which defaults to the first set's id.
ActiveGridResult ActiveGrid(const http::Context& ctx, const Scope& scope, std::string_view table) {
  const services::states::States& state = scope.State();
  ActiveGridResult out;
  const std::string prefix = fmt::format("tables/{}/", table);
  std::optional<gui::Grid> def;
  if (ctx.gui) {
    if (const gui::Grid* g = ctx.gui->Grid(table)) def = *g;
  }
  if (auto stored = state.Get(prefix + "grids");
      stored && stored->kind() == services::states::Kind::Grid) {
    out.grids = std::get<gui::Grid>(stored->data);
  } else {
    out.grids = std::move(def);
  }
  if (out.grids && !out.grids->list.empty()) {
    int64_t want = state.GetInt64(prefix + "grid", out.grids->list.front().id);
    for (const auto& item : out.grids->list) {
      // If the stored id is no longer in the list, no set is active and the full field list is
      // used.
      if (item.id == want) {
        out.active = item;
        break;
      }
    }
  }
  return out;
}

Result<ListingPlan> PlanListing(const http::Context& ctx, const Scope& scope, const TableReq& req) {
  AVTO_ASSIGN_OR_RETURN(const engine::Table* table, scope.Table(req.table, pool::kRead));
  services::states::States& st = scope.State();
  const std::string prefix = fmt::format("tables/{}/", table->name);

  services::states::FilterList filters;
  // An absent filter, or a first entry with an empty column, reuses the stored filters. A first
  // column of "clearfilter" leaves the list empty. Anything else replaces them with the request's
  // filters.
  if (req.filter.empty() || req.filter.front().column.empty()) {
    filters = st.GetFilters(prefix + "filter");
  } else if (req.filter.front().column != "clearfilter") {
    filters = req.filter;
  }

  ActiveGridResult grid = ActiveGrid(ctx, scope, table->name);
  ListingPlan plan;
  plan.table = table;
  plan.gridId = grid.active ? grid.active->id : 0;

  // A page size of 0 takes the stored size, with 25 when none is stored.
  const int perPage = req.perPage != 0 ? req.perPage : st.GetInt(prefix + "perpage", 25);

  std::string sort = st.GetStr(prefix + "sort", "id");
  bool desc = st.GetBool(prefix + "sortdesc", true);
  // Asking again for the stored sort column flips its direction, and a new column starts
  // ascending. An explicit "desc" or "asc" then overrides both. For example, stored "name"
  // ascending plus sort "name" gives descending, and sortdesc "asc" brings it back to ascending.
  if (!req.sort.empty()) {
    if (req.sort == sort) {
      desc = !desc;
    } else {
      sort = req.sort;
      desc = false;
    }
  }
  if (req.sortDesc == "desc") desc = true;
  if (req.sortDesc == "asc") desc = false;

  engine::TableQuery q;
  const bool inSet = grid.active && !grid.active->columns.empty();
  if (inSet) {
    q.allFilters = true;
    q.columns.push_back("id");
    std::vector<std::string> setColumns;
    for (const auto& name : grid.active->columns) {
      const engine::Field* f = table->FieldByName(name);
      // Names in the column set that are no field of the table are dropped.
      if (!f) continue;
      q.columns.push_back(f->name);
      setColumns.push_back(f->name);
    }
    services::states::FilterList kept;
    // Filters on columns outside the set are dropped before the listing runs.
    for (auto& f : filters) {
      if (std::find(setColumns.begin(), setColumns.end(), f.column) != setColumns.end()) {
        kept.push_back(std::move(f));
      }
    }
    filters = std::move(kept);
  } else {
    for (const auto& f : table->fields) {
      // Fields marked no-grid are left out of the default column list.
      if (f.IsNoGrid()) continue;
      q.columns.push_back(f.name);
    }
  }

  q.table = table->name;
  q.filters = std::move(filters);
  q.global = req.global;
  // The direction travels inside the order text, for example "name DESC", and is parsed back after
  // Visible.
  q.order = desc ? sort + " DESC" : sort;
  q.perPage = perPage;
  q.page = req.page;
  q.noCount = req.noCount;
  // The scope keeps what the user may see of the columns, filters and order; the columns
  // described and the order answered are the ones it leaves.
  AVTO_ASSIGN_OR_RETURN(plan.query, scope.Visible(std::move(q)));

  const auto widths = st.GetMap(prefix + "width");
  const std::vector<std::string>& names = plan.query.columns;
  for (size_t i = 0; i < names.size(); ++i) {
    const engine::Field* f = table->FieldByName(names[i]);
    // Only columns that are fields of the table get a description.
    if (!f) continue;
    // A column set offers each of its columns for filtering, but not the id it leads with.
    const bool filter = inSet ? i > 0 : f->IsFilter();
    plan.columns.push_back(MakeColumn(*f, filter, widths));
  }
  std::string_view order = plan.query.order;
  // Direction and column are recovered from the order that Visible left, since a hidden order is
  // replaced by the id's order. For example, "passhash DESC" becomes "id DESC", which gives sort
  // "id" and desc true.
  plan.desc = order.size() > 5 && order.substr(order.size() - 5) == " DESC";
  if (plan.desc) order.remove_suffix(5);
  plan.sort = std::string(order);
  return plan;
}

// The members and their order must match AppendColumns, which writes the same description as text.
ojson ColumnsJson(const std::vector<ListingColumn>& columns) {
  ojson out = ojson::array();
  for (const ListingColumn& col : columns) {
    const engine::Field& f = *col.field;
    ojson c = ojson::object();
    // Reserves room for the members set below, so insertion does not regrow the ordered object.
    c.get_ref<ojson::object_t&>().reserve(10);
    c["title"] = f.title;
    c["name"] = f.name;
    c["type"] = static_cast<int>(f.colType);
    if (col.width != 0) c["width"] = col.width;
    if (Sortable(f.colType)) c["sortable"] = true;
    c["grid"] = true;
    if (!f.link.empty()) c["link"] = f.link;
    if (!f.list.empty()) {
      ojson list = ojson::array();
      for (const auto& item : f.list) list.push_back({{"id", item.id}, {"title", item.title}});
      c["list"] = std::move(list);
    }
    if (col.filter) c["filter"] = true;
    out.push_back(std::move(c));
  }
  return out;
}

namespace {

// ColumnsJson written as text (the same members in the same order).
void AppendColumns(std::string& out, const std::vector<ListingColumn>& columns) {
  out += '[';
  for (size_t i = 0; i < columns.size(); ++i) {
    const ListingColumn& col = columns[i];
    const engine::Field& f = *col.field;
    if (i > 0) out += ',';
    out += "{\"title\":";
    http::AppendJsonString(out, f.title);
    out += ",\"name\":";
    http::AppendJsonString(out, f.name);
    fmt::format_to(std::back_inserter(out), ",\"type\":{}", static_cast<int>(f.colType));
    if (col.width != 0) {
      out += ",\"width\":";
      http::AppendJson(out, ojson(col.width));  // the library's form of a number
    }
    if (Sortable(f.colType)) out += ",\"sortable\":true";
    out += ",\"grid\":true";
    if (!f.link.empty()) {
      out += ",\"link\":";
      http::AppendJsonString(out, f.link);
    }
    if (!f.list.empty()) {
      out += ",\"list\":[";
      for (size_t j = 0; j < f.list.size(); ++j) {
        if (j > 0) out += ',';
        fmt::format_to(std::back_inserter(out), "{{\"id\":{},\"title\":", f.list[j].id);
        http::AppendJsonString(out, f.list[j].title);
        out += '}';
      }
      out += ']';
    }
    if (col.filter) out += ",\"filter\":true";
    out += '}';
  }
  out += ']';
}

}  // namespace

// Builds the plan, runs the listing and stores the choices it used; both answer forms (JSON tree
// and text) are built from this page.
Result<TablePage> SelectPage(const http::Context& ctx, const Scope& scope, const TableReq& req) {
  services::states::States& st = scope.State();
  // The choices stored below reach the state file in one save.
  services::states::States::Batch batch(st);
  AVTO_ASSIGN_OR_RETURN(ListingPlan plan, PlanListing(ctx, scope, req));
  const engine::Table* table = plan.table;
  const std::string prefix = fmt::format("tables/{}/", table->name);

  TablePage page;
  // List adds the branch restriction and the read checks on top of the planned query.
  AVTO_ASSIGN_OR_RETURN(page.rows, scope.List(plan.query));
  const engine::TableResult& r = page.rows.result;
  page.title = table->title;
  page.columns = std::move(plan.columns);
  page.mode = st.GetBool(prefix + "mode", false);
  page.readonly = !scope.CanWrite(table->name);

  // Stores what the listing applied: the page size and filters come from its result r, not from
  // the request.
  st.SetStr(prefix + "sort", plan.sort);
  st.SetBool(prefix + "sortdesc", plan.desc);
  st.SetInt(prefix + "perpage", r.perPage);
  st.SetFilters(prefix + "filter", r.filter);
  // A gridId of 0 means no active column set, so no choice is stored.
  if (plan.gridId > 0) st.SetInt64(prefix + "grid", plan.gridId);
  page.sort = std::move(plan.sort);
  page.desc = plan.desc;
  return page;
}

namespace {

// The filters in force as the answer lists them, as text (each filter's members by name, as
// the plain JSON type keeps them) and as a value.
std::string FilterText(const std::vector<engine::FilterInfo>& filters) {
  // Compact output. Invalid UTF-8 in a filter text is replaced rather than raising an exception.
  return json(filters).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Parses the text back so that the tree and the text answers carry the same filter members.
ojson FilterJson(const std::vector<engine::FilterInfo>& filters) {
  return ojson::parse(FilterText(filters));
}

}  // namespace

// Takes the page by value so that titles, sort and cells can be moved into the answer instead of
// copied.
ojson PageJson(TablePage page) {
  const engine::TableResult& r = page.rows.result;
  ojson resp = http::Resp();
  resp["title"] = std::move(page.title);
  resp["columns"] = ColumnsJson(page.columns);
  // The cells' texts move into the answer.
  ojson::array_t values;
  values.reserve(page.rows.rows.size());
  for (auto& row : page.rows.rows) {
    ojson::array_t cells;
    cells.reserve(row.size());
    for (std::string& cell : row) cells.emplace_back(std::move(cell));
    values.emplace_back(std::move(cells));
  }
  resp["values"] = std::move(values);
  resp["mode"] = page.mode;
  resp["sort"] = std::move(page.sort);
  // "sortdesc" appears only when true, and "filter" only when filters are in force.
  if (page.desc) resp["sortdesc"] = true;
  resp["count"] = r.count;
  resp["perpage"] = r.perPage;
  resp["page"] = r.page;
  resp["pages"] = r.pages;
  if (!r.filter.empty()) resp["filter"] = FilterJson(r.filter);
  resp["readonly"] = page.readonly;
  return resp;
}

// The reserve estimate is 1024 bytes plus each cell with 3 for its quotes and comma. Escaped
// characters can go past it, so it serves only as a hint.
std::string PageText(const TablePage& page) {
  const engine::TableResult& r = page.rows.result;
  size_t size = 1024;
  for (const auto& row : page.rows.rows) {
    for (const std::string& cell : row) size += cell.size() + 3;
  }
  std::string out;
  out.reserve(size);
  out += "{\"title\":";
  http::AppendJsonString(out, page.title);
  out += ",\"columns\":";
  AppendColumns(out, page.columns);
  out += ",\"values\":[";
  for (size_t i = 0; i < page.rows.rows.size(); ++i) {
    if (i > 0) out += ',';
    out += '[';
    const auto& row = page.rows.rows[i];
    for (size_t j = 0; j < row.size(); ++j) {
      if (j > 0) out += ',';
      http::AppendJsonString(out, row[j]);
    }
    out += ']';
  }
  out += "],\"mode\":";
  out += page.mode ? "true" : "false";
  out += ",\"sort\":";
  http::AppendJsonString(out, page.sort);
  if (page.desc) out += ",\"sortdesc\":true";
  fmt::format_to(std::back_inserter(out), ",\"count\":{},\"perpage\":{},\"page\":{},\"pages\":{}",
                 r.count, r.perPage, r.page, r.pages);
  if (!r.filter.empty()) {
    out += ",\"filter\":";
    out += FilterText(r.filter);
  }
  out += ",\"readonly\":";
  out += page.readonly ? "true" : "false";
  out += '}';
  return out;
}

Result<ojson> TableSelect(const http::Context& ctx, const Scope& scope, const TableReq& req) {
  AVTO_ASSIGN_OR_RETURN(TablePage page, SelectPage(ctx, scope, req));
  return PageJson(std::move(page));
}

Result<ojson> SendPage(Call& call, const TableReq& req) {
  AVTO_ASSIGN_OR_RETURN(const TablePage page, SelectPage(call.ctx, call.scope, req));
  // A page is the largest common answer: its text is written directly, without a JSON tree.
  http::SendJsonText(call.res, PageText(page));
  // Marks the call as answered. The returned empty object is not the answer.
  call.sent = true;
  return ojson::object();
}

Result<ojson> DbTableApi(Call& call) {
  AVTO_ASSIGN_OR_RETURN(const TableReq treq, BindTableReq(call.body));
  return SendPage(call, treq);
}

// Stores sort, direction and filters for a table without listing it. The read right is checked
// before anything is stored.
Result<ojson> DbStateApi(Call& call) {
  const json& body = call.body;
  AVTO_ASSIGN_OR_RETURN(const std::string table, TextMember(body, "table"));
  AVTO_ASSIGN_OR_RETURN(const std::string sort, TextMember(body, "sort"));
  AVTO_ASSIGN_OR_RETURN(const std::string sortDesc, TextMember(body, "sortdesc"));
  AVTO_ASSIGN_OR_RETURN(services::states::FilterList filters, FilterMember(body, "filter"));
  AVTO_ASSIGN_OR_RETURN(const engine::Table* t, call.scope.Table(table, pool::kRead));
  const std::string prefix = fmt::format("tables/{}/", t->name);
  services::states::States& st = call.scope.State();
  services::states::States::Batch batch(st);
  // An empty sort or an empty filter list leaves the stored one as it is, so this call cannot
  // clear filters.
  if (!sort.empty()) st.SetStr(prefix + "sort", sort);
  if (sortDesc == "desc") st.SetBool(prefix + "sortdesc", true);
  if (sortDesc == "asc") st.SetBool(prefix + "sortdesc", false);
  if (!filters.empty()) {
    // Filters naming a row get that row's texts before they land in the state.
    DescribeFilters(call.scope, filters);
    st.SetFilters(prefix + "filter", std::move(filters));
  }
  return http::Resp();
}

}  // namespace avto::api
