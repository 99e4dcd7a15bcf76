# The demo's key-server PKI. The demo's library is the loadable module as it
# ships, which trusts only the key-server root its build names; the demo's
# fake key server must present chains under a root that build trusts. So a
# demo build makes a root of its own, once per build folder, with the
# openssl tool: a self-signed P-256 CA of ten years, test-only, whose key
# never leaves the build folder. The build's key-server settings name that
# root, the fake key server's PKI host name (the test PKI's leaf) and its
# domain; the demo hands the root and its key to the test PKI, which issues
# the fake's intermediates and leaf under it.
set(HALCYX_DEMO_PKI_DIR ${CMAKE_BINARY_DIR}/demo-pki)
set(HALCYX_DEMO_KEYSERVER_PKI_NAME keys.example.test)
set(HALCYX_DEMO_KEYSERVER_DOMAIN example.test)

foreach(var HALCYX_KEYSERVER_TRUST_ANCHOR_FILE HALCYX_KEYSERVER_PKI_NAME HALCYX_KEYSERVER_DOMAIN)
  if(NOT "${${var}}" STREQUAL "")
    message(FATAL_ERROR "HALCYX_BUILD_DEMO sets ${var} to the demo's PKI: leave it empty")
  endif()
endforeach()

if(NOT EXISTS ${HALCYX_DEMO_PKI_DIR}/root.pem OR NOT EXISTS ${HALCYX_DEMO_PKI_DIR}/root.key)
  find_program(HALCYX_OPENSSL_TOOL openssl REQUIRED)
  file(MAKE_DIRECTORY ${HALCYX_DEMO_PKI_DIR})
  # Whatever half of an earlier pair is left goes: the two are made together.
  file(REMOVE ${HALCYX_DEMO_PKI_DIR}/root.pem ${HALCYX_DEMO_PKI_DIR}/root.key)
  file(WRITE ${HALCYX_DEMO_PKI_DIR}/root.cnf
"[req]
distinguished_name = dn
prompt = no
[dn]
O = halcyx demo PKI
CN = halcyx demo root
[root]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign,digitalSignature
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
")
  # Written under temporary names first, the certificate put in place before
  # the key: a folder that holds the key holds its certificate too.
  execute_process(
    COMMAND ${HALCYX_OPENSSL_TOOL} req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256
            -nodes -sha256 -days 3650 -config root.cnf -extensions root
            -keyout root.key.new -out root.pem.new
    WORKING_DIRECTORY ${HALCYX_DEMO_PKI_DIR}
    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the demo's PKI root could not be made: ${err}")
  endif()
  file(CHMOD ${HALCYX_DEMO_PKI_DIR}/root.key.new PERMISSIONS OWNER_READ OWNER_WRITE)
  file(RENAME ${HALCYX_DEMO_PKI_DIR}/root.pem.new ${HALCYX_DEMO_PKI_DIR}/root.pem)
  file(RENAME ${HALCYX_DEMO_PKI_DIR}/root.key.new ${HALCYX_DEMO_PKI_DIR}/root.key)
endif()

set(HALCYX_KEYSERVER_TRUST_ANCHOR_FILE ${HALCYX_DEMO_PKI_DIR}/root.pem)
set(HALCYX_KEYSERVER_PKI_NAME ${HALCYX_DEMO_KEYSERVER_PKI_NAME})
set(HALCYX_KEYSERVER_DOMAIN ${HALCYX_DEMO_KEYSERVER_DOMAIN})
