# Installs the build tree into a fresh prefix, then builds examples/consumer against it twice, once
# through find_package(iq) and once through pkg-config, and runs both programs.
#   cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... -P consumer_test.cmake
cmake_minimum_required(VERSION 3.22)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

foreach(f include/iq.h lib/libiq_cpu.so lib/libiq_cpu_avx2.so lib/libiq_cpu_avx512.so lib/cmake/iq/iqConfig.cmake
          lib/cmake/iq/iqConfigVersion.cmake lib/cmake/iq/iqTargets.cmake lib/pkgconfig/iq.pc)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "cmake --install did not write ${f}")
  endif()
endforeach()

# find_package(iq) from a project that knows nothing of this repository.
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/examples/consumer -B ${WORK_DIR}/cmake_build -G Ninja
    -DCMAKE_PREFIX_PATH=${prefix})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake_build)
run(${WORK_DIR}/cmake_build/iq_consumer)
set(cmake_output "${run_output}")
message(STATUS "find_package consumer: ${cmake_output}")

# pkg-config, with the installation moved elsewhere: the .pc file finds its prefix by itself.
file(RENAME ${prefix} ${WORK_DIR}/moved)
set(ENV{PKG_CONFIG_PATH} ${WORK_DIR}/moved/lib/pkgconfig)
run(pkg-config --cflags --libs iq)
separate_arguments(flags UNIX_COMMAND "${run_output}")
run(pkg-config --variable=libdir iq)
string(STRIP "${run_output}" libdir)
run(cc ${SOURCE_DIR}/examples/consumer/consumer.c ${flags} -lm -Wl,-rpath,${libdir}
    -o ${WORK_DIR}/pkg_config_consumer)
run(${WORK_DIR}/pkg_config_consumer)
message(STATUS "pkg-config consumer: ${run_output}")
if(NOT run_output STREQUAL cmake_output)
  message(FATAL_ERROR "the two consumers disagree:\n${cmake_output}\n${run_output}")
endif()
