# tolvan_xmlrpc_c: xmlrpc-c's C++ library (the XML-RPC encoding only). xmlrpc-c ships no
# pkg-config or CMake file for it; ask its config tool, once for every user.
if(NOT TARGET tolvan_xmlrpc_c)
  find_program(XMLRPC_C_CONFIG xmlrpc-c-config REQUIRED)
  execute_process(
    COMMAND ${XMLRPC_C_CONFIG} c++2 --libs
    OUTPUT_VARIABLE XMLRPC_C_LIBS
    OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE XMLRPC_C_CONFIG_RESULT)
  if(NOT XMLRPC_C_CONFIG_RESULT EQUAL 0)
    message(FATAL_ERROR "xmlrpc-c-config c++2 --libs failed")
  endif()
  separate_arguments(XMLRPC_C_LIBS UNIX_COMMAND "${XMLRPC_C_LIBS}")
  add_library(tolvan_xmlrpc_c INTERFACE)
  target_link_libraries(tolvan_xmlrpc_c INTERFACE ${XMLRPC_C_LIBS})
endif()
