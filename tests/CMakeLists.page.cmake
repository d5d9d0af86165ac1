# Page tests: node --test drives Debian's Chromium through playwright-core (npm ci) against the files in ui/.
find_program(KM_NODE node)
if(KM_NODE)
  add_test(NAME page_tests
    COMMAND ${KM_NODE} --test ${CMAKE_CURRENT_SOURCE_DIR}/page
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
  set_tests_properties(page_tests PROPERTIES TIMEOUT 600)
else()
  message(WARNING "page tests are off: node is not installed")
endif()
