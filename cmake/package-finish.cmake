# Run by CPack on the staging tree before it makes the Debian package, to leave it as Debian's
# own tools would: the programs (already stripped of their symbols) lose the .comment and .note
# sections too, and the manual pages and the documentation are compressed with gzip -9n (no
# name, no time stamp, so the same tree gives the same package). Every program in usr/bin and
# every page under usr/share/man is taken, so programs added later need nothing here.
set(staged "${CPACK_TEMPORARY_DIRECTORY}")
find_program(strip_program strip REQUIRED)

file(GLOB programs LIST_DIRECTORIES false "${staged}/usr/bin/*")
foreach(file IN LISTS programs)
  file(READ "${file}" magic LIMIT 4 HEX)
  if(magic STREQUAL "7f454c46")  # ELF
    execute_process(COMMAND ${strip_program} --remove-section=.comment --remove-section=.note
                            "${file}" RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "strip ${file}: ${status}")
    endif()
  endif()
endforeach()

file(GLOB_RECURSE docs LIST_DIRECTORIES false "${staged}/usr/share/*")
foreach(file IN LISTS docs)
  if(file MATCHES "/usr/share/man/.*\\.[0-9]$"
     OR file MATCHES "/usr/share/doc/tarkel/(README\\.md|changelog)$")
    execute_process(COMMAND gzip -9nf "${file}" RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "gzip ${file}: ${status}")
    endif()
  endif()
endforeach()
