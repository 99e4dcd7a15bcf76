# halcyx_keyserver_settings(TARGET) gives TARGET the generated header
# "keyserver_build_settings.h" with the key-server PKI values of this build,
# the constants of halcyx::build_settings: each an empty text unless the
# cache variables HALCYX_KEYSERVER_TRUST_ANCHOR_FILE, HALCYX_KEYSERVER_PKI_NAME
# and HALCYX_KEYSERVER_DOMAIN set it. Only the code that makes the default
# settings includes it.
function(halcyx_keyserver_settings target)
  set(anchor_pem "")
  if(HALCYX_KEYSERVER_TRUST_ANCHOR_FILE)
    if(NOT EXISTS "${HALCYX_KEYSERVER_TRUST_ANCHOR_FILE}")
      message(FATAL_ERROR
        "HALCYX_KEYSERVER_TRUST_ANCHOR_FILE: no file ${HALCYX_KEYSERVER_TRUST_ANCHOR_FILE}")
    endif()
    file(READ "${HALCYX_KEYSERVER_TRUST_ANCHOR_FILE}" anchor_pem)
    # Exactly one certificate block and nothing else: the text goes into a
    # raw string literal, so it must not be able to end it.
    string(REGEX MATCHALL "-----BEGIN CERTIFICATE-----" begins "${anchor_pem}")
    list(LENGTH begins begin_count)
    if(NOT begin_count EQUAL 1 OR NOT anchor_pem MATCHES
       "^-----BEGIN CERTIFICATE-----\n[A-Za-z0-9+/=\n]+-----END CERTIFICATE-----\n?$")
      message(FATAL_ERROR "HALCYX_KEYSERVER_TRUST_ANCHOR_FILE must hold one PEM certificate")
    endif()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
                 "${HALCYX_KEYSERVER_TRUST_ANCHOR_FILE}")
  endif()
  foreach(var HALCYX_KEYSERVER_PKI_NAME HALCYX_KEYSERVER_DOMAIN)
    if(NOT "${${var}}" STREQUAL "" AND NOT "${${var}}" MATCHES "^[a-z0-9]([a-z0-9.-]*[a-z0-9])?$")
      message(FATAL_ERROR "${var} must be a lower-case host or domain name")
    endif()
  endforeach()
  set(HALCYX_KEYSERVER_TRUST_ANCHOR_PEM_TEXT "${anchor_pem}")
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/keyserver_settings)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/keyserver_build_settings.h.in
                 ${dir}/keyserver_build_settings.h @ONLY)
  target_include_directories(${target} PRIVATE ${dir})
endfunction()
