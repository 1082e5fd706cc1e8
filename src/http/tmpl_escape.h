// The escapers of the HTML templates (private to http/tmpl*.cpp): a value written as the
// context it stands in needs it.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "http/tmpl_context.h"

namespace avto::http::tmpl {

// A value as text: a text as it is, null empty, booleans "true" and "false", anything else as
// JSON (invalid UTF-8 replaced).
std::string ToText(const nlohmann::json& v);

// The text written for the value `v` in context `c` (one in which a value may be written, see
// ActionError). `html` marks trusted HTML (the output of `tpl`): HTML text takes it as it is,
// every other context escapes it like a text.
std::string Escape(const Context& c, const nlohmann::json& v, bool html);

}  // namespace avto::http::tmpl
