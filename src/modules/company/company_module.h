// The company module: counterparties, branches, their documents, the users' table and the
// card of the workspace's own organisation.
#pragma once

#include "modules/module.h"

namespace avto::modules::company {

class CompanyModule : public modules::BuiltinModule {
 public:
  CompanyModule();
};

}  // namespace avto::modules::company
