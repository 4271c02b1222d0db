# The policy engine: policy files in the configuration directory.
add_library(policy_engine
  ${PROJECT_SOURCE_DIR}/src/policy/policy_header.cpp
  ${PROJECT_SOURCE_DIR}/src/policy/policy_engine.cpp)
target_link_libraries(policy_engine PUBLIC brkcore linefold policy_crypto policy_signing policy_keystore)

# Start-up state, command line, watchdog, start-up and shutdown.
add_library(daemonprog startup_state.cpp cli.cpp watchdog.cpp daemon_main.cpp)
target_link_libraries(daemonprog PUBLIC daemoncore policy_engine procmark bfargs servers trustbook ssh_session
  wirecaller wiregate wirelistener sync_manager)

add_executable(daemon main.cpp)
target_link_libraries(daemon PRIVATE daemonprog)
set_target_properties(daemon PROPERTIES OUTPUT_NAME daemon)
