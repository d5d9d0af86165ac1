// The quick scan of a JSON text into a source's tape.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/json_tape.h"

namespace km::jr::detail {

// The quick reader. Most documents are plain: valid UTF-8, numbers without an exponent, escapes
// that stand for whole characters. For these one scan builds exactly the tape RapidJSON's reader
// builds (the same tokens, lengths, strings and offsets), without copying the text: strings are
// read where they stand, and only those with escapes are decoded, into a buffer of their own. It
// gives up on anything else, every error among it; RapidJSON's reader then reads the document
// from the start and reports what it finds, with its own texts and positions.
// True when the whole value was read; `value_end` is then just past it. Otherwise the tape and
// `decoded` hold whatever was read before the scan gave up.
bool quick_scan(std::string_view text, Tape& tape, std::string& decoded, size_t& value_end);

}  // namespace km::jr::detail
