/*
 * Describes the built-in company module: Descriptor builds one expanded top menu item holding the
 * card, counterparty, branch and document entries, and CompanyModule hands it with the module's
 * three YAML files to BuiltinModule.
 */
#include "modules/company/company_module.h"

namespace avto::modules::company {

namespace {

modules::ModuleInfo Descriptor() {
  using modules::MenuItem;
  const std::string mod = "company";
  modules::Menu top = MenuItem("company", "company");
  top.expanded = true;
  top.access = "companies";
  // Without this right on companies, FilterMenu drops the item together with all its children.
  top.rights = 1;
  top.children = {
      MenuItem("compcard", "compcard", mod, "bank"),
      MenuItem("counterparties", "companies", mod, "domain"),
      MenuItem("branches", "branches", mod, "source-branch"),
      MenuItem("docs", "doccompanies", mod, "file-document-multiple-outline"),
  };

  modules::ModuleInfo info;
  info.name = mod;
  info.icon = "domain";
  info.visible = true;
  info.menu = {top};
  info.weight = 2;
  return info;
}

}  // namespace

CompanyModule::CompanyModule()
    : BuiltinModule(Descriptor(), {"base/company.yaml", "gui/company.yaml", "lang/company.yaml"}) {}

}  // namespace avto::modules::company
