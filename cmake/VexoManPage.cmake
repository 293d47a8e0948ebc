# Writes a tool's manual page from its --help text, compressed as Debian
# wants it (gzip -9n):
#   cmake -DTOOL=<program> -DNAME=<name> -DSUMMARY=<one line> -DVERSION=<v> -DOUT=<file.1.gz> -P VexoManPage.cmake
execute_process(COMMAND "${TOOL}" --help OUTPUT_VARIABLE help RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR help STREQUAL "")
  message(FATAL_ERROR "${TOOL} --help failed (${rc}): no manual page for ${NAME}")
endif()
# roff: a backslash is \e; a line starting with . or ' would be a request.
string(REPLACE "\\" "\\e" help "${help}")
string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" help "${help}")
string(REGEX REPLACE "\n$" "" help "${help}")
string(REPLACE "-" "\\-" name_escaped "${NAME}")
file(WRITE "${OUT_TEXT}" ".TH ${NAME} 1 \"\" \"${VERSION}\" \"vexo-shfe-md\"
.SH NAME
${name_escaped} \\- ${SUMMARY}
.SH DESCRIPTION
What \\fB${name_escaped} \\-\\-help\\fR prints:
.PP
.nf
${help}
.fi
.SH SEE ALSO
The README of the vexo-shfe-md sources.
")
find_program(GZIP gzip REQUIRED)
execute_process(COMMAND "${GZIP}" -9n -c "${OUT_TEXT}" OUTPUT_FILE "${OUT}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip of ${OUT_TEXT} failed")
endif()
