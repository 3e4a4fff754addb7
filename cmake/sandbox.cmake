# The sandbox, decided once for the programs, their tests and the package:
#   ZORVEL_SANDBOXED          no new privileges and Landlock, which need no
#                             library;
#   ZORVEL_SYSTEM_CALL_FILTER the seccomp filter besides (libseccomp).
# The sanitizer builds leave the whole sandbox out: their runtimes read /proc
# and make system calls of their own at exit.
string(TOUPPER "${ZORVEL_SANDBOX}" sandbox_choice)
if(NOT sandbox_choice MATCHES "^(AUTO|ON|OFF)$")
  message(FATAL_ERROR "ZORVEL_SANDBOX is AUTO, ON or OFF, not \"${ZORVEL_SANDBOX}\"")
endif()
set(ZORVEL_SANDBOXED OFF)
set(ZORVEL_SYSTEM_CALL_FILTER OFF)
set(no_filter_reason "")
if(ZORVEL_SANITIZE_ANY)
  set(no_filter_reason "the sanitizer builds leave the sandbox out")
elseif(sandbox_choice STREQUAL "OFF")
  set(no_filter_reason "it is configured with -DZORVEL_SANDBOX=OFF")
else()
  set(ZORVEL_SANDBOXED ON)
  find_path(LIBSECCOMP_INCLUDE_DIR seccomp.h)
  # The shared library, so that the system's updates to it reach the recorder,
  # the one program that links it.
  find_library(LIBSECCOMP_LIBRARY NAMES libseccomp.so seccomp)
  set(seccomp_missing "libseccomp is missing (Debian: apt-get install libseccomp-dev)")
  if(EXISTS "${LIBSECCOMP_INCLUDE_DIR}/seccomp.h" AND EXISTS "${LIBSECCOMP_LIBRARY}")
    set(ZORVEL_SYSTEM_CALL_FILTER ON)
  elseif(sandbox_choice STREQUAL "ON")
    message(FATAL_ERROR "${seccomp_missing}, and -DZORVEL_SANDBOX=ON needs it; "
                        "configure with -DZORVEL_SANDBOX=AUTO to build without the system-call filter")
  else()
    set(no_filter_reason "it is built without libseccomp-dev")
    message(WARNING "${seccomp_missing}: the programs are built without the system-call filter "
                    "(no new privileges and Landlock still apply), and no package can be made")
  endif()
endif()

if(ZORVEL_SYSTEM_CALL_FILTER)
  # The readers' filters are built by libseccomp when the programs are
  # built, into BPF that the readers load themselves; only the recorder,
  # whose filters name descriptors known when it runs, links libseccomp.
  add_executable(export_reading_filters
    platform/linux/export_reading_filters.cpp platform/linux/sandbox_rules.cpp)
  target_include_directories(export_reading_filters PRIVATE ${LIBSECCOMP_INCLUDE_DIR})
  target_link_libraries(export_reading_filters PRIVATE zorvel_settings ${LIBSECCOMP_LIBRARY})
  set(reading_filters ${PROJECT_BINARY_DIR}/generated/reading_filters.h)
  add_custom_command(OUTPUT ${reading_filters}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/generated
    COMMAND export_reading_filters ${reading_filters}
    DEPENDS export_reading_filters
    COMMENT "Exporting the readers' seccomp filters")
  zorvel_library(zorvel_sandbox
    platform/linux/sandbox.cpp platform/linux/landlock.cpp ${reading_filters})
  target_include_directories(zorvel_sandbox PRIVATE ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(zorvel_sandbox PUBLIC zorvel_locale_text)
  zorvel_library(zorvel_recording_sandbox
    platform/linux/recording_sandbox.cpp platform/linux/sandbox_rules.cpp)
  target_include_directories(zorvel_recording_sandbox PRIVATE ${LIBSECCOMP_INCLUDE_DIR})
  target_link_libraries(zorvel_recording_sandbox PUBLIC zorvel_sandbox ${LIBSECCOMP_LIBRARY})
elseif(ZORVEL_SANDBOXED)
  # The recorder's steps are in the same file as the readers'.
  zorvel_library(zorvel_sandbox platform/linux/sandbox_no_filter.cpp platform/linux/landlock.cpp)
  target_link_libraries(zorvel_sandbox PUBLIC zorvel_locale_text)
  add_library(zorvel_recording_sandbox INTERFACE)
  target_link_libraries(zorvel_recording_sandbox INTERFACE zorvel_sandbox)
  set_property(GLOBAL APPEND PROPERTY ZORVEL_LIBRARIES zorvel_recording_sandbox)
else()
  zorvel_library(zorvel_sandbox platform/sandbox_off.cpp)
  add_library(zorvel_recording_sandbox INTERFACE)
  target_link_libraries(zorvel_recording_sandbox INTERFACE zorvel_sandbox)
  set_property(GLOBAL APPEND PROPERTY ZORVEL_LIBRARIES zorvel_recording_sandbox)
endif()
