// Every text the self-test writes.
#pragma once

#include <string_view>

namespace km::selftest_texts {

inline constexpr std::string_view kNotBuilt =
    "Kelvor's Mods self-test: the self-test is not built in this version, so nothing was checked.\nRESULT: FAIL\n";

}  // namespace km::selftest_texts
