# Writes one program's manual page from its own --help and --version, so the
# page can never tell other options than the program has. Run by the build:
#
#   cmake -DHELP2MAN=... -DPROGRAM_DIR=... -DPROGRAM=fusemark-cli -DSUMMARY=...
#         -DINCLUDE=<sections>.h2m [-DCOMMANDS=read,write,...] -DOUTPUT=<page>.1.gz
#         -P ManPage.cmake
#
# With COMMANDS, each command's own --help becomes a subsection of COMMAND
# OPTIONS. The page is compressed as Debian keeps manual pages.

foreach(var HELP2MAN PROGRAM_DIR PROGRAM SUMMARY INCLUDE OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "ManPage.cmake: ${var} is not set")
  endif()
endforeach()

# The program is run by its bare name, so that its usage lines name it and not
# the build folder it sits in. A program built with a sanitizer must not end
# in a leak report: the page is about its options.
set(ENV{PATH} "${PROGRAM_DIR}:$ENV{PATH}")
set(ENV{ASAN_OPTIONS} "detect_leaks=0")
unset(ENV{DISPLAY})
unset(ENV{WAYLAND_DISPLAY})
unset(ENV{QT_QPA_PLATFORM})

get_filename_component(work "${OUTPUT}" DIRECTORY)
get_filename_component(page "${OUTPUT}" NAME_WE)
set(sections "${work}/${page}.h2m")
file(READ "${INCLUDE}" text)

# A command's help, kept as printed: roff's control characters at the start of
# a line and its escape character are made plain text.
function(append_command_help command)
  execute_process(COMMAND ${PROGRAM} ${command} --help
                  OUTPUT_VARIABLE help RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} ${command} --help failed (${status})")
  endif()
  string(REPLACE "\\" "\\e" help "${help}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" help "${help}")
  string(APPEND text "\n.SS \"${PROGRAM} ${command}\"\n.nf\n${help}.fi\n")
  set(text "${text}" PARENT_SCOPE)
endfunction()

if(COMMANDS)
  string(REPLACE "," ";" COMMANDS "${COMMANDS}")
  string(APPEND text "\n[COMMAND OPTIONS]\n")
  foreach(command IN LISTS COMMANDS)
    append_command_help(${command})
  endforeach()
endif()
file(WRITE "${sections}" "${text}")

# The page is named after the program's file, and its version is the one the
# program tells, whatever name the program shows itself under.
execute_process(COMMAND ${PROGRAM} --version OUTPUT_VARIABLE version RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --version failed (${status})")
endif()
string(REGEX REPLACE ".* ([^ \n]+)\n?$" "\\1" version "${version}")

execute_process(COMMAND ${HELP2MAN} --no-info --section=1 "--name=${SUMMARY}" "--version-string=${version}"
                        "--include=${sections}" "--output=${work}/${page}.1" ${PROGRAM}
                RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "help2man ${PROGRAM} failed (${status}): ${errors}")
endif()
execute_process(COMMAND gzip -9 -n -f "${work}/${page}.1" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gzip ${page}.1 failed (${status})")
endif()
