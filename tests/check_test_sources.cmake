# Every C or C++ source under tests/ is built: a *_test.cpp directly in a folder with a test program
# (km_test_folder in tests/CMakeLists.txt) is one of its tests, a source in tests/support is in every
# test program, and any other (a probe, a shim, a driver, a fuzz target, a seed writer) is named by a
# CMake file of the tests, by its path under tests/ or under that CMake file's own folder. A source
# that is none of these would leave the build without a word (a test file whose name the test glob
# does not take, a folder of tests without a program): the configure stops on each, and names it.
#
# tests/CMakeLists.txt includes this file and calls km_check_test_sources once every test program is
# declared; its own test runs it as a script on small trees:
#   cmake -DKM_TESTS_DIR=<folder> -DKM_TEST_PROGRAM_FOLDERS=<a;b> -P check_test_sources.cmake
if(CMAKE_SCRIPT_MODE_FILE)
  cmake_policy(VERSION 3.25)
endif()

function(km_check_test_sources tests_dir program_folders)
  # A configured build globs again at every build, so a source added or renamed later stops the
  # build there; a script has no build to watch.
  if(CMAKE_SCRIPT_MODE_FILE)
    set(watch)
  else()
    set(watch CONFIGURE_DEPENDS)
  endif()
  file(GLOB_RECURSE cmake_files ${tests_dir}/CMakeLists.txt ${tests_dir}/*.cmake)
  foreach(cmake_file ${cmake_files})
    file(READ ${cmake_file} text)
    set(text_of_${cmake_file} "\n${text}\n")
  endforeach()
  set(suffixes c cc cpp cxx c++ cp C)
  list(TRANSFORM suffixes PREPEND "${tests_dir}/*." OUTPUT_VARIABLE patterns)
  file(GLOB_RECURSE sources ${watch} RELATIVE ${tests_dir} ${patterns})
  list(SORT sources)
  set(unbuilt_folders)
  foreach(source ${sources})
    if(source MATCHES "^([^/]+)/[^/]+_test\\.cpp$")
      set(folder ${CMAKE_MATCH_1})
      if(NOT folder IN_LIST program_folders)
        list(APPEND unbuilt_folders ${folder})
        list(APPEND unbuilt_${folder} ${source})
      endif()
      continue()
    endif()
    if(source MATCHES "^support/[^/]+\\.cpp$")
      continue()
    endif()
    set(named FALSE)
    foreach(cmake_file ${cmake_files})
      get_filename_component(cmake_folder ${cmake_file} DIRECTORY)
      file(RELATIVE_PATH near ${cmake_folder} ${tests_dir}/${source})
      foreach(spelt ${source} ${near})
        # The path as a regular expression, between the characters that end a word in a CMake file.
        string(REGEX REPLACE "([][+.*?()^$|\\])" "\\\\\\1" spelt "${spelt}")
        if("${text_of_${cmake_file}}" MATCHES "[ \t\r\n\"(/]${spelt}[ \t\r\n\")]")
          set(named TRUE)
        endif()
      endforeach()
    endforeach()
    if(NOT named)
      message(SEND_ERROR "tests/${source} is not built: a test program takes only the *_test.cpp files "
                         "directly in its folder, and no CMake file of the tests names this one (rename "
                         "a test file to *_test.cpp; name a probe, shim or driver where it is built)")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES unbuilt_folders)
  foreach(folder ${unbuilt_folders})
    list(TRANSFORM unbuilt_${folder} REPLACE "^.*/" "")
    list(JOIN unbuilt_${folder} ", " files)
    message(SEND_ERROR "tests/${folder} holds test sources (${files}) but no test program: "
                       "km_test_folder(${folder}) in tests/CMakeLists.txt builds them into ${folder}_tests")
  endforeach()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  km_check_test_sources(${KM_TESTS_DIR} "${KM_TEST_PROGRAM_FOLDERS}")
endif()
