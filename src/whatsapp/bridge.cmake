# The bridge to the Node WhatsApp child process (wa-bridge/), as a library of its own so that
# only the programs that talk to real WhatsApp link it.
parlevo_module(whatsapp_bridge
  SOURCES bridge_library.cpp bridge_client.cpp bridge_lookup.cpp bridge_process.cpp bridge_protocol.cpp
  DEPS parlevo_whatsapp parlevo_platform parlevo_base nlohmann_json::nlohmann_json OpenSSL::Crypto Threads::Threads
  TESTS bridge_library_test.cpp
  TEST_DEPS parlevo_host_testing)
# The source tree's bridge, for programs run from the build folder.
target_compile_definitions(parlevo_whatsapp_bridge PRIVATE PARLEVO_BRIDGE_SOURCE_DIR="${PROJECT_SOURCE_DIR}/wa-bridge")
if(TARGET whatsapp_bridge_test)
  target_compile_definitions(whatsapp_bridge_test PRIVATE
    PARLEVO_FAKE_BRIDGE="${PROJECT_SOURCE_DIR}/wa-bridge/testdata/fake-bridge.mjs")
endif()
# The pinned Node.js that scripts/setup.sh fetches when the system's node is older than the
# bridge needs (scripts/bridge-node.sh); FindNode prefers it to PATH when it is there.
if(NOT CMAKE_CROSSCOMPILING AND NOT DEFINED PARLEVO_PINNED_NODE)
  execute_process(COMMAND "${PROJECT_SOURCE_DIR}/scripts/fetch-node.sh" linux --where
    OUTPUT_VARIABLE _pinned_node_dir OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _pinned_node_rc)
  if(_pinned_node_rc EQUAL 0)
    set(PARLEVO_PINNED_NODE "${_pinned_node_dir}/bin/node")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/packaging/windows/node.pin")
endif()
if(PARLEVO_PINNED_NODE)
  target_compile_definitions(parlevo_whatsapp_bridge PRIVATE PARLEVO_PINNED_NODE="${PARLEVO_PINNED_NODE}")
endif()
