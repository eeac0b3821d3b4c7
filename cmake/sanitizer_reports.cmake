# The sanitizer build's reports folder (cmake/sanitize.cmake), run by ctest:
#   cmake -DREPORTS=<folder> -DACTION=clear -P sanitizer_reports.cmake   empties it
#   cmake -DREPORTS=<folder> -DACTION=check -P sanitizer_reports.cmake   prints every report in
#                                                                        it; fails if any
if(ACTION STREQUAL "clear")
  file(REMOVE_RECURSE ${REPORTS})
  file(MAKE_DIRECTORY ${REPORTS})
  return()
endif()

file(GLOB reports ${REPORTS}/*)
if(NOT reports)
  message("no sanitizer reports in ${REPORTS}")
  return()
endif()
foreach(report IN LISTS reports)
  file(READ ${report} text)
  message("== ${report}\n${text}")
endforeach()
list(LENGTH reports count)
message(FATAL_ERROR "${count} sanitizer reports in ${REPORTS} (above); "
                    "each file is named for the program and its process id")
