// "/api/dwnlist/:table" through a real desktop-mode server: the workbook is opened with libzip
// and its sheet, shared strings and styles are read back cell by cell.
#include <gtest/gtest.h>
#include <httplib.h>
#include <time.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/lang.h"
#include "desk_server.h"
#include "gui/gui.h"
#include "http/context.h"
#include "services/states.h"

namespace avto {
namespace {

using nlohmann::json;

constexpr const char* kXlsxMime =
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";

// ---- reading the workbook back ----

// "A" for 0, "Z" for 25, "AA" for 26.
std::string Letters(int col) {
  std::string s;
  for (int n = col + 1; n > 0; n = (n - 1) / 26) s.insert(s.begin(), char('A' + (n - 1) % 26));
  return s;
}

std::string Unescape(std::string_view s) {
  static const std::pair<std::string_view, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  for (size_t i = 0; i < s.size();) {
    bool done = false;
    for (const auto& [entity, c] : kEntities) {
      if (s.substr(i, entity.size()) == entity) {
        out += c;
        i += entity.size();
        done = true;
        break;
      }
    }
    if (!done) out += s[i++];
  }
  return out;
}

// The value of an attribute inside a start tag; nothing when absent.
std::optional<std::string> Attr(std::string_view tag, std::string_view name) {
  const std::string key = " " + std::string(name) + "=\"";
  size_t at = tag.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  at += key.size();
  return Unescape(tag.substr(at, tag.find('"', at) - at));
}

// Every element `name` of `xml`: its start tag and its content ("" for an empty element).
struct Element {
  std::string tag;
  std::string body;
};
std::vector<Element> Elements(std::string_view xml, std::string_view name) {
  std::vector<Element> out;
  const std::string open = "<" + std::string(name);
  const std::string close = "</" + std::string(name) + ">";
  for (size_t at = xml.find(open); at != std::string_view::npos; at = xml.find(open, at + 1)) {
    const char next = at + open.size() < xml.size() ? xml[at + open.size()] : '\0';
    if (next != ' ' && next != '>' && next != '/') continue;  // a longer name ("<cols")
    size_t end = xml.find('>', at);
    Element e{std::string(xml.substr(at, end + 1 - at)), ""};
    if (xml[end - 1] != '/') {
      size_t stop = xml.find(close, end);
      e.body = std::string(xml.substr(end + 1, stop - end - 1));
    }
    out.push_back(std::move(e));
  }
  return out;
}

// The text of the first <t> inside `xml`.
std::string TextOf(std::string_view xml) {
  auto t = Elements(xml, "t");
  return t.empty() ? std::string() : Unescape(t.front().body);
}

// The part of `xml` between <name ...> and </name>.
std::string Section(std::string_view xml, std::string_view name) {
  size_t at = xml.find("<" + std::string(name));
  size_t end = xml.find("</" + std::string(name) + ">");
  if (at == std::string_view::npos || end == std::string_view::npos) return "";
  return std::string(xml.substr(at, end - at));
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

struct Cell {
  std::string text;
  int style = 0;
};

// The parts of an XLSX file the export writes.
struct Workbook {
  std::map<std::string, std::string> parts;  // name in the archive -> content
  std::map<std::string, Cell> cells;         // "B3" -> cell
  std::map<int, double> widths;              // column number from 1 -> width
  std::vector<std::string> sheetNames;
  int maxRow = 0;

  // The header look of a style index: solid fill colour and font colour ("" when none).
  struct Look {
    std::string fill;
    std::string font;
  };
  Look StyleLook(int style) const {
    const std::string styles = parts.at("xl/styles.xml");
    auto xfs = Elements(Section(styles, "cellXfs"), "xf");
    if (style < 0 || style >= static_cast<int>(xfs.size())) return {};
    auto fonts = Elements(Section(styles, "fonts"), "font");
    auto fills = Elements(Section(styles, "fills"), "fill");
    Look look;
    size_t fontId = std::stoul(Attr(xfs[style].tag, "fontId").value_or("0"));
    size_t fillId = std::stoul(Attr(xfs[style].tag, "fillId").value_or("0"));
    if (fontId < fonts.size()) {
      auto color = Elements(fonts[fontId].body, "color");
      if (!color.empty()) look.font = Upper(Attr(color.front().tag, "rgb").value_or(""));
    }
    if (fillId < fills.size()) {
      auto pattern = Elements(fills[fillId].body, "patternFill");
      if (!pattern.empty() && Attr(pattern.front().tag, "patternType") == "solid") {
        auto fg = Elements(pattern.front().body, "fgColor");
        look.fill = fg.empty() ? "?" : Upper(Attr(fg.front().tag, "rgb").value_or("?"));
      }
    }
    return look;
  }
};

// Opens the bytes as a ZIP archive and reads the sheet; failures are test failures.
Workbook ReadWorkbook(const std::string& bytes) {
  Workbook wb;
  zip_error_t ze;
  zip_error_init(&ze);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &ze);
  zip_t* z = src ? zip_open_from_source(src, ZIP_RDONLY, &ze) : nullptr;
  if (!z) {
    if (src) zip_source_free(src);
    ADD_FAILURE() << "not a ZIP archive: " << zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return wb;
  }
  zip_error_fini(&ze);
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    if (zip_stat_index(z, i, 0, &st) != 0) continue;
    zip_file_t* f = zip_fopen_index(z, i, 0);
    std::string content(st.size, '\0');
    if (!f || zip_fread(f, content.data(), st.size) != static_cast<zip_int64_t>(st.size)) {
      ADD_FAILURE() << "cannot read " << st.name;
    }
    if (f) zip_fclose(f);
    wb.parts[st.name] = std::move(content);
  }
  zip_close(z);

  for (const auto& s : Elements(wb.parts["xl/workbook.xml"], "sheet")) {
    wb.sheetNames.push_back(Attr(s.tag, "name").value_or(""));
  }
  std::vector<std::string> shared;
  for (const auto& si : Elements(wb.parts["xl/sharedStrings.xml"], "si")) {
    shared.push_back(TextOf(si.body));
  }
  const std::string& sheet = wb.parts["xl/worksheets/sheet1.xml"];
  EXPECT_FALSE(sheet.empty()) << "no xl/worksheets/sheet1.xml";
  for (const auto& c : Elements(sheet, "c")) {
    Cell cell;
    cell.style = std::atoi(Attr(c.tag, "s").value_or("0").c_str());
    const std::string type = Attr(c.tag, "t").value_or("");
    if (type == "inlineStr") {
      cell.text = TextOf(c.body);
    } else if (type == "s") {
      auto v = Elements(c.body, "v");
      size_t idx = v.empty() ? shared.size() : std::stoul(v.front().body);
      EXPECT_LT(idx, shared.size());
      if (idx < shared.size()) cell.text = shared[idx];
    } else if (!c.body.empty()) {
      ADD_FAILURE() << "cell that is not a text: " << c.tag << c.body;
    }
    const std::string ref = Attr(c.tag, "r").value_or("");
    size_t digits = ref.find_first_of("0123456789");
    wb.maxRow = std::max(wb.maxRow, std::atoi(ref.c_str() + digits));
    wb.cells[ref] = cell;
  }
  for (const auto& col : Elements(sheet, "col")) {
    int min = std::atoi(Attr(col.tag, "min").value_or("0").c_str());
    int max = std::atoi(Attr(col.tag, "max").value_or("0").c_str());
    double width = std::atof(Attr(col.tag, "width").value_or("0").c_str());
    for (int i = min; i <= max; ++i) wb.widths[i] = width;
  }
  return wb;
}

// ---- the server ----

struct Download {
  int status = 0;
  std::string disposition;
  std::string type;
  std::string length;
  size_t lengthHeaders = 0;
  std::string body;
};

class XlsxApi : public ::testing::Test {
 protected:
  Download Get(const std::string& path) {
    Download d;
    auto r = s_.Get(path);
    if (!r) {
      ADD_FAILURE() << path << ": " << httplib::to_string(r.error());
      return d;
    }
    d.status = r->status;
    d.disposition = r->get_header_value("Content-Disposition");
    d.type = r->get_header_value("Content-Type");
    d.length = r->get_header_value("Content-Length");
    d.lengthHeaders = r->get_header_value_count("Content-Length");
    d.body = r->body;
    return d;
  }
  // The workbook of a table; a download that is no workbook fails the test.
  Workbook Export(const std::string& path) {
    Download d = Get(path);
    EXPECT_EQ(d.status, 200);
    EXPECT_EQ(d.type, kXlsxMime) << d.body;
    if (d.type != kXlsxMime) return {};
    EXPECT_EQ(d.length, std::to_string(d.body.size()));
    return ReadWorkbook(d.body);
  }
  // Makes one column set, holding `columns`, the active set of the cars.
  void CarColumns(std::vector<std::string> columns) {
    s_.User()->states->SetGrid("tables/cars/grids", gui::Grid{"cars", {}, {{1, "set", columns}}});
  }
  json Cars(json body = json::object()) {
    body["table"] = "cars";
    return s_.Post("/api/dbtable", body);
  }

  test::DeskServer s_;
};

// The texts of a sheet row, from column A up to the last column given.
std::vector<std::string> RowTexts(const Workbook& wb, int row, int columns) {
  std::vector<std::string> out;
  for (int c = 0; c < columns; ++c) {
    auto it = wb.cells.find(Letters(c) + std::to_string(row));
    out.push_back(it == wb.cells.end() ? "" : it->second.text);
  }
  return out;
}

TEST(XlsxLetters, ColumnNames) {
  EXPECT_EQ(Letters(0), "A");
  EXPECT_EQ(Letters(25), "Z");
  EXPECT_EQ(Letters(26), "AA");
  EXPECT_EQ(Letters(29), "AD");
  EXPECT_EQ(Letters(701), "ZZ");
  EXPECT_EQ(Letters(702), "AAA");
}

TEST_F(XlsxApi, StoredChoicesShapeTheSheet) {
  s_.Exec(
      "INSERT INTO cars (id, vin, regsign, category, year) VALUES "
      "(1,'X1','K300',2,2001),(2,'Y2','A100',3,2002),(3,'X3','B200',99,2003),"
      "(4,'X4 <&>','A150',0,2004),(5,'X5','C250',17,2005)");
  CarColumns({"vin", "regsign", "category", "year"});
  // Stored choices: rows whose VIN begins with X, ordered by plate, pages of 2.
  json filter = {{"column", "vin"}, {"compare", 5}, {"value", "X"}};
  json page = Cars({{"filter", json::array({filter})}, {"sort", "regsign"}, {"perpage", 2}});
  ASSERT_FALSE(page.contains("error")) << page.dump();
  ASSERT_EQ(page["columns"].size(), 5u);

  Workbook wb = Export("/api/dwnlist/cars");
  EXPECT_EQ(wb.sheetNames, std::vector<std::string>{"Sheet1"});
  std::vector<std::string> titles;
  for (const auto& c : page["columns"]) titles.push_back(c["title"]);
  EXPECT_EQ(RowTexts(wb, 1, 5), titles);
  EXPECT_EQ(titles[1], "VIN");
  // id first, then the set's columns; combo ids shown as item titles, unknown ids and 0 empty.
  std::vector<std::vector<std::string>> rows = {
      {"4", "X4 <&>", "A150", "", "2004"},
      {"3", "X3", "B200", "", "2003"},
      {"5", "X5", "C250", "N3", "2005"},
      {"1", "X1", "K300", "B", "2001"},
  };
  for (size_t j = 0; j < rows.size(); ++j) {
    EXPECT_EQ(RowTexts(wb, static_cast<int>(j) + 2, 5), rows[j]) << "row " << j + 2;
  }
  EXPECT_EQ(wb.maxRow, 5);
  EXPECT_FALSE(wb.cells.count("F1")) << "only the listed columns";
  EXPECT_FALSE(wb.cells.count("D3")) << "an unknown combo id leaves the cell empty";

  // The user's page size stays what it was before the export.
  EXPECT_EQ(s_.State("tables/cars/perpage"), 2);
  json after = Cars();
  EXPECT_EQ(after["perpage"], 2);
  EXPECT_EQ(after["values"].size(), 2u);
  EXPECT_EQ(after["count"], 4);

  // Nothing of the writer is left in the temporary folder.
  for (const auto& e : std::filesystem::directory_iterator(s_.App().Config().tempDir)) {
    EXPECT_NE(e.path().filename().string().rfind("list-", 0), 0u) << e.path();
  }
}

TEST_F(XlsxApi, HeaderIsStyledToTheLastColumnBeyondZAndWidthsAreWidened) {
  // 29 columns of the set plus id: the header runs from A1 to AD1.
  const std::vector<std::string> set = {
      "dst",         "vin",      "category",  "driverclass", "regsign",  "model",
      "year",        "cartype",  "engmark",   "engnum",      "engvalue", "chasnum",
      "bodynum",     "axlenum",  "transnum",  "ecoclass",    "power",    "color",
      "producer",    "massmax",  "massempty", "passnum",     "passdate", "passorg",
      "passdigital", "speedmax", "dimens",    "istrailer",   "trailer"};
  CarColumns(set);
  s_.User()->states->SetJson("tables/cars/width", {{"vin", 20}, {"regsign", 4}, {"dimens", 5}});
  s_.Exec(
      "INSERT INTO cars (id, vin, regsign, dimens, passorg) VALUES (7,'V7','P1','4x2x2','Org')");
  json page = Cars();
  ASSERT_FALSE(page.contains("error")) << page.dump();
  ASSERT_EQ(page["columns"].size(), 30u);

  Workbook wb = Export("/api/dwnlist/cars");
  ASSERT_EQ(wb.sheetNames, std::vector<std::string>{"Sheet1"});
  for (int c = 0; c < 30; ++c) {
    const std::string ref = Letters(c) + "1";
    ASSERT_TRUE(wb.cells.count(ref)) << ref;
    EXPECT_EQ(wb.cells[ref].text, page["columns"][c]["title"]) << ref;
    Workbook::Look look = wb.StyleLook(wb.cells[ref].style);
    EXPECT_EQ(look.fill, "FF6D9900") << ref;
    EXPECT_EQ(look.font, "FFFFFFFF") << ref;
  }
  EXPECT_FALSE(wb.cells.count("AE1"));
  // Data cells are plain texts, past Z as well.
  const std::vector<std::string> row = RowTexts(wb, 2, 30);
  for (int c = 0; c < 30; ++c) {
    const std::string name = page["columns"][c]["name"];
    if (name == "category" || name == "driverclass" || name == "ecoclass") continue;  // combos
    EXPECT_EQ(row[c], page["values"][0][c]) << Letters(c) << " " << name;
  }
  EXPECT_EQ(row[27], "4x2x2");  // AB2
  EXPECT_EQ(wb.cells["AB2"].style, 0);
  EXPECT_EQ(wb.StyleLook(wb.cells["AB2"].style).fill, "");

  // Width above 5: 1.5 times it (the writer adds its padding below one character); 5 and
  // less keep the default, so no column entry.
  std::map<int, double> expected;
  for (int c = 0; c < 30; ++c) {
    const json& col = page["columns"][c];
    double w = col.value("width", 0.0);
    if (w > 5) expected[c + 1] = 1.5 * w;
  }
  EXPECT_EQ(expected[3], 30);  // vin: width 20
  EXPECT_FALSE(expected.count(1)) << "id";
  EXPECT_FALSE(expected.count(6)) << "regsign at width 4";
  EXPECT_FALSE(expected.count(28)) << "dimens at width 5";
  ASSERT_EQ(wb.widths.size(), expected.size());
  for (const auto& [col, w] : expected) {
    ASSERT_TRUE(wb.widths.count(col)) << Letters(col - 1);
    EXPECT_GE(wb.widths[col], w) << Letters(col - 1);
    EXPECT_LT(wb.widths[col], w + 1) << Letters(col - 1);
  }
}

TEST_F(XlsxApi, EveryMatchingRowIsExportedPastOnePage) {
  s_.Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1500) "
      "INSERT INTO cars (id, vin) SELECT i, 'V' || i FROM n");
  CarColumns({"vin"});
  Workbook wb = Export("/api/dwnlist/cars");
  EXPECT_EQ(wb.maxRow, 1501);
  EXPECT_EQ(RowTexts(wb, 2, 2), (std::vector<std::string>{"1500", "V1500"}));
  EXPECT_EQ(RowTexts(wb, 1501, 2), (std::vector<std::string>{"1", "V1"}));
  // Nothing was stored before: the default page size is what the table endpoint answers.
  EXPECT_EQ(Cars()["perpage"], 25);
}

TEST_F(XlsxApi, BranchParameterRestrictsByTheBranchOfTheRowReferredTo) {
  s_.Exec("INSERT INTO cars (id, vin, branch) VALUES (1,'B3',3),(2,'B5',5)");
  s_.Exec("INSERT INTO journal (id, car, typejournal, name) VALUES (1,1,1,'one'),(2,2,1,'two')");
  auto names = [&](const std::string& path) {
    Workbook wb = Export(path);
    std::vector<std::string> out;
    for (int r = 2; r <= wb.maxRow; ++r) {
      for (int c = 0; c < 30; ++c) {
        auto it = wb.cells.find(Letters(c) + std::to_string(r));
        if (it != wb.cells.end() && (it->second.text == "one" || it->second.text == "two")) {
          out.push_back(it->second.text);
        }
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  // A user without a branch sees all rows, with the parameter or not.
  EXPECT_EQ(names("/api/dwnlist/journal?branch=1"), (std::vector<std::string>{"one", "two"}));
  s_.User()->info.branch = 3;
  EXPECT_EQ(names("/api/dwnlist/journal?branch=1"), std::vector<std::string>{"one"});
  // Without it the journal (no branch field of its own) is not restricted.
  EXPECT_EQ(names("/api/dwnlist/journal"), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(names("/api/dwnlist/journal?branch="), (std::vector<std::string>{"one", "two"}));
}

TEST_F(XlsxApi, FailuresDownloadErrorText) {
  s_.User()->states->SetInt("tables/cars/perpage", 7);
  auto user = s_.User();
  user->info.roleId = 2;
  user->info.levels.assign(64, 0);
  struct Case {
    std::string path;
    std::string text;
  } cases[] = {
      {"/api/dwnlist/cars", test::Texts().Text("eaccess")},
      {"/api/dwnlist/nosuch", test::Texts().Format("erequest", "nosuch")},
  };
  for (const Case& c : cases) {
    Download d = Get(c.path);
    EXPECT_EQ(d.status, 200) << c.path;
    EXPECT_EQ(d.body, c.text) << c.path;
    EXPECT_EQ(d.disposition, "attachment; filename=error.txt") << c.path;
    EXPECT_EQ(d.type, "text/plain") << c.path;
    EXPECT_EQ(d.length, std::to_string(d.body.size())) << c.path;
    EXPECT_EQ(d.lengthHeaders, 1u) << c.path;
  }
  EXPECT_EQ(user->states->GetInt("tables/cars/perpage"), 7);
  EXPECT_FALSE(user->states->Get("tables/nosuch")) << "no state for an unknown table";

  // Read access is enough.
  user->info.levels.assign(64, pool::kRead);
  Download d = Get("/api/dwnlist/cars");
  EXPECT_EQ(d.type, kXlsxMime) << d.body;
}

TEST_F(XlsxApi, FileNameCarriesTheLocalTime) {
  std::tm tm{};
  tm.tm_year = 2025 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 9;
  tm.tm_hour = 14;
  tm.tm_min = 3;
  tm.tm_sec = 9;
  tm.tm_isdst = -1;
  const TimePoint at = SysClock::from_time_t(mktime(&tm));
  s_.App().HttpContext().now = [at] { return at; };
  Download d = Get("/api/dwnlist/cars");
  EXPECT_EQ(d.status, 200);
  EXPECT_EQ(d.disposition, "attachment; filename=list250309-140309.xlsx");
  EXPECT_EQ(d.type, kXlsxMime);
  EXPECT_EQ(d.length, std::to_string(d.body.size()));
  EXPECT_EQ(d.lengthHeaders, 1u);
  // An empty table gives the header row alone.
  Workbook wb = ReadWorkbook(d.body);
  EXPECT_EQ(wb.maxRow, 1);
}

}  // namespace
}  // namespace avto
