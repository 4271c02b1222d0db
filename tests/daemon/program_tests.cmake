# Start-up, command line, watchdog, policy engine and the daemon program.
brk_test(daemon_program_tests
  SOURCES startup_state_test.cpp cli_test.cpp watchdog_test.cpp policy_engine_test.cpp daemon_process_test.cpp
  LIBS daemonprog)
target_include_directories(daemon_program_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/..)
target_compile_definitions(daemon_program_tests PRIVATE BRK_DAEMON_BIN="$<TARGET_FILE:daemon>")
add_dependencies(daemon_program_tests daemon)
