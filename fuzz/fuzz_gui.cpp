// The interface description loader, checked against the built-in core base. The input is an
// interface description.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include <nlohmann/json.hpp>

#include "core/resources.h"
#include "engine/schema.h"
#include "fuzz_util.h"
#include "gui/gui.h"

namespace {

const avto::engine::Base& CoreBase() {
  static avto::engine::Base* base = [] {
    auto text = avto::core::res::Get("base/app.yaml");
    auto loaded = avto::engine::LoadBase(text.value_or(""));
    if (!text || !loaded.ok() || !avto::engine::PostInit(**loaded).ok()) std::abort();
    return std::move(loaded).value().release();
  }();
  return *base;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const avto::engine::Base& base = CoreBase();
  auto gui = avto::gui::LoadGui(avto::fuzz::Text(data, size), base);
  if (!gui.ok()) return 0;
  // What the form endpoint sends: every card's controls as JSON, written as the server writes
  // its answers (bytes that are not UTF-8 replaced).
  for (const auto& [name, card] : (*gui)->cardsByName) {
    (void)nlohmann::ordered_json(card->ctrls)
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return 0;
}
