# The exit tests start a small program that starts real companions, puts one of them in a stop or
# a start under way, then runs the real exit handling and ends with _Exit, as the application does.
add_executable(km_companion_exit_probe ${CMAKE_CURRENT_SOURCE_DIR}/companion/companion_exit_probe.cpp)
target_link_libraries(km_companion_exit_probe PRIVATE km_app)
# It waits as the tests do (support/wait_until.h).
target_include_directories(km_companion_exit_probe PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
add_dependencies(companion_tests km_companion_exit_probe)
target_compile_definitions(companion_tests PRIVATE KM_COMPANION_EXIT_PROBE="$<TARGET_FILE:km_companion_exit_probe>")
