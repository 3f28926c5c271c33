# Authenticode signing of the Windows build. The exe and the installer are signed with QB_SIGNING_CERT
# (the signer's certificate chain, PEM) and QB_SIGNING_KEY (its key, PEM). Without them the build makes a
# throw-away test identity in its own folder (installer/make-test-signer; never committed, CI makes a new
# one on every run) and the tests trust its root. The updater trusts the signer's key pin
# (QB_INSTALLER_SIGNER_KEYS) unless the pins are given.
#   QB_SIGN_CERT_FILE, QB_SIGN_KEY_FILE: what the installer target signs with
#   QB_TEST_SIGNER_DIR: the test identity's folder (test-root.pem, other-signer.*), when it is one
if(NOT WIN32)
  return()
endif()
set(QB_SIGNING_CERT "" CACHE FILEPATH "Authenticode signer certificate chain (PEM); empty: a test identity")
set(QB_SIGNING_KEY "" CACHE FILEPATH "Authenticode signer key (PEM)")
find_program(QB_OPENSSL openssl REQUIRED)
if(QB_SIGNING_CERT AND QB_SIGNING_KEY)
  set(QB_SIGN_CERT_FILE ${QB_SIGNING_CERT})
  set(QB_SIGN_KEY_FILE ${QB_SIGNING_KEY})
  unset(QB_TEST_SIGNER_DIR)
else()
  set(QB_TEST_SIGNER_DIR ${CMAKE_BINARY_DIR}/test-signer)
  if(NOT EXISTS ${QB_TEST_SIGNER_DIR}/signer-pin.txt)
    execute_process(COMMAND ${PROJECT_SOURCE_DIR}/installer/make-test-signer ${QB_TEST_SIGNER_DIR}
                    RESULT_VARIABLE qb_signer_rc)
    if(NOT qb_signer_rc EQUAL 0)
      message(FATAL_ERROR "installer/make-test-signer failed (${qb_signer_rc})")
    endif()
  endif()
  set(QB_SIGN_CERT_FILE ${QB_TEST_SIGNER_DIR}/signer.pem)
  set(QB_SIGN_KEY_FILE ${QB_TEST_SIGNER_DIR}/signer.key)
endif()
# The pin of the signer's public key, as the README says to compute it.
execute_process(
  COMMAND sh -c "'${QB_OPENSSL}' x509 -in '${QB_SIGN_CERT_FILE}' -pubkey -noout | '${QB_OPENSSL}' pkey -pubin -outform der | '${QB_OPENSSL}' dgst -sha256 -r | cut -d' ' -f1"
  OUTPUT_VARIABLE QB_SIGNER_PIN OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE qb_pin_rc)
if(NOT qb_pin_rc EQUAL 0 OR NOT QB_SIGNER_PIN MATCHES "^[0-9a-f]+$")
  message(FATAL_ERROR "no key pin could be read from ${QB_SIGN_CERT_FILE}")
endif()
if(NOT QB_INSTALLER_SIGNER_KEYS)
  # A plain variable: it holds for this configure run only, so a new test identity brings its new pin.
  set(QB_INSTALLER_SIGNER_KEYS ${QB_SIGNER_PIN})
endif()
