// "/avto/importjson": rows of tables exported from another system or a spreadsheet, written
// into the workspace.
//
// The request is a multipart form with one JSON file of the form
//   {"Tables": [{"Name": "cars", "Rows": [{"id": "c1", "regsign": "А001АА", "model": "m1"}]}]}
// where `id` is the row's identifier in the source and link columns hold source identifiers.
// Every row is written in one transaction: the first import of a source row inserts it and
// pairs its source id with the new id in `importdb`; a later import of the same document
// updates the paired rows. Link columns are rewritten through those pairs, whatever the order
// of the tables in the document. Any refused value, unknown column, missing required value,
// missing right or failed statement writes nothing.
#pragma once

namespace avto::http {
class Router;
}

namespace avto::modules::fleet {

// Registers "/avto/importjson" (importJSONApi).
void AddImportRoutes(http::Router& router);

}  // namespace avto::modules::fleet
