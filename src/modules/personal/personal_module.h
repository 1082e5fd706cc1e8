// The personnel module: the menu, texts and screens of the staff. Its tables (workers, their
// documents, subdivisions, brigades, countries) belong to the fleet base.
#pragma once

#include "modules/module.h"

namespace avto::modules::personal {

class PersonalModule : public modules::BuiltinModule {
 public:
  PersonalModule();
};

}  // namespace avto::modules::personal
