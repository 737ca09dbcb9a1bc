# The bridge to the Node WhatsApp child process (wa-bridge/), as a library of its own so that
# only the programs that talk to real WhatsApp link it.
parlevo_module(whatsapp_bridge
  SOURCES bridge_library.cpp
  DEPS parlevo_whatsapp parlevo_platform parlevo_base nlohmann_json::nlohmann_json OpenSSL::Crypto Threads::Threads
  TESTS bridge_library_test.cpp
  TEST_DEPS parlevo_host_testing)
# The source tree's bridge, for programs run from the build folder.
target_compile_definitions(parlevo_whatsapp_bridge PRIVATE PARLEVO_BRIDGE_SOURCE_DIR="${PROJECT_SOURCE_DIR}/wa-bridge")
if(TARGET whatsapp_bridge_test)
  target_compile_definitions(whatsapp_bridge_test PRIVATE
    PARLEVO_FAKE_BRIDGE="${PROJECT_SOURCE_DIR}/wa-bridge/testdata/fake-bridge.mjs")
endif()
