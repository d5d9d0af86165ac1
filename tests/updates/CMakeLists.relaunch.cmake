# The relaunch test starts a small program built on the real app_main: it is the "installed
# executable" whose bundle an update replaces before it relaunches.
add_executable(km_relaunch_probe ${CMAKE_CURRENT_SOURCE_DIR}/updates/relaunch_probe.cpp)
target_link_libraries(km_relaunch_probe PRIVATE km_app)
if(TARGET updates_tests)
  add_dependencies(updates_tests km_relaunch_probe)
  target_compile_definitions(updates_tests PRIVATE KM_RELAUNCH_PROBE="$<TARGET_FILE:km_relaunch_probe>")
endif()
