// The base description loader. The input is a base description; one that loads is also
// completed as the core base (PostInit).
#include <cstddef>
#include <cstdint>

#include "engine/schema.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto base = avto::engine::LoadBase(avto::fuzz::Text(data, size));
  if (base.ok()) (void)avto::engine::PostInit(**base);
  return 0;
}
