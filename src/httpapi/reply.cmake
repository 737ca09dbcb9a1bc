# JSON replies, request reading and the route table that every API handler builds on.
set(_reply_dir ${CMAKE_CURRENT_LIST_DIR})
parlevo_module(httpapi_reply
  SOURCES ${_reply_dir}/reply.cpp ${_reply_dir}/router.cpp
  DEPS parlevo_base parlevo_loopback parlevo_httplib
  TESTS ${_reply_dir}/reply_test.cpp ${_reply_dir}/router_test.cpp)
