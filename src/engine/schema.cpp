// Placeholder until the schema loader lands.
#include "engine/schema.h"

namespace avto::ddb {
Result<std::unique_ptr<Base>> LoadBase(std::string_view) { return std::make_unique<Base>(); }
Status PostInit(Base&) { return Ok(); }
}  // namespace avto::ddb
