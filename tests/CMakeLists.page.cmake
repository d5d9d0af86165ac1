# Page tests: node --test drives Debian's Chromium headless shell through playwright-core (npm ci) against
# the files in ui/. One CTest entry per test file, so one file's failure hides no other; the list is read
# again at every build, so a new *.test.js file gets its entry without a change here. A file keeps less
# than one core busy (node, the browser and its renderer mostly wait on each other), so two files run
# side by side in about two thirds of the time they take one after the other.
find_program(KM_NODE node)
if(KM_NODE)
  file(GLOB page_test_files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/page/*.test.js)
  foreach(file ${page_test_files})
    get_filename_component(name ${file} NAME)
    string(REGEX REPLACE "\\.test\\.js$" "" name ${name})
    add_test(NAME page_${name}
      COMMAND ${KM_NODE} --test ${file}
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
    set_tests_properties(page_${name} PROPERTIES LABELS page TIMEOUT 600)
  endforeach()
else()
  message(WARNING "page tests are off: node is not installed")
endif()
