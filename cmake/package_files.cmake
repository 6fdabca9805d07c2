# Writes the package's version (version.txt), changelog (changelog.gz) and man pages
# (tolvane-agent.1.gz, tolvane-relay.1.gz) for the commit in SRC, into OUT. Each file is only
# rewritten when its content changes.
set(version "${BASE_VERSION}")
set(subject "built from a source tree without its history")
set(date "")
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS "${SRC}/.git")
  set(ENV{TZ} "UTC")
  execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%cd.%h --date=format-local:%Y%m%d%H%M%S
                  WORKING_DIRECTORY ${SRC} OUTPUT_VARIABLE stamp OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%s WORKING_DIRECTORY ${SRC}
                  OUTPUT_VARIABLE subject OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%cD WORKING_DIRECTORY ${SRC}
                  OUTPUT_VARIABLE date OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct WORKING_DIRECTORY ${SRC}
                  OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  # help2man dates the page with it, so the page stays the same from build to build.
  if(epoch)
    set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
  endif()
  execute_process(COMMAND ${GIT_EXECUTABLE} status --porcelain --untracked-files=no WORKING_DIRECTORY ${SRC}
                  OUTPUT_VARIABLE changes OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(stamp)
    set(version "${BASE_VERSION}+git${stamp}")
    if(changes)
      string(APPEND version "+changes")
    endif()
  endif()
endif()
if(NOT date)
  string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
endif()
# One line of the change log: the commit's subject, shortened.
string(LENGTH "${subject}" n)
if(n GREATER 70)
  string(SUBSTRING "${subject}" 0 67 subject)
  string(APPEND subject "...")
endif()

function(write_if_changed path content)
  if(EXISTS "${path}")
    file(READ "${path}" old)
    if(old STREQUAL content)
      return()
    endif()
  endif()
  file(WRITE "${path}" "${content}")
endfunction()

# PATH.gz with the content (PATH keeps it in plain text to compare with next time).
function(write_gz path content)
  if(EXISTS "${path}" AND EXISTS "${path}.gz")
    file(READ "${path}" old)
    if(old STREQUAL content)
      return()
    endif()
  endif()
  file(WRITE "${path}" "${content}")
  execute_process(COMMAND gzip -9nc "${path}" OUTPUT_FILE "${path}.gz" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip ${path} failed")
  endif()
endfunction()

file(MAKE_DIRECTORY "${OUT}")
write_if_changed("${OUT}/version.txt" "${version}\n")

set(changelog "tolvane (${version}) unstable; urgency=medium\n\n  * ${subject}\n\n -- Tolvane developers <dev@tolvane.net>  ${date}\n")
write_gz("${OUT}/changelog" "${changelog}")

if(NOT HELP2MAN)
  message(FATAL_ERROR "help2man is missing (it makes the man pages): bash scripts/setup.sh relay")
endif()
foreach(prog IN ITEMS AGENT RELAY)
  set(bin "${${prog}}")
  get_filename_component(name "${bin}" NAME)
  if(name STREQUAL "tolvane-agent")
    set(what "reach this computer's desktop from anywhere through a Tolvane relay")
  else()
    set(what "the relay that Tolvane agents and their paired phones meet at")
  endif()
  execute_process(COMMAND ${HELP2MAN} --no-info --no-discard-stderr --section=1 --source=Tolvane
                          "--version-string=${version}" "--name=${what}"
                          "sh ${SRC}/packaging/help_for_man.sh ${bin}"
                  OUTPUT_VARIABLE page RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "help2man ${name}: ${err}")
  endif()
  write_gz("${OUT}/${name}.1" "${page}")
endforeach()
