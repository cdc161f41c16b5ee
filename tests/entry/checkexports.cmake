# Checks libpelora.dll's export table: exactly request, InitPeloraServer and UninitPeloraServer,
# by their plain names (no @N of stdcall, no leading underscore, no C++ mangling), and no other
# entry, named or by ordinal only.
#   cmake -DOBJDUMP=<objdump> -DMODULE=<libpelora.dll> -P checkexports.cmake
cmake_minimum_required(VERSION 3.16)
execute_process(COMMAND ${OBJDUMP} -p ${MODULE} OUTPUT_VARIABLE dump RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${MODULE} failed (${status})")
endif()

# The names, from the [Ordinal/Name Pointer] table up to the blank line that ends it: each line
# "\t[   N] name" becomes "name;" (brackets never reach a CMake list, which would take them in).
string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table\n([^\n]+\n)*" table "${dump}")
string(REPLACE "[Ordinal/Name Pointer] Table\n" "" table "${table}")
string(REGEX REPLACE "[ \t]*\\[ *[0-9]+\\] ([^\n]*)\n" "\\1;" names "${table}")
list(REMOVE_ITEM names "")
list(SORT names)

# Every address the table exports, named or not.
string(REGEX MATCH "Export Address Table[ \t]+([0-9a-fA-F]+)" count_line "${dump}")
math(EXPR addresses "0x${CMAKE_MATCH_1}")

set(expected InitPeloraServer UninitPeloraServer request)
if(NOT names STREQUAL expected OR NOT addresses EQUAL 3)
  message(FATAL_ERROR "${MODULE} exports ${addresses} address(es), named: ${names}\n"
    "expected exactly: ${expected}")
endif()
message(STATUS "${MODULE} exports ${names}")
