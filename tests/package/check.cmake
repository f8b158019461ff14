# Installs the built zevra into a fresh prefix, builds the program of
# tests/package against it with find_package(zevra) and runs it.
# cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... -P check.cmake
file(REMOVE_RECURSE ${WORK_DIR})
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed (${status}): ${ARGN}\n${out}\n${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}/prefix)
foreach(installed include/zevra/HOGDetect.h include/zevra/Report.h bin/zevra_detect
        bin/zevra_train_svm share/zevra/models/default.yml)
  if(NOT EXISTS ${WORK_DIR}/prefix/${installed})
    message(FATAL_ERROR "not installed: ${installed}")
  endif()
endforeach()
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/package -B ${WORK_DIR}/build
    -DCMAKE_PREFIX_PATH=${WORK_DIR}/prefix -DCMAKE_BUILD_TYPE=Release)
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build)
run(${WORK_DIR}/build/consumer)
set(expected "version 1.0.0, model window 32 x 32\n(2, 3) (3, 3) (4, 3) (5, 3) \n"
             "caught: Error: classifier file /nonexistent/model.yml cannot be read\n")
string(CONCAT expected ${expected})
if(NOT out STREQUAL expected)
  message(FATAL_ERROR "unexpected output:\n${out}\nexpected:\n${expected}")
endif()
run(${WORK_DIR}/prefix/bin/zevra_detect --version)
if(NOT out STREQUAL "zevra_detect 1.0.0\n")
  message(FATAL_ERROR "unexpected version line: ${out}")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
message(STATUS "installed package builds and runs an outside program")
