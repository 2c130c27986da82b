# Registration of exchange connectors and of their fake exchanges.
#
# tarnwell_connector(<name> SOURCES ... [TESTS ...] [TEST_LIBS ...]) builds
# exchange/<name>/ as the library exchange_<name> on the connector base and
# adds it to tarnwell_connectors, which every program that serves exchanges
# links (tarnwell, the end-to-end tests). A connector registers its exchange
# keys from static objects, so it is linked whole.
#
# tarnwell_fake_exchange(<name> SOURCES ...) builds testkit/<name>/ as the
# library testkit_<name> and adds it to tarnwell_fakes, which tarnwell-sim and
# the end-to-end tests link.
add_library(tarnwell_connectors INTERFACE)
add_library(tarnwell_fakes INTERFACE)
set_property(GLOBAL PROPERTY TARNWELL_CONNECTOR_NAMES "")

function(tarnwell_connector name)
  cmake_parse_arguments(ARG "" "" "SOURCES;TESTS;TEST_LIBS;LIBS" ${ARGN})
  set(lib exchange_${name})
  add_library(${lib} ${ARG_SOURCES})
  target_link_libraries(${lib} PUBLIC exchange_base exchange_codec PRIVATE ${ARG_LIBS})
  target_link_libraries(tarnwell_connectors INTERFACE $<LINK_LIBRARY:WHOLE_ARCHIVE,${lib}>)
  set_property(GLOBAL APPEND PROPERTY TARNWELL_CONNECTOR_NAMES ${name})
  if(BUILD_TESTING AND ARG_TESTS)
    add_executable(${lib}_test ${ARG_TESTS})
    target_link_libraries(${lib}_test $<LINK_LIBRARY:WHOLE_ARCHIVE,${lib}> ${ARG_TEST_LIBS}
      GTest::gtest_main)
    gtest_discover_tests(${lib}_test PROPERTIES TIMEOUT 120)
  endif()
endfunction()

function(tarnwell_fake_exchange name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  set(lib testkit_${name})
  add_library(${lib} ${ARG_SOURCES})
  target_link_libraries(${lib} PUBLIC testkit_venue ${ARG_LIBS})
  target_link_libraries(tarnwell_fakes INTERFACE $<LINK_LIBRARY:WHOLE_ARCHIVE,${lib}>)
endfunction()
