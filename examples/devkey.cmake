# The build's development signing key for the example packages, made once
# per build directory: KEY (PKCS #8 PEM, mode 0600) and KEY.pub (the public
# key as 64 hex digits, the form VESKARINE_MINION_TRUSTED_KEYS takes).
#
#   cmake -DVESPACK=... -DKEY=... -P devkey.cmake
if(EXISTS "${KEY}" AND EXISTS "${KEY}.pub")
  return()
endif()
# vespack never replaces a key file; a key without its public half is
# replaced as a whole.
file(REMOVE "${KEY}" "${KEY}.pub")
execute_process(COMMAND "${VESPACK}" keygen -o "${KEY}" OUTPUT_VARIABLE pub RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "vespack keygen failed")
endif()
string(STRIP "${pub}" pub)
file(WRITE "${KEY}.pub" "${pub}\n")
