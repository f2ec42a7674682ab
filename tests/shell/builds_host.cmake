# Building the target ovik must build ovik-host: the application registers the host with the
# browsers at every start, and a start command that builds only ovik would leave it missing.
#   cmake -DNINJA=<ninja> -DBUILD=<build folder> -DHOST=<ovik-host's file> -P builds_host.cmake
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${NINJA} -C ${BUILD} -t inputs ovik
                OUTPUT_VARIABLE inputs RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "ninja could not list what ovik is built from")
endif()
file(RELATIVE_PATH host ${BUILD} ${HOST})
string(REPLACE "\n" ";" inputs "${inputs}")
if(NOT host IN_LIST inputs)
  message(FATAL_ERROR "building ovik does not build ${host}")
endif()
