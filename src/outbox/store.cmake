# The outbox's store, claim and dispatch loop; the safety pieces come from parlevo_outbox_safety.
parlevo_module(outbox
  SOURCES item.cpp store_index.cpp outbox.cpp dispatch.cpp partial_send.cpp receipts.cpp
  DEPS parlevo_base parlevo_kv parlevo_outbox_safety
  TESTS item_test.cpp outbox_test.cpp dispatch_test.cpp receipts_test.cpp
  TEST_DEPS parlevo_host_testing)
