# The installed files and the Debian package of the three programs.
include(GNUInstallDirs)
set(ZORVEL_MAINTAINER "zorvel developers <zorvel@example.org>" CACHE STRING
    "The package's maintainer: name and mail address")
set(doc_dir ${CMAKE_INSTALL_DATADIR}/doc/zorvel)
install(TARGETS zorvel zorvel-replay zorvel-snapshot RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Manual pages and the changelog go compressed, as Debian has them; the
# other programs' pages are links to zorvel's. The page's footer and its
# --version line name the project's version.
find_program(GZIP gzip REQUIRED)
set(packaged ${PROJECT_BINARY_DIR}/packaged)
configure_file(man/man1/zorvel.1 ${packaged}/zorvel.1 @ONLY)
add_custom_command(OUTPUT ${packaged}/zorvel.1.gz ${packaged}/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${packaged}
  COMMAND ${GZIP} -9nc ${packaged}/zorvel.1 > ${packaged}/zorvel.1.gz
  COMMAND ${GZIP} -9nc ${PROJECT_SOURCE_DIR}/packaging/changelog > ${packaged}/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E create_symlink zorvel.1.gz ${packaged}/zorvel-replay.1.gz
  COMMAND ${CMAKE_COMMAND} -E create_symlink zorvel.1.gz ${packaged}/zorvel-snapshot.1.gz
  COMMAND ${CMAKE_COMMAND} -E create_symlink zorvel ${packaged}/zorvel-replay.completion
  DEPENDS ${packaged}/zorvel.1 packaging/changelog
  COMMENT "Compressing the manual page and the changelog, linking the second names")
add_custom_target(zorvel_packaged_docs ALL DEPENDS ${packaged}/zorvel.1.gz ${packaged}/changelog.gz)
install(FILES ${packaged}/zorvel.1.gz ${packaged}/zorvel-replay.1.gz ${packaged}/zorvel-snapshot.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${packaged}/changelog.gz packaging/copyright DESTINATION ${doc_dir})
# One completion file serves zorvel and zorvel-replay, under both names.
set(completions_dir ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES completions/zorvel completions/zorvel-snapshot DESTINATION ${completions_dir})
install(FILES ${packaged}/zorvel-replay.completion DESTINATION ${completions_dir} RENAME zorvel-replay)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zorvel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${ZORVEL_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "list processes, their threads and their tree, OS/2 style")
set(CPACK_PACKAGE_DESCRIPTION
    "zorvel takes one snapshot of the system's processes and prints a
fixed-column listing (id, parent, Mod#, program name, children, threads
by state), optionally the full program names and an indented process
tree drawn with box characters.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The source packages of the static C++ runtime, for Built-Using.
set(built_using "")
find_program(DPKG_QUERY dpkg-query)
if(NOT ZORVEL_SANITIZE_ANY AND DPKG_QUERY)
  foreach(runtime libstdc++.a libgcc_eh.a)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${runtime}
                    OUTPUT_VARIABLE runtime_file OUTPUT_STRIP_TRAILING_WHITESPACE)
    file(REAL_PATH "${runtime_file}" runtime_file)
    execute_process(COMMAND ${DPKG_QUERY} --search "${runtime_file}"
                    OUTPUT_VARIABLE owner OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    string(REGEX REPLACE ":.*" "" owner "${owner}")
    if(owner)
      execute_process(COMMAND ${DPKG_QUERY} --show "--showformat=\${source:Package} (= \${source:Version})"
                              ${owner}
                      OUTPUT_VARIABLE source ERROR_QUIET)
      list(APPEND built_using "${source}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES built_using)
  list(JOIN built_using ", " built_using)
endif()
set(CPACK_ZORVEL_BUILT_USING "${built_using}")
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/built_using.cmake)
# A package only of a build with the system-call filter.
set(CPACK_ZORVEL_SYSTEM_CALL_FILTER ${ZORVEL_SYSTEM_CALL_FILTER})
set(CPACK_ZORVEL_NO_FILTER_REASON "${no_filter_reason}")
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/packaging/package_checks.cmake)
include(CPack)
