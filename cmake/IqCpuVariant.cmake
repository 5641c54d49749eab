# One function adds a CPU build of the library from the one source list: an object library of
# the engine (tests link it to reach internal kernels) and the shared library around it.
#
#   iq_add_cpu_variant(NAME iq_cpu_avx2 FLAGS -mavx2 -mfma DEFINES IQ_CPU_AVX2)
#
# The engine sources get the variant's architecture flags. The pool and the processor query
# (IQ_CPU_BASELINE_SOURCES) never do: the AVX2 library must be able to answer iq_cpu_has_avx2 and
# run its load and unload hooks on a processor that cannot execute AVX.
# The CPU backend's headers: cpu/ (exports, pool, processor queries), cpu/engines/ (the tile grid)
# with one folder per family of tiled engines, cpu/ssimulacra2/ (its engine), cpu/vector/ (sample
# types and vector building blocks), cpu/vmaf/ (VMAF) and cpu/vmaf/vector/ (its hand-written routines).
file(GLOB iq_engine_families LIST_DIRECTORIES true CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/cpu/engines/*)
list(FILTER iq_engine_families EXCLUDE REGEX "\\.[A-Za-z]+$")
set(IQ_CPU_INCLUDE_DIRS ${PROJECT_SOURCE_DIR}/cpu ${PROJECT_SOURCE_DIR}/cpu/engines ${iq_engine_families}
    ${PROJECT_SOURCE_DIR}/cpu/ssimulacra2 ${PROJECT_SOURCE_DIR}/cpu/vector ${PROJECT_SOURCE_DIR}/cpu/vmaf
    ${PROJECT_SOURCE_DIR}/cpu/vmaf/vector)

function(iq_add_cpu_variant)
  cmake_parse_arguments(V "" "NAME" "FLAGS;DEFINES" ${ARGN})
  add_library(${V_NAME}_baseline OBJECT ${IQ_CPU_BASELINE_SOURCES})
  add_library(${V_NAME}_engine OBJECT ${IQ_CPU_ENGINE_SOURCES})
  foreach(part baseline engine)
    set(t ${V_NAME}_${part})
    target_include_directories(${t} PUBLIC ${PROJECT_SOURCE_DIR}/include ${IQ_CPU_INCLUDE_DIRS})
    target_compile_definitions(${t} PUBLIC IQ_BUILDING_LIBRARY ${V_DEFINES})
    # No errno from math functions: lets sqrt vectorise. No value of the library depends on errno.
    target_compile_options(${t} PRIVATE ${IQ_WARNINGS} -O3 -fno-math-errno -fno-trapping-math)
    set_target_properties(${t} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  endforeach()
  # Contraction is decided per build: the baseline has no fused multiply-add and fuses nothing;
  # the AVX2 build fuses every multiply-add the source spells out.
  target_compile_options(${V_NAME}_engine PRIVATE ${V_FLAGS})
  if(V_FLAGS)
    target_compile_options(${V_NAME}_engine PRIVATE -ffp-contract=fast)
  else()
    target_compile_options(${V_NAME}_engine PRIVATE -ffp-contract=off)
  endif()
  target_compile_options(${V_NAME}_baseline PRIVATE -ffp-contract=off)

  add_library(${V_NAME} SHARED $<TARGET_OBJECTS:${V_NAME}_baseline> $<TARGET_OBJECTS:${V_NAME}_engine>)
  find_package(Threads REQUIRED)
  target_link_libraries(${V_NAME} PRIVATE Threads::Threads)
  target_include_directories(${V_NAME} PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
                             $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_link_options(${V_NAME} PRIVATE ${IQ_NO_UNDEFINED} -Wl,--version-script=${PROJECT_SOURCE_DIR}/cpu/exports.map)
  set_target_properties(${V_NAME} PROPERTIES LINK_DEPENDS ${PROJECT_SOURCE_DIR}/cpu/exports.map)
  install(TARGETS ${V_NAME} EXPORT iqTargets LIBRARY DESTINATION ${IQ_INSTALL_LIBDIR})
endfunction()
