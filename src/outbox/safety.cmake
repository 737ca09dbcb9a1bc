# The outbox's safety pieces: pacing governor, recipient normalisation, number verdicts and
# variation health. parlevo_outbox links this library.
parlevo_module(outbox_safety
  SOURCES governor.cpp recipient.cpp verdicts.cpp variation.cpp
  DEPS parlevo_base parlevo_kv
  TESTS governor_test.cpp recipient_test.cpp verdicts_test.cpp variation_test.cpp
  TEST_DEPS parlevo_host_testing)
