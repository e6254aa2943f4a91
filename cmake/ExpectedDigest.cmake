# The digest of the one program the service may start is fixed when the service is built.
#   QUILLMAR_EXPECTED_SHA256  64 lowercase hex digits, or
#   QUILLMAR_APPROVED_PROGRAM a file whose SHA-256 the build computes (re-hashed when it changes).
# With neither, the build approves the project's example program.
set(QUILLMAR_EXPECTED_SHA256 "" CACHE STRING "SHA-256 digest (64 lowercase hex digits) of the approved program")
set(QUILLMAR_APPROVED_PROGRAM "" CACHE FILEPATH "File whose SHA-256 digest the service approves")

if(QUILLMAR_EXPECTED_SHA256 AND QUILLMAR_APPROVED_PROGRAM)
  message(FATAL_ERROR "Set QUILLMAR_EXPECTED_SHA256 or QUILLMAR_APPROVED_PROGRAM, not both.")
endif()
if(QUILLMAR_EXPECTED_SHA256 AND NOT QUILLMAR_EXPECTED_SHA256 MATCHES "^[0-9a-f]+$")
  message(FATAL_ERROR "QUILLMAR_EXPECTED_SHA256 must be 64 lowercase hex digits (0-9, a-f); "
                      "got '${QUILLMAR_EXPECTED_SHA256}'.")
endif()
if(QUILLMAR_EXPECTED_SHA256)
  string(LENGTH "${QUILLMAR_EXPECTED_SHA256}" digest_length)
  if(NOT digest_length EQUAL 64)
    message(FATAL_ERROR "QUILLMAR_EXPECTED_SHA256 must be exactly 64 lowercase hex digits; "
                        "got ${digest_length} characters.")
  endif()
endif()
if(QUILLMAR_APPROVED_PROGRAM AND NOT EXISTS "${QUILLMAR_APPROVED_PROGRAM}")
  message(FATAL_ERROR "QUILLMAR_APPROVED_PROGRAM names no file: '${QUILLMAR_APPROVED_PROGRAM}'.")
endif()

set(QUILLMAR_DIGEST_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/write_digest_source.cmake")

# quillmar_digest_source(<out-var> <name> DIGEST <hex> | FILE <path-or-genex> [DEPENDS <deps>...])
# Generates a translation unit that defines EXPECTED_SHA256 and stores its path in <out-var>.
function(quillmar_digest_source out_var name)
  cmake_parse_arguments(ARG "" "DIGEST;FILE" "DEPENDS" ${ARGN})
  set(output "${CMAKE_BINARY_DIR}/generated/expected_sha256_${name}.cpp")
  if(ARG_DIGEST)
    execute_process(COMMAND ${CMAKE_COMMAND} -DDIGEST=${ARG_DIGEST} -DOUTPUT=${output}
                            -P ${QUILLMAR_DIGEST_SCRIPT} COMMAND_ERROR_IS_FATAL ANY)
  else()
    add_custom_command(
      OUTPUT "${output}"
      COMMAND ${CMAKE_COMMAND} -DFILE=${ARG_FILE} -DOUTPUT=${output} -P ${QUILLMAR_DIGEST_SCRIPT}
      DEPENDS ${ARG_DEPENDS} ${QUILLMAR_DIGEST_SCRIPT}
      COMMENT "Computing the approved program's SHA-256 (${name})"
      VERBATIM)
  endif()
  set(${out_var} "${output}" PARENT_SCOPE)
endfunction()
