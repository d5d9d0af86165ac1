# Real-window tests of the GTK shell: the built executable under a virtual display, driven through
# WebKitWebDriver (Debian packages xvfb and webkit2gtk-driver). Included from tests/CMakeLists.txt.
find_package(Python3 COMPONENTS Interpreter REQUIRED)

set(KM_SHELL_WINDOW_EXE $<TARGET_FILE:kelvors-mods>)

# A window session keeps about one core busy, much of it waiting on the window: two run side by side
# on two cores. (A page test's browser keeps two busy; see CMakeLists.page.cmake.)
foreach(group MainWindowTest CompanionWindowTest QuestionTest ExitTest WindowHabitsTest CommandLineTest)
  add_test(NAME shell_window_${group}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/window_test.py --exe "${KM_SHELL_WINDOW_EXE}" ${group})
  set_tests_properties(shell_window_${group} PROPERTIES LABELS window TIMEOUT 240 PROCESSORS 1)
endforeach()
