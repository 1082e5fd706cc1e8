// The parser of the HTML templates (private to http/tmpl*.cpp): a template's text as a tree
// of texts, actions and conditions, each action with the context it writes in.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "http/tmpl_context.h"

namespace avto::http::tmpl {

struct Operand {
  bool field = false;
  std::vector<std::string> path;  // field: ".A.B" -> {"A", "B"}; "." -> {}
  nlohmann::json literal;
};

struct Command {
  std::string func;  // empty: the single operand is the value
  std::vector<Operand> args;
};

struct Node {
  enum Kind { kText, kAction, kIf } kind = kText;
  int line = 0;
  std::string text;  // kText
  Command cmd;       // kAction: what is written; kIf: the condition
  Context ctx;       // kAction: where it is written
  std::vector<Node> then, otherwise;
};

// "template: <name>:<line>: <what>", the form of every parse error.
std::string ParseError(std::string_view name, int line, std::string_view what);

// Parses a template and finds the context of every action. Errors (see ParseError): bad
// syntax, an unknown function or a wrong number of arguments, an action where no value may
// stand (ActionError), "if" branches that end in different contexts, a template that does not
// end in HTML text.
Result<std::vector<Node>> ParseTemplate(std::string_view name, std::string_view text);

// The template names that the `tpl` calls of `nodes` give as literals ("<name>.html"), each
// with its line.
void CollectTplNames(const std::vector<Node>& nodes, std::vector<std::pair<int, std::string>>& out);

}  // namespace avto::http::tmpl
