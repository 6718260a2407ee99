# Compiles and links run in one Ninja pool sized by the machine's memory, not only by its
# processors: the heaviest units of this tree (the TLS and server batches under the
# sanitizers, the relay) take 1.6 to 2.3 GB each, so a machine with many processors and
# 24 GB runs out of memory at `-j <processors>` and the compiler is killed half way. Each
# job is given PYLK_MEMORY_PER_JOB_MB; the pool holds what the memory allows (at least
# one job) and Ninja's own -j still caps it. The limit of the process's control group, when
# it has one, counts instead of the machine's memory.
set(PYLK_MEMORY_PER_JOB_MB 3072 CACHE STRING "Memory a compile or link job may take, for sizing the build's job pool")
set(PYLK_BUILD_JOBS 0 CACHE STRING "Compile and link jobs at once (0: as many as the memory allows)")

if(CMAKE_GENERATOR MATCHES "Ninja")
  if(PYLK_BUILD_JOBS GREATER 0)
    set(pool_size ${PYLK_BUILD_JOBS})
  else()
    cmake_host_system_information(RESULT memory_mb QUERY TOTAL_PHYSICAL_MEMORY)
    foreach(limit_file /sys/fs/cgroup/memory.max /sys/fs/cgroup/memory/memory.limit_in_bytes)
      if(EXISTS ${limit_file})
        file(READ ${limit_file} limit)
        string(STRIP "${limit}" limit)
        # "max", or a number of bytes (cgroup v1 writes a huge one for "no limit").
        if(limit MATCHES "^[0-9]+$" AND NOT limit MATCHES "^[0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9]")
          math(EXPR limit_mb "${limit} / 1048576")
          if(limit_mb LESS memory_mb)
            set(memory_mb ${limit_mb})
          endif()
        endif()
      endif()
    endforeach()
    math(EXPR pool_size "${memory_mb} / ${PYLK_MEMORY_PER_JOB_MB}")
    if(pool_size LESS 1)
      set(pool_size 1)
    endif()
  endif()
  set_property(GLOBAL APPEND PROPERTY JOB_POOLS memory_bound=${pool_size})
  set(CMAKE_JOB_POOL_COMPILE memory_bound)
  set(CMAKE_JOB_POOL_LINK memory_bound)
  message(STATUS "Build jobs at once: at most ${pool_size} (memory)")
endif()
