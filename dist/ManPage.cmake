# Writes one program's manual page from its own --help and --version, so the
# page can never tell other options than the program has. Run by the build:
#
#   cmake -DHELP2MAN=... -DPROGRAM_DIR=... -DPROGRAM=fusemark-cli -DSUMMARY=...
#         -DINCLUDES=<sections>.h2m,<more>.h2m -DOUTPUT=<page>.1.gz -P ManPage.cmake
#
# The commands a help lists (lines "  name  what it does", as under
# "Commands:") are found in it, and each one's own --help becomes a
# subsection of COMMAND OPTIONS, its own commands after it: a command added
# to the program is on the page without a word here. The page is compressed
# as Debian keeps manual pages.

foreach(var HELP2MAN PROGRAM_DIR PROGRAM SUMMARY INCLUDES OUTPUT)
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
set(text "")

function(run_help out)
  execute_process(COMMAND ${PROGRAM} ${ARGN} --help OUTPUT_VARIABLE help RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    string(JOIN " " words ${PROGRAM} ${ARGN})
    message(FATAL_ERROR "${words} --help failed (${status})")
  endif()
  set(${out} "${help}" PARENT_SCOPE)
endfunction()

# The names of the commands a help lists; an option's line starts with "-".
function(listed_commands out help)
  string(REGEX MATCHALL "\n  [a-z][a-z0-9-]*  " lines "\n${help}")
  set(names)
  foreach(line IN LISTS lines)
    string(STRIP "${line}" name)
    list(APPEND names ${name})
  endforeach()
  set(${out} ${names} PARENT_SCOPE)
endfunction()

# A command's help, kept as printed: roff's control characters at the start of
# a line and its escape character are made plain text, and hyphens are minus
# signs, as help2man writes them, so that options can be copied from the page.
function(append_command_help)
  run_help(help ${ARGN})
  listed_commands(commands "${help}")
  string(JOIN " " title ${PROGRAM} ${ARGN})
  string(REPLACE "-" "\\-" title "${title}")
  string(REPLACE "\\" "\\e" help "${help}")
  string(REPLACE "-" "\\-" help "${help}")
  # Each line is matched from its newline, since a regular expression's "^"
  # would match again wherever the previous replacement ended.
  string(REGEX REPLACE "\n([.'])" "\n\\\\&\\1" help "\n${help}")
  string(APPEND text ".SS \"${title}\"\n.nf${help}.fi\n")
  foreach(command IN LISTS commands)
    append_command_help(${ARGN} ${command})
  endforeach()
  set(text "${text}" PARENT_SCOPE)
endfunction()

run_help(help)
listed_commands(commands "${help}")
if(commands)
  string(APPEND text "[COMMAND OPTIONS]\n")
  foreach(command IN LISTS commands)
    append_command_help(${command})
  endforeach()
  file(WRITE "${sections}" "${text}")
  set(include_options "--include=${sections}")
endif()
string(REPLACE "," ";" INCLUDES "${INCLUDES}")
foreach(include IN LISTS INCLUDES)
  list(APPEND include_options "--include=${include}")
endforeach()

# The page is named after the program's file, and its version is the one the
# program tells, whatever name the program shows itself under.
execute_process(COMMAND ${PROGRAM} --version OUTPUT_VARIABLE version RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --version failed (${status})")
endif()
string(REGEX REPLACE ".* ([^ \n]+)\n?$" "\\1" version "${version}")

execute_process(COMMAND ${HELP2MAN} --no-info --section=1 "--name=${SUMMARY}" "--version-string=${version}"
                        ${include_options} "--output=${work}/${page}.1" ${PROGRAM}
                RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "help2man ${PROGRAM} failed (${status}): ${errors}")
endif()
execute_process(COMMAND gzip -9 -n -f "${work}/${page}.1" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gzip ${page}.1 failed (${status})")
endif()
