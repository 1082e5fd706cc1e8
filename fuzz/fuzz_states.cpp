// The per-user state file. The input is the file of user 1 of workspace 0; a state that loads
// is read back whole, as the state endpoint sends it.
#include <cstddef>
#include <cstdint>

#include "fuzz_util.h"
#include "services/states.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto& dir = avto::fuzz::Scratch();
  avto::fuzz::WriteFile(avto::services::states::StateFile(dir, 1), avto::fuzz::Text(data, size));
  auto state = avto::services::states::States::Load(dir, 1);
  if (!state.ok()) return 0;
  if (auto tree = (*state)->GetMap("")) {
    for (const auto& [name, value] : *tree) {
      // As the server writes its answers: bytes that are not UTF-8 replaced.
      (void)avto::services::states::ToJson(value).dump(-1, ' ', false,
                                                       nlohmann::json::error_handler_t::replace);
      (void)(*state)->GetFilters(name);
      (void)(*state)->GetGrid(name);
    }
  }
  return 0;
}
