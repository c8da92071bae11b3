# Read by ctest after the test binaries' discovered tests (each binary's list
# is in test_<subsystem>_TESTS). The sweeps that run every failure in a child
# process are one test per share, named AllocationFailures/<suite>.Sweep/...:
# each run forks the test process and checks the child for leaks, work that
# barely runs side by side. Measured in the sanitizer build on an idle 8-core
# virtual machine, one share took 2.9 s alone, 4.9 s with another beside it,
# 9.3 s four at once and 19.8 s eight at once. So no more than two run at once
# (two locks, taken in turn): that keeps nearly all the throughput, each share
# short, and six slots for the other tests. They start first (COST), the other
# tests filling the remaining slots beside them.
set(nq_sweep_locks 2)
set(nq_sweep 0)
get_cmake_property(nq_variables VARIABLES)
foreach(nq_list IN LISTS nq_variables)
  if(NOT nq_list MATCHES "^test_.*_TESTS$")
    continue()
  endif()
  foreach(nq_test IN LISTS ${nq_list})
    if(nq_test MATCHES "^AllocationFailures/")
      math(EXPR nq_lock "${nq_sweep} % ${nq_sweep_locks}")
      set_tests_properties("${nq_test}" PROPERTIES RESOURCE_LOCK isolated_sweep_${nq_lock} COST 1000)
      math(EXPR nq_sweep "${nq_sweep} + 1")
    endif()
  endforeach()
endforeach()
