// The reader of the game's SavedVariables files: the text of one file, a run of top-level Lua
// assignments, turned into generic JSON values. It reads the data part of Lua only (tables,
// strings, numbers, true, false, nil), is a pure function of the text and keeps no state.
//
// Shapes: an empty table is an empty array; a table of positional entries only, or of keyed
// entries whose keys are exactly "1".."n", is an array; any other table is an object whose
// positional entry k is stored under the key "k". Objects keep their keys in byte order, and a key
// stored twice keeps its later value.
//
// Numbers: a decimal signed 64-bit integer, else "0x"/"0X" and a hexadecimal signed 64-bit
// integer, else a finite decimal floating-point number; anything else is a "bad number".
#pragma once

#include <string_view>

#include "core/json_read.h"
#include "core/result.h"

namespace km {

// Tables may nest this deep, not one deeper.
inline constexpr int kMaxSavedVariablesDepth = 64;

// An object from variable name to value, or the error text: "SavedVariables line {n}: {message}"
// with n the line on which the error was found, or "unterminated long string" without a line.
// The text should be UTF-8 (callers decode the file lossily first); strings read from it are
// decoded lossily once more after their escapes, so every string value is valid UTF-8.
Result<json> read_saved_variables(std::string_view text);

// Frees a value that read_saved_variables answered (or any part of it), the entries of each table
// before the table, leaving `value` empty. The JSON library's own destructor first moves every
// element of a list into a second list as long as the first: for one of the game's long lists
// that costs as much memory again as the list itself, at the moment it is let go. Nesting is
// bounded by the reader's depth limit.
void free_saved_variables(json& value);

}  // namespace km
