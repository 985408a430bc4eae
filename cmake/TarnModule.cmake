# tarn_add_module(TARGET NAME <API file name> SOURCES <file>... LINK <library>...
#                 [INCLUDES <folder>...]): one module of the module folder,
# <NAME>.so. Every module is built the same way: the two functions that hand
# its tables to the host (frame/module_tables.cpp) are added to its sources,
# and nothing else is exported; the build tree's module folder holds it next
# to lib/, and it is installed into the private module folder. An undefined
# symbol fails the link rather than the host's dlopen.
function(tarn_add_module target)
  cmake_parse_arguments(PARSE_ARGV 1 MODULE "" "NAME" "SOURCES;LINK;INCLUDES")
  if(NOT MODULE_NAME OR NOT MODULE_SOURCES)
    message(FATAL_ERROR "tarn_add_module(${target}): NAME and SOURCES are required")
  endif()
  add_library(${target} MODULE ${MODULE_SOURCES} ${PROJECT_SOURCE_DIR}/frame/module_tables.cpp)
  target_include_directories(${target} PRIVATE ${MODULE_INCLUDES})
  target_link_libraries(${target} PRIVATE ${MODULE_LINK})
  set_target_properties(${target} PROPERTIES
    PREFIX "" OUTPUT_NAME "${MODULE_NAME}" SUFFIX ".so"
    LIBRARY_OUTPUT_DIRECTORY ${TARN_MODULE_OUTPUT_DIR}
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
    BUILD_RPATH "$ORIGIN/../.." INSTALL_RPATH "$ORIGIN/../..")
  target_link_options(${target} PRIVATE -Wl,--no-undefined)
  tarn_warnings(${target})
  install(TARGETS ${target} LIBRARY DESTINATION ${TARN_MODULE_INSTALL_DIR})
endfunction()

# tarn_add_module_folder(NAME <API file name> TABLES <file> LINK <library>...):
# a module whose folder holds its handlers and its exported tables. Every
# source of the folder but TABLES makes <folder>'s core, a static library
# (ondel_<folder>_core) that the module and the unit tests link, with the
# folder's include/ public; the module ondel_<folder> is TABLES on that core.
function(tarn_add_module_folder)
  cmake_parse_arguments(PARSE_ARGV 0 FOLDER "" "NAME;TABLES" "LINK")
  if(NOT FOLDER_NAME OR NOT FOLDER_TABLES)
    message(FATAL_ERROR "tarn_add_module_folder: NAME and TABLES are required")
  endif()
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  set(core ondel_${folder}_core)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${FOLDER_TABLES})
  add_library(${core} STATIC ${sources})
  target_include_directories(${core} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${core} PUBLIC ${FOLDER_LINK})
  set_target_properties(${core} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  tarn_warnings(${core})
  tarn_add_module(ondel_${folder} NAME "${FOLDER_NAME}"
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/${FOLDER_TABLES}
    LINK ${core})
endfunction()
