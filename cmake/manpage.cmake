# Manual pages made at build time by help2man from a program's own --help
# and --version, so that the page and the help never disagree.
#
#   vk_man_page(TARGET <executable> SECTION <n> [HELP_OPTION <option>] [NAME <one-line description>])
#
# writes <build dir>/man/<target>.<n> as part of the default build, again
# whenever the program is rebuilt, and installed to
# <mandir>/man<n> (GNUInstallDirs). HELP_OPTION is what prints the full help
# to standard output ("--help" unless given); NAME is the text after the
# program's name in the page's NAME section. help2man reads "Options:",
# "Commands:" and "Examples:" sections of the help as sections of the page.
# Without help2man (scripts/install-deps installs it) no page is made and
# configuring says so. Every page made is listed, one "page|program|help
# option|name" line each, in <build dir>/man/pages.txt for the test that
# renders them (tests/manpages).
cmake_policy(VERSION 3.25)

find_program(HELP2MAN_EXECUTABLE help2man)
if(NOT HELP2MAN_EXECUTABLE)
  message(STATUS "help2man not found: no manual pages are made (scripts/install-deps installs it)")
endif()
set(VK_MAN_DIR ${CMAKE_BINARY_DIR}/man)

function(vk_man_page)
  cmake_parse_arguments(MAN "" "TARGET;SECTION;HELP_OPTION;NAME" "" ${ARGN})
  if(NOT MAN_TARGET OR NOT MAN_SECTION)
    message(FATAL_ERROR "vk_man_page: TARGET and SECTION are required")
  endif()
  if(NOT MAN_HELP_OPTION)
    set(MAN_HELP_OPTION "--help")
  endif()
  if(NOT MAN_NAME)
    set(MAN_NAME "${MAN_TARGET}")
  endif()
  set(page ${VK_MAN_DIR}/${MAN_TARGET}.${MAN_SECTION})
  if(NOT HELP2MAN_EXECUTABLE)
    return()
  endif()
  set_property(GLOBAL APPEND PROPERTY VK_MAN_PAGES
               "${page}|$<TARGET_FILE:${MAN_TARGET}>|${MAN_HELP_OPTION}|${MAN_NAME}")
  # help2man runs the program from the build tree; its page gets the date
  # of SOURCE_DATE_EPOCH when that is set, as a reproducible build wants.
  # The footer names the version without the commit, which would not fit.
  add_custom_command(OUTPUT ${page}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${VK_MAN_DIR}
                     COMMAND ${HELP2MAN_EXECUTABLE} --no-info --help-option=${MAN_HELP_OPTION} --version-option=--version
                             --section=${MAN_SECTION} --name=${MAN_NAME} "--source=${MAN_TARGET} ${PROJECT_VERSION}"
                             --output=${page} $<TARGET_FILE:${MAN_TARGET}>
                     DEPENDS ${MAN_TARGET}
                     COMMENT "Manual page ${MAN_TARGET}(${MAN_SECTION})"
                     VERBATIM)
  add_custom_target(man_${MAN_TARGET} ALL DEPENDS ${page})
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${MAN_SECTION})
endfunction()

# The list of pages for the test, written once every vk_man_page call of
# the tree has been made (the top directory's end).
function(vk_write_man_page_list)
  get_property(pages GLOBAL PROPERTY VK_MAN_PAGES)
  list(JOIN pages "\n" text)
  file(GENERATE OUTPUT ${VK_MAN_DIR}/pages.txt CONTENT "${text}\n")
endfunction()
