# The built-in root certificates: Debian's copy of Mozilla's set, compiled
# into the base library so that no certificate file of the system is read at run time.
set(KELTO_MOZILLA_CERT_DIR "/usr/share/ca-certificates/mozilla" CACHE PATH
  "Folder of Mozilla's root certificates (Debian package ca-certificates)")
file(GLOB KELTO_MOZILLA_CERTS CONFIGURE_DEPENDS ${KELTO_MOZILLA_CERT_DIR}/*.crt)
list(SORT KELTO_MOZILLA_CERTS)
list(LENGTH KELTO_MOZILLA_CERTS kelto_cert_count)
if(kelto_cert_count LESS 50)
  message(FATAL_ERROR "Mozilla root certificates not found in ${KELTO_MOZILLA_CERT_DIR}; install ca-certificates")
endif()
set(KELTO_ROOTS_CPP ${CMAKE_BINARY_DIR}/generated/platform/http/root_certificates.cpp)
add_custom_command(
  OUTPUT ${KELTO_ROOTS_CPP}
  COMMAND ${CMAKE_COMMAND} -DOUTPUT=${KELTO_ROOTS_CPP} -DCERT_DIR=${KELTO_MOZILLA_CERT_DIR}
    -P ${CMAKE_SOURCE_DIR}/cmake/root_certificates_write.cmake
  DEPENDS ${KELTO_MOZILLA_CERTS} ${CMAKE_SOURCE_DIR}/cmake/root_certificates_write.cmake
  COMMENT "Embedding the root certificates"
  VERBATIM)
target_sources(kelto_base PRIVATE ${KELTO_ROOTS_CPP})
