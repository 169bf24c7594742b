# Turns a file into a C++ array at build time: cmake -DINPUT=... -DOUTPUT=... -DNAME=... -P embed.cmake
file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
get_filename_component(source "${INPUT}" NAME)
file(WRITE "${OUTPUT}.new" "/* Made at build time from ${source}. */\n#include <cstddef>\n"
  "extern const char ${NAME}[] = {${bytes}};\nextern const size_t ${NAME}size = sizeof ${NAME};\n")
file(RENAME "${OUTPUT}.new" "${OUTPUT}")
