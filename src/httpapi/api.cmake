# The API's own pieces: message templates, request checks, the QR image and the self-test.
# Sources are named from this file's folder so that it works from whichever list includes it.
set(_api_dir ${CMAKE_CURRENT_LIST_DIR})
parlevo_module(httpapi_core
  SOURCES ${_api_dir}/templates.cpp ${_api_dir}/validate.cpp ${_api_dir}/qr.cpp ${_api_dir}/diagnostics.cpp
  DEPS parlevo_text parlevo_platform parlevo_base PkgConfig::RE2 OpenSSL::Crypto PkgConfig::QRENCODE PkgConfig::PNG parlevo_httplib
  TESTS ${_api_dir}/templates_test.cpp ${_api_dir}/validate_test.cpp ${_api_dir}/qr_test.cpp ${_api_dir}/diagnostics_test.cpp
  TEST_DEPS parlevo_platform_testing)
# The internet self-test dials this address unless PARLEVO_INTERNET_PROBE says otherwise.
target_compile_definitions(parlevo_httpapi_core PRIVATE PARLEVO_INTERNET_PROBE_DEFAULT="${PARLEVO_INTERNET_PROBE_DEFAULT}")

# State, routes and handlers: they need the outbox, the WhatsApp capability sets, the platform and
# the reply helpers, so they are built once those modules are.
if(TARGET parlevo_outbox AND TARGET parlevo_whatsapp AND TARGET parlevo_platform)
  parlevo_module(httpapi
    SOURCES ${_api_dir}/state.cpp ${_api_dir}/routes.cpp ${_api_dir}/handlers_send.cpp ${_api_dir}/handlers_queue.cpp
            ${_api_dir}/handlers_status.cpp ${_api_dir}/handlers_cluster.cpp
            ${_api_dir}/handlers_reminders.cpp ${_api_dir}/handlers_pair_phone.cpp
    DEPS parlevo_httpapi_core parlevo_loopback parlevo_outbox parlevo_whatsapp parlevo_platform parlevo_cluster
         parlevo_reminder
    TESTS ${_api_dir}/state_test.cpp ${_api_dir}/handlers_reminders_test.cpp
    TEST_DEPS parlevo_tally_testing)
endif()
