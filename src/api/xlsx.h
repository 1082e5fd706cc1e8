// A listing of the table endpoint written as an XLSX workbook.
#pragma once

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace avto::api {

// Writes to `out` the workbook of `table`, an answer of the table endpoint (its "columns" and
// "values"). The one sheet "Sheet1" holds in row 1 the titles of the columns whose "grid" is
// true, on a solid #6d9900 fill in white, and below them one row per listed row. Every cell is
// a text; a combo column (type 11) with a "list" shows the item's title, and an id missing
// from the list leaves the cell empty. A column whose "width" is above 5 gets 1.5 × that
// width; the others keep the default.
//
// The writer works in constant memory (rows go to disk as they are written) and builds the
// file in `tmpDir`, which also holds the writer's own scratch files; all of them are removed
// before returning. A cell that cannot be written is left out; a failure to create the
// workbook or its style, to set a width or to write the file is returned.
Status Table2Xlsx(std::ostream& out, const nlohmann::ordered_json& table,
                  const std::filesystem::path& tmpDir);

// The same workbook written a row at a time, for listings too large to hold: Create writes
// the header from the "columns" of the answer, Row adds one listed row (its display texts in
// the order of the columns), Finish writes the workbook to `out`. Dropping it unfinished
// removes everything.
class XlsxList {
 public:
  static Result<std::unique_ptr<XlsxList>> Create(const nlohmann::ordered_json& columns,
                                                  const std::filesystem::path& tmpDir);
  ~XlsxList();
  XlsxList(const XlsxList&) = delete;
  XlsxList& operator=(const XlsxList&) = delete;

  void Row(const std::vector<std::string>& values);
  Status Finish(std::ostream& out);

 private:
  struct Impl;
  explicit XlsxList(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace avto::api
