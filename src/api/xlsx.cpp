// The XLSX workbook of a listing, written with libxlsxwriter. The library writes only to a
// named file, so the workbook is built in a private file of the temporary folder and copied
// into the output stream.
#include "api/xlsx.h"

#include <stdlib.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace avto::api {
namespace {

using ojson = nlohmann::ordered_json;

constexpr int kComboType = 11;
constexpr lxw_color_t kHeaderFill = 0x6D9900;
constexpr lxw_color_t kHeaderFont = 0xFFFFFF;

// A uniquely named empty file, removed when the object goes.
class ScratchFile {
 public:
  static Result<ScratchFile> Create(const std::filesystem::path& dir) {
    std::string name = (dir / "list-XXXXXX.xlsx").string();
    int fd = ::mkstemps(name.data(), 5);
    if (fd < 0) return Error(fmt::format("xlsx: {}: {}", name, std::strerror(errno)));
    ::close(fd);
    return ScratchFile(std::move(name));
  }
  ScratchFile(ScratchFile&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  ScratchFile& operator=(ScratchFile&&) = delete;
  ~ScratchFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const std::string& Path() const { return path_; }

 private:
  explicit ScratchFile(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// A workbook that was not closed (written) is freed without writing anything.
struct WorkbookFree {
  void operator()(lxw_workbook* wb) const { lxw_workbook_free(wb); }
};
using WorkbookPtr = std::unique_ptr<lxw_workbook, WorkbookFree>;

Error XlsxError(lxw_error err) {
  return Error(fmt::format("xlsx: {}", lxw_strerror(err)));
}

// A member as text: texts as they are, numbers in decimal, nothing for null.
std::string Text(const ojson& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump();
}

// What the export needs of one column of the answer.
struct Column {
  int sheetCol = -1;  // -1: not a grid column, not exported
  bool combo = false;
  std::map<std::string, std::string> titles;  // combo item id in decimal -> title
};

}  // namespace

struct XlsxList::Impl {
  ScratchFile file;
  std::string scratchDir;
  WorkbookPtr wb;
  lxw_worksheet* sheet = nullptr;
  lxw_format* header = nullptr;
  std::vector<Column> columns;
  lxw_row_t row = 1;
};

XlsxList::XlsxList(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
XlsxList::~XlsxList() = default;

Result<std::unique_ptr<XlsxList>> XlsxList::Create(const ojson& columns,
                                                   const std::filesystem::path& tmpDir) {
  AVTO_ASSIGN_OR_RETURN(ScratchFile file, ScratchFile::Create(tmpDir));
  auto impl = std::unique_ptr<Impl>(
      new Impl{std::move(file), tmpDir.string(), nullptr, nullptr, nullptr, {}, 1});
  lxw_workbook_options options{};
  options.constant_memory = LXW_TRUE;
  options.tmpdir = impl->scratchDir.data();
  impl->wb.reset(workbook_new_opt(impl->file.Path().c_str(), &options));
  if (!impl->wb) return Error("xlsx: cannot create the workbook");
  lxw_worksheet* sheet = workbook_add_worksheet(impl->wb.get(), nullptr);
  if (!sheet) return Error("xlsx: cannot create the worksheet");
  lxw_format* header = workbook_add_format(impl->wb.get());
  if (!header) return Error("xlsx: cannot create the header style");
  format_set_pattern(header, LXW_PATTERN_SOLID);
  format_set_bg_color(header, kHeaderFill);
  format_set_font_color(header, kHeaderFont);
  impl->sheet = sheet;
  impl->header = header;

  // The header row. In constant-memory mode rows must be written in order, so the header
  // cells get the style as they are written rather than as a range afterwards.
  int sheetCols = 0;
  if (columns.is_array()) {
    for (const ojson& c : columns) {
      Column col;
      // Columns past the last one a sheet can hold are left out.
      if (c.is_object() && c.contains("grid") && c["grid"] == true && sheetCols < LXW_COL_MAX) {
        col.sheetCol = sheetCols++;
        const auto k = static_cast<lxw_col_t>(col.sheetCol);
        auto width = c.find("width");
        if (width != c.end() && width->is_number() && width->get<double>() > 5) {
          lxw_error err = worksheet_set_column(sheet, k, k, 1.5 * width->get<double>(), nullptr);
          if (err != LXW_NO_ERROR) return XlsxError(err);
        }
        auto title = c.find("title");
        worksheet_write_string(sheet, 0, k, title != c.end() ? Text(*title).c_str() : "", header);
        auto type = c.find("type");
        auto list = c.find("list");
        if (type != c.end() && type->is_number_integer() && type->get<int>() == kComboType &&
            list != c.end() && list->is_array()) {
          col.combo = true;
          for (const ojson& item : *list) {
            if (!item.is_object() || !item.contains("id")) continue;
            col.titles[Text(item["id"])] = item.contains("title") ? Text(item["title"]) : "";
          }
        }
      }
      impl->columns.push_back(std::move(col));
    }
  }
  return std::unique_ptr<XlsxList>(new XlsxList(std::move(impl)));
}

void XlsxList::Row(const std::vector<std::string>& values) {
  Impl& w = *impl_;
  if (w.row > LXW_ROW_MAX - 1) return;  // beyond the last row a sheet can hold
  const size_t n = std::min(values.size(), w.columns.size());
  for (size_t i = 0; i < n; ++i) {
    const Column& col = w.columns[i];
    if (col.sheetCol < 0) continue;
    const std::string* text = &values[i];
    if (col.combo) {
      static const std::string kNone;
      auto it = col.titles.find(values[i]);
      text = it != col.titles.end() ? &it->second : &kNone;
    }
    // An empty text leaves the cell out; a cell the writer refuses (a text longer than a
    // cell holds) is left out too.
    worksheet_write_string(w.sheet, w.row, static_cast<lxw_col_t>(col.sheetCol), text->c_str(),
                           nullptr);
  }
  ++w.row;
}

Status XlsxList::Finish(std::ostream& out) {
  Impl& w = *impl_;
  // Closing writes the file and frees the workbook whatever the outcome.
  lxw_error err = workbook_close(w.wb.release());
  if (err != LXW_NO_ERROR) return XlsxError(err);
  std::ifstream in(w.file.Path(), std::ios::binary);
  if (!in) return Error(fmt::format("xlsx: cannot read {}", w.file.Path()));
  out << in.rdbuf();
  if (!out || in.bad()) return Error("xlsx: cannot copy the workbook");
  return Ok();
}

Status Table2Xlsx(std::ostream& out, const ojson& table, const std::filesystem::path& tmpDir) {
  static const ojson kEmpty = ojson::array();
  auto member = [](const ojson& j, const char* name) -> const ojson& {
    if (!j.is_object()) return kEmpty;
    auto it = j.find(name);
    return it != j.end() && it->is_array() ? *it : kEmpty;
  };
  AVTO_ASSIGN_OR_RETURN(auto list, XlsxList::Create(member(table, "columns"), tmpDir));
  std::vector<std::string> cells;
  for (const ojson& values : member(table, "values")) {
    cells.clear();
    if (values.is_array()) {
      for (const ojson& v : values) cells.push_back(Text(v));
    }
    list->Row(cells);
  }
  return list->Finish(out);
}

}  // namespace avto::api
