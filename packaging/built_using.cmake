# Run by cpack after it made the package: adds the Built-Using field, which
# CPack has no variable for, naming the source packages of the static
# runtime the programs carry (CPACK_ZORVEL_BUILT_USING). A package it
# cannot complete is removed.
if(NOT CPACK_ZORVEL_BUILT_USING)
  return()
endif()
find_program(DPKG_DEB dpkg-deb REQUIRED)
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  set(tree "${package}.tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND ${DPKG_DEB} --raw-extract "${package}" "${tree}" RESULT_VARIABLE status)
  if(status EQUAL 0)
    file(READ "${tree}/DEBIAN/control" control)
    string(STRIP "${control}" control)
    file(WRITE "${tree}/DEBIAN/control" "${control}\nBuilt-Using: ${CPACK_ZORVEL_BUILT_USING}\n")
    execute_process(COMMAND ${DPKG_DEB} --root-owner-group --build "${tree}" "${package}"
                    OUTPUT_QUIET RESULT_VARIABLE status)
  endif()
  file(REMOVE_RECURSE "${tree}")
  if(NOT status EQUAL 0)
    file(REMOVE "${package}")
    message(FATAL_ERROR "Could not add Built-Using to ${package}")
  endif()
endforeach()
