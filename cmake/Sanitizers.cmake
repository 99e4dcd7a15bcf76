# Sanitizers apply to everything we compile, tests included, so that a fault
# in library code reached from a test is reported where it happens.
if(HALCYX_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
elseif(HALCYX_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT HALCYX_SANITIZE STREQUAL "")
  message(FATAL_ERROR "HALCYX_SANITIZE must be empty, 'address' or 'thread'")
endif()
