# Read by cpack before it makes the package: zorvel is packaged only with
# its whole sandbox, the system-call filter included.
if(NOT CPACK_ZORVEL_SYSTEM_CALL_FILTER)
  message(FATAL_ERROR
    "No package of this build: ${CPACK_ZORVEL_NO_FILTER_REASON}, so it has no system-call filter. "
    "A package needs libseccomp-dev (Debian: apt-get install libseccomp-dev) and a build "
    "configured without -DZORVEL_SANITIZE=ON and without -DZORVEL_SANDBOX=OFF.")
endif()
