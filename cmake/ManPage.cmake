# Writes a compressed man page from a program's --help and --version with help2man, with a
# section per subcommand holding that subcommand's --help. Run with cmake -P:
#   -DHELP2MAN=... -DGZIP=... -DPROGRAM=path -DNAME=tolvan-sim -DSUMMARY="one line"
#   -DSUBCOMMANDS="run;client" -DWORK_DIR=dir -DOUTPUT=dir/tolvan-sim.1.gz -DVERSION=0.2.0
#   -DEXTRA_SECTIONS=file   (optional: more help2man include sections, e.g. [FILES])
cmake_minimum_required(VERSION 3.16)

set(include_file ${WORK_DIR}/${NAME}.h2m)
set(text "")
if(SUBCOMMANDS)
  string(APPEND text "[COMMANDS]\n")
  foreach(sub IN LISTS SUBCOMMANDS)
    execute_process(COMMAND ${PROGRAM} ${sub} --help
      OUTPUT_VARIABLE help RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "${PROGRAM} ${sub} --help failed (${rc})")
    endif()
    # roff: backslashes escaped, a line's leading dot or quote made literal.
    string(REPLACE "\\" "\\e" help "${help}")
    string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" help "${help}")
    # The units' two non-ASCII signs as roff glyphs, readable in every locale.
    string(REPLACE "·" "\\[md]" help "${help}")
    string(REPLACE "²" "\\[S2]" help "${help}")
    string(APPEND text ".SS \"${NAME} ${sub}\"\n.nf\n${help}.fi\n")
  endforeach()
endif()
if(EXTRA_SECTIONS AND EXISTS ${EXTRA_SECTIONS})
  file(READ ${EXTRA_SECTIONS} extra)
  string(APPEND text "${extra}")
endif()
# help2man refuses an include file with no section in it.
set(include_option "")
if(NOT text STREQUAL "")
  file(WRITE ${include_file} "${text}")
  set(include_option "--include=${include_file}")
endif()

set(page ${WORK_DIR}/${NAME}.1)
# A program without --version still gets its page, under the project's version.
set(version_option "")
execute_process(COMMAND ${PROGRAM} --version OUTPUT_QUIET ERROR_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  set(version_option "--version-string=${VERSION}")
endif()
execute_process(COMMAND ${HELP2MAN} --no-info --no-discard-stderr --section=1 ${version_option}
    --name=${SUMMARY} ${include_option} --output=${page} ${PROGRAM}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "help2man ${PROGRAM} failed (${rc})")
endif()
# -n: no name or time stamp in the archive, so the page is the same on every build.
execute_process(COMMAND ${GZIP} -9n -c ${page} OUTPUT_FILE ${OUTPUT} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip ${page} failed (${rc})")
endif()
