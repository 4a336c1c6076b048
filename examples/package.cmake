# Stages one example minion (its binary under bin/, its manifest and, if it
# has one, its panel directory) and packs it with vespack, then signs the
# package with the build's development key.
#
#   cmake -DVESPACK=... -DNAME=... -DBINARY=... -DSOURCE=<example dir>
#         -DOUT_DIR=... -DKEY=... -P package.cmake
#
# With -DVERSION=V the package is the same minion under another version:
# the manifest's "version" becomes V and its entry point bin/ and the
# binary's file name (a test's variants of one minion are made this way).
#
# Produces OUT_DIR/NAME.vkpkg and OUT_DIR/NAME.vkpkg.sig ("digest <hex>"
# and "signature <hex>" lines, as `vespack sign` prints them).
set(stage "${OUT_DIR}/${NAME}.stage")
file(REMOVE_RECURSE "${stage}")
file(MAKE_DIRECTORY "${stage}/bin")
file(COPY "${BINARY}" DESTINATION "${stage}/bin"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
if(DEFINED VERSION)
  file(READ "${SOURCE}/manifest.json" manifest)
  get_filename_component(binary_name "${BINARY}" NAME)
  string(REGEX REPLACE "\"version\": *\"[^\"]*\"" "\"version\": \"${VERSION}\"" manifest "${manifest}")
  string(REGEX REPLACE "\"entryPoint\": *\"[^\"]*\"" "\"entryPoint\": \"bin/${binary_name}\"" manifest
                       "${manifest}")
  file(WRITE "${stage}/manifest.json" "${manifest}")
  file(CHMOD "${stage}/manifest.json" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
else()
  file(COPY "${SOURCE}/manifest.json" DESTINATION "${stage}"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endif()
if(EXISTS "${SOURCE}/panel")
  file(COPY "${SOURCE}/panel" DESTINATION "${stage}"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
       DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endif()

execute_process(COMMAND "${VESPACK}" build "${stage}" -o "${OUT_DIR}/${NAME}.vkpkg" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "vespack build of ${NAME} failed")
endif()
execute_process(COMMAND "${VESPACK}" sign "${OUT_DIR}/${NAME}.vkpkg" --key "${KEY}"
                OUTPUT_FILE "${OUT_DIR}/${NAME}.vkpkg.sig" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "vespack sign of ${NAME} failed")
endif()
