# The SavedVariables reader's libFuzzer target. libFuzzer needs clang, so the target is compiled by
# clang++ on its own, whatever compiler builds the rest of the project; the normal build does not
# need clang at all. With the option on and clang++ present, CTest runs a short fuzz session.
option(KM_FUZZ_LUASV "Build the SavedVariables reader's fuzz target with clang++ and run it briefly under CTest" OFF)
set(KM_FUZZ_SECONDS 45 CACHE STRING "Length of the fuzz session that CTest runs, in seconds")

if(KM_FUZZ_LUASV)
  find_program(KM_CLANGXX NAMES clang++ clang++-14)
  if(NOT KM_CLANGXX)
    message(WARNING "KM_FUZZ_LUASV is on but clang++ was not found: the fuzz target and its test are left out")
  else()
    set(json_includes "$<TARGET_PROPERTY:nlohmann_json::nlohmann_json,INTERFACE_INCLUDE_DIRECTORIES>")
    set(fuzz_binary ${CMAKE_CURRENT_BINARY_DIR}/luasv/saved_variables_fuzz)
    set(fuzz_sources
        ${PROJECT_SOURCE_DIR}/tests/luasv/saved_variables_fuzz.cpp
        ${PROJECT_SOURCE_DIR}/src/luasv/saved_variables.cpp
        ${PROJECT_SOURCE_DIR}/src/core/text.cpp
        ${PROJECT_SOURCE_DIR}/src/core/allocator_tuning.cpp)
    file(GLOB fuzz_headers ${PROJECT_SOURCE_DIR}/src/luasv/*.h ${PROJECT_SOURCE_DIR}/src/core/*.h
         ${PROJECT_SOURCE_DIR}/tests/luasv/*.h)
    add_custom_command(
      OUTPUT ${fuzz_binary}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/luasv
      COMMAND ${KM_CLANGXX} -std=c++20 -O1 -g -fno-omit-frame-pointer
              -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
              -I${PROJECT_SOURCE_DIR}/src
              "$<$<BOOL:${json_includes}>:-I$<JOIN:${json_includes},;-I>>"
              ${fuzz_sources} -o ${fuzz_binary}
      DEPENDS ${fuzz_sources} ${fuzz_headers}
      COMMAND_EXPAND_LISTS
      COMMENT "Building the SavedVariables fuzz target with clang++")
    add_custom_target(saved_variables_fuzz ALL DEPENDS ${fuzz_binary})

    add_executable(luasv_seed_corpus ${PROJECT_SOURCE_DIR}/tests/luasv/write_seed_corpus.cpp)
    target_include_directories(luasv_seed_corpus PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    add_dependencies(plain_tests saved_variables_fuzz luasv_seed_corpus)

    add_test(NAME luasv_fuzz_short
             COMMAND sh ${PROJECT_SOURCE_DIR}/tests/luasv/run_fuzz.sh $<TARGET_FILE:luasv_seed_corpus> ${fuzz_binary}
                     ${KM_FUZZ_SECONDS})
    # Its length is its cost: a build with no timings of its own yet starts it first.
    set_tests_properties(luasv_fuzz_short PROPERTIES TIMEOUT 120 COST ${KM_FUZZ_SECONDS})
  endif()
endif()
