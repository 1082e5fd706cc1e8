// The fleet module: vehicles and machines, drivers, insurance, inspections, the maintenance
// journal and plan, fines, documents and the lookups, with deadline and maintenance control.
#pragma once

#include "modules/module.h"

namespace avto::modules::fleet {

class AvtoModule : public modules::BuiltinModule {
 public:
  AvtoModule();
};

}  // namespace avto::modules::fleet
