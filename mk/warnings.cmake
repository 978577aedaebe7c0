# The one warnings setting of every target of ours, host and AArch64 alike.
# A continuous-integration run (CI=true) makes them errors, so that no
# warning lands; elsewhere they stay warnings, so that a newer compiler's
# new ones do not stop a user's build. -Werror=return-type always: falling
# off the end of a function that returns a value is undefined behaviour the
# optimiser exploits.
if(DEFINED ENV{CI} AND "$ENV{CI}" STREQUAL "true")
  set(zq_werror_default ON)
else()
  set(zq_werror_default OFF)
endif()
option(ZQ_WERROR "Treat compiler warnings as errors (default: on when CI=true)" ${zq_werror_default})

set(ZQ_WARNING_FLAGS -Wall -Wextra -Werror=return-type)
if(ZQ_WERROR)
  list(APPEND ZQ_WARNING_FLAGS -Werror)
endif()
