// Builds the JSON value of a kept SavedVariables file through its public accessors only, checking
// on the way that every member is found again under its key, so that comparing the walk with the
// tree read_saved_variables builds compares every accessor a caller uses.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "luasv/saved_variables.h"

namespace km::luasv_walk {

// The value as JSON, or throws std::logic_error naming the first accessor that disagreed.
inline json walk(const SavedValue& value) {
  const int kinds = value.is_null() + value.is_boolean() + value.is_integer() + value.is_real() + value.is_string() +
                    value.is_array() + value.is_object();
  if (kinds != 1) throw std::logic_error("a value of " + std::to_string(kinds) + " kinds");
  if (value.is_null()) return nullptr;
  if (value.is_boolean()) return value.boolean();
  if (value.is_integer()) return value.integer();
  if (value.is_real()) return value.real();
  if (value.is_string()) return std::string(value.string());
  if (value.is_array()) {
    json out = json::array();
    for (size_t i = 0; i < value.size(); ++i) out.push_back(walk(value.item(i)));
    if (value.find("1")) throw std::logic_error("an array found a key");
    return out;
  }
  json out = json::object();
  for (size_t i = 0; i < value.size(); ++i) {
    const std::string key(value.key(i));
    if (i > 0 && !(value.key(i - 1) < value.key(i))) throw std::logic_error("keys out of order at " + key);
    const auto found = value.find(key);
    if (!found || found->to_json() != value.item(i).to_json()) throw std::logic_error("key not found again: " + key);
    out[key] = walk(value.item(i));
  }
  if (value.find(std::string(1, '\xff') + "no such key")) throw std::logic_error("found a missing key");
  return out;
}

// The variables as one object, as read_saved_variables answers them; each also checked by find.
inline json walk(const SavedVariables& file) {
  json out = json::object();
  for (size_t i = 0; i < file.size(); ++i) {
    const std::string name(file.name(i));
    if (i > 0 && !(file.name(i - 1) < file.name(i))) throw std::logic_error("names out of order at " + name);
    const auto found = file.find(name);
    if (!found || found->to_json() != file.value(i).to_json()) throw std::logic_error("name not found again: " + name);
    out[name] = walk(file.value(i));
  }
  return out;
}

// What the kept file gives for a text: its walk as compact JSON, or the error text. Equal to the
// tree's dump (or error) for every text.
inline std::string file_outcome(std::string_view text) {
  auto file = read_saved_variables_file(std::string(text));
  if (!file.ok()) return file.error();
  const json walked = walk(*file);
  if (walked != [&] {
        json whole = json::object();
        for (size_t i = 0; i < file->size(); ++i) whole[std::string(file->name(i))] = file->value(i).to_json();
        return whole;
      }())
    throw std::logic_error("to_json differs from the walk");
  return walked.dump();
}

}  // namespace km::luasv_walk
