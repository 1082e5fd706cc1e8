/*
 * Builds the fleet module: a local descriptor sets its name, icon, visibility, weight and one
 * expanded top menu entry whose children each open a page of this module with an icon. The
 * constructor passes that descriptor and three YAML resource paths to BuiltinModule. AddRoutes
 * registers five JSON POST handlers under /avto/, then the import route, and always returns Ok.
 */
#include "modules/fleet/avto_module.h"

#include "api/gate.h"
#include "modules/fleet/deadlines.h"
#include "modules/fleet/importjson.h"
#include "modules/fleet/maintenance.h"

namespace avto::modules::fleet {

namespace {

modules::ModuleInfo Descriptor() {
  using modules::MenuItem;
  // The same text is the module's name and the module each child entry points to.
  const std::string mod = "avto";
  modules::Menu top = MenuItem("avto", "avto");
  top.expanded = true;
  top.access = "cars";
  top.rights = 1;
  top.children = {
      MenuItem("ctrldate", "ctrldate", mod, "calendar-alert"),
      MenuItem("atsdst", "ats", mod, "truck-cargo-container"),
      MenuItem("journal", "journal", mod, "notebook-outline"),
      MenuItem("drivers", "drivers", mod, "clipboard-account-outline"),
      MenuItem("insurance", "insurance", mod, "car-burst"),
      MenuItem("fines", "fines", mod, "currency-rub"),
      MenuItem("techinsp", "techinsp", mod, "truck-check-outline"),
      MenuItem("docs", "doccars", mod, "file-document-multiple-outline"),
      MenuItem("references", "references", mod, "view-grid-outline"),
  };

  modules::ModuleInfo info;
  info.name = mod;
  info.icon = "hammer-wrench";
  info.visible = true;
  info.menu = {top};
  info.weight = 1;
  return info;
}

}  // namespace

AvtoModule::AvtoModule()
    : BuiltinModule(Descriptor(), {"base/avto.yaml", "gui/avto.yaml", "lang/avto.yaml"}) {}

Status AvtoModule::AddRoutes(http::Router& router) {
  api::Post(router, "/avto/atsupdate", AtsUpdateApi);
  api::Post(router, "/avto/controldate", ControlDateApi);
  api::Post(router, "/avto/controlto", ControlTOApi);
  api::Post(router, "/avto/overbranch", OverBranchApi);
  api::Post(router, "/avto/planupdate", PlanUpdateApi);
  // The import route is registered as a form upload, so its body is the uploaded file rather than
  // JSON.
  AddImportRoutes(router);
  return Ok();
}

}  // namespace avto::modules::fleet
