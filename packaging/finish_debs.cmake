# Run by CPack after it made the packages (CPACK_POST_BUILD_SCRIPTS): each package gets
# its Multi-Arch field, libraries and development files "same", the tools "foreign".
foreach(DEB IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(DEB_NAME "${DEB}" NAME)
  if(DEB_NAME MATCHES "^coopkit-tools_")
    set(MULTIARCH foreign)
  else()
    set(MULTIARCH same)
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${COOPKIT_SOURCE_DATE_EPOCH}
                          sh ${COOPKIT_PACKAGING_DIR}/finish_deb.sh "${DEB}" ${MULTIARCH}
                  RESULT_VARIABLE RESULT)
  if(NOT RESULT EQUAL 0)
    message(FATAL_ERROR "finishing ${DEB_NAME} failed")
  endif()
endforeach()
