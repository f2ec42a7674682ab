# Turns a text file into a header holding it as one raw string: cmake -DIN= -DOUT= -DNAME= -P
file(READ "${IN}" content)
string(FIND "${content}" ")ovikjs\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} contains the raw-string delimiter")
endif()
file(WRITE "${OUT}.tmp" "// Generated from ${IN}; do not edit.\n#pragma once\n#include <string_view>\nnamespace ovik::shell {\ninline constexpr std::string_view ${NAME} = R\"ovikjs(${content})ovikjs\";\n}\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
