# The relaunch test starts a small program built on the real app_main: it is the "installed
# executable" whose bundle an update replaces before it relaunches.
add_executable(km_relaunch_probe ${CMAKE_CURRENT_SOURCE_DIR}/updates/relaunch_probe.cpp)
target_link_libraries(km_relaunch_probe PRIVATE km_app)
add_dependencies(updates_tests km_relaunch_probe)
target_compile_definitions(updates_tests PRIVATE KM_RELAUNCH_PROBE="$<TARGET_FILE:km_relaunch_probe>")

# The install step's test runs `cmake --install` of this build tree.
add_dependencies(updates_tests kelvors-mods)
target_compile_definitions(updates_tests PRIVATE KM_BUILD_DIR="${CMAKE_BINARY_DIR}"
                           KM_CMAKE_COMMAND="${CMAKE_COMMAND}")

# New builds that the kernel starts and that end at once: a program that needs a shared library
# the loader cannot find (no run path into the build tree), and a file system without an atomic
# exchange of two paths, simulated by a preloaded shim.
add_library(km_vanishing_library SHARED ${CMAKE_CURRENT_SOURCE_DIR}/updates/vanishing_library.c)
add_executable(km_needs_vanishing_library ${CMAKE_CURRENT_SOURCE_DIR}/updates/needs_vanishing_library.c)
target_link_libraries(km_needs_vanishing_library PRIVATE km_vanishing_library)
set_target_properties(km_needs_vanishing_library PROPERTIES SKIP_BUILD_RPATH ON)
add_library(km_no_exchange_shim SHARED ${CMAKE_CURRENT_SOURCE_DIR}/updates/no_exchange_shim.c)
# A full disk inside an update's temporary folder, at any one of its changes.
add_library(km_no_space_shim SHARED ${CMAKE_CURRENT_SOURCE_DIR}/updates/no_space_shim.c)
target_link_libraries(km_no_space_shim PRIVATE ${CMAKE_DL_LIBS})
add_dependencies(updates_tests km_needs_vanishing_library km_no_exchange_shim km_no_space_shim)
target_compile_definitions(updates_tests PRIVATE
                           KM_NEEDS_VANISHING_LIBRARY="$<TARGET_FILE:km_needs_vanishing_library>"
                           KM_NO_EXCHANGE_SHIM="$<TARGET_FILE:km_no_exchange_shim>"
                           KM_NO_SPACE_SHIM="$<TARGET_FILE:km_no_space_shim>")

# A window build whose web process fails as it starts: the real executable with a preloaded fault.
add_library(km_web_process_fault SHARED ${CMAKE_CURRENT_SOURCE_DIR}/updates/web_process_fault.c)
# A window build that crashes once it has said that its page is up, at once or some seconds later.
add_library(km_after_word_fault SHARED ${CMAKE_CURRENT_SOURCE_DIR}/updates/after_word_fault.c)
target_link_libraries(km_after_word_fault PRIVATE ${CMAKE_DL_LIBS} Threads::Threads)
# A window build whose window is never shown, or whose dispatcher fails every command after the first.
add_library(km_window_fault SHARED ${CMAKE_CURRENT_SOURCE_DIR}/updates/window_fault.c)
target_link_libraries(km_window_fault PRIVATE ${CMAKE_DL_LIBS})
# The shims are also preloaded into programs built without the sanitizers (the shell, WebKit's
# processes), so they are built without them in every build.
foreach(shim km_no_space_shim km_web_process_fault km_after_word_fault km_window_fault)
  target_compile_options(${shim} PRIVATE -fno-sanitize=all)
  target_link_options(${shim} PRIVATE -fno-sanitize=all)
endforeach()
add_dependencies(updates_tests km_web_process_fault km_after_word_fault km_window_fault)
target_compile_definitions(updates_tests PRIVATE KM_WINDOW_EXECUTABLE="$<TARGET_FILE:kelvors-mods>"
                           KM_WEB_PROCESS_FAULT="$<TARGET_FILE:km_web_process_fault>"
                           KM_AFTER_WORD_FAULT="$<TARGET_FILE:km_after_word_fault>"
                           KM_WINDOW_FAULT="$<TARGET_FILE:km_window_fault>")

# The alerts test runs update_alerts with the window backend's desktop notifications in a process
# of its own, against a stand-in notification daemon on a private session bus.
add_executable(km_alerts_probe ${CMAKE_CURRENT_SOURCE_DIR}/updates/alerts_probe.cpp)
target_link_libraries(km_alerts_probe PRIVATE km_app km::window_backend)
add_executable(km_fake_notification_daemon ${CMAKE_CURRENT_SOURCE_DIR}/updates/fake_notification_daemon.cpp)
target_link_libraries(km_fake_notification_daemon PRIVATE PkgConfig::GTK)
target_include_directories(km_fake_notification_daemon PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
add_dependencies(updates_tests km_alerts_probe km_fake_notification_daemon)
target_compile_definitions(updates_tests PRIVATE KM_ALERTS_PROBE="$<TARGET_FILE:km_alerts_probe>"
                           KM_FAKE_NOTIFICATION_DAEMON="$<TARGET_FILE:km_fake_notification_daemon>")

# The alerts probe takes its state from the tests' support headers.
target_include_directories(km_alerts_probe PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})

# A build configured for another update server (-DKM_UPDATER_ENDPOINT): nothing listens there, so
# every request it makes fails at once and names the address it went to.
km_build_values(km_other_server_build_values ENDPOINT "https://127.0.0.1:9/elsewhere/app/latest.json")
add_executable(km_other_server_probe ${CMAKE_CURRENT_SOURCE_DIR}/updates/other_server_probe.cpp)
target_link_libraries(km_other_server_probe PRIVATE km_updates)
set_target_properties(km_other_server_probe PROPERTIES KM_BUILD_VALUES km_other_server_build_values)
add_dependencies(updates_tests km_other_server_probe)
target_compile_definitions(updates_tests PRIVATE KM_OTHER_SERVER_PROBE="$<TARGET_FILE:km_other_server_probe>")
