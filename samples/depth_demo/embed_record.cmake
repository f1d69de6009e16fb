# Writes the bytes of a model record as constants of the sample program:
#   cmake -DRECORD=<fastdepth.model> -DOUTPUT=<fastdepth_record.cpp> -P embed_record.cmake
# The program's start-up code fills its record from them (main.cpp).
file(READ "${RECORD}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
set(lines "")
foreach(offset RANGE 0 ${digits} 32)
  string(SUBSTRING "${hex}" ${offset} 32 chunk)
  if(chunk STREQUAL "")
    break()
  endif()
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1', " chunk "${chunk}")
  string(STRIP "${chunk}" chunk)
  string(APPEND lines "    ${chunk}\n")
endforeach()
file(WRITE "${OUTPUT}.tmp"
  "// The exported model record of depth_demo, written at build time by embed_record.cmake.\n"
  "#include <cstddef>\n\n"
  "extern const char kFastdepthRecord[];\n"
  "extern const std::size_t kFastdepthRecordSize;\n\n"
  "const char kFastdepthRecord[] = {\n${lines}};\n"
  "const std::size_t kFastdepthRecordSize = ${size};\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
