// A command's answer as one tree, however the command gave it, so tests compare every answer the
// same way.
#pragma once

#include <utility>
#include <variant>

#include "core/json_read.h"
#include "core/result.h"

namespace km::testing {

// The answer as a tree (text is parsed back).
inline Result<ordered_json> command_value_tree(Result<CommandValue> reply) {
  if (!reply.ok()) return std::move(reply).take_error();
  if (auto* text = std::get_if<JsonText>(&reply.value())) return ordered_json::parse(text->text);
  return std::get<ordered_json>(std::move(reply).value());
}

}  // namespace km::testing
