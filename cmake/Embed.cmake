# Embeds the web client (web/ built into dist/) and the API description page
# (docs/swagger/ with the swagger-ui-dist package) into dorvex_lib.
#
# The generated assembly file pulls every file in with .incbin, so embedding
# costs no compile time; a C++ table beside it names each file. Both are
# rewritten only when the file list or a file's content changed.

enable_language(ASM)
find_program(DORVEX_NPM npm)

set(DORVEX_GEN_DIR ${CMAKE_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${DORVEX_GEN_DIR})
set(DORVEX_EMBED_DEPS)

# npm project in DIR: `npm ci` when node_modules is older than the lock file,
# then `npm run build` when BUILD is set.
function(dorvex_npm_step name dir build)
  file(GLOB top_inputs CONFIGURE_DEPENDS ${dir}/*.json ${dir}/*.html ${dir}/*.js ${dir}/*.ts ${dir}/*.mjs)
  file(GLOB_RECURSE tree_inputs CONFIGURE_DEPENDS ${dir}/src/* ${dir}/public/* ${dir}/swagger/*)
  set(stamp ${DORVEX_GEN_DIR}/${name}.stamp)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DDIR=${dir} -DNPM=${DORVEX_NPM} -DBUILD=${build}
            -P ${CMAKE_SOURCE_DIR}/cmake/NpmBuild.cmake
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${top_inputs} ${tree_inputs} ${CMAKE_SOURCE_DIR}/cmake/NpmBuild.cmake
    COMMENT "npm: ${name}"
    USES_TERMINAL)
  set(DORVEX_EMBED_DEPS ${DORVEX_EMBED_DEPS} ${stamp} PARENT_SCOPE)
endfunction()

if(DORVEX_BUILD_WEB)
  if(NOT DORVEX_NPM)
    message(FATAL_ERROR "DORVEX_BUILD_WEB needs npm (or configure with -DDORVEX_BUILD_WEB=OFF)")
  endif()
  if(EXISTS ${CMAKE_SOURCE_DIR}/web/package.json)
    dorvex_npm_step(web ${CMAKE_SOURCE_DIR}/web ON)
  endif()
  if(EXISTS ${CMAKE_SOURCE_DIR}/docs/package.json)
    dorvex_npm_step(docs ${CMAKE_SOURCE_DIR}/docs OFF)
  endif()
endif()

# Sets: name, directory, optional list of files (else everything below it).
set(DORVEX_EMBED_SETS_FILE ${DORVEX_GEN_DIR}/embed_sets.cmake)
file(WRITE ${DORVEX_EMBED_SETS_FILE} "
set(EMBED_SETS web swagger swagger)
set(EMBED_COMPRESS web)
set(EMBED_web_0_DIR \"${CMAKE_SOURCE_DIR}/dist\")
set(EMBED_swagger_0_DIR \"${CMAKE_SOURCE_DIR}/docs/swagger\")
set(EMBED_swagger_1_DIR \"${CMAKE_SOURCE_DIR}/docs/node_modules/swagger-ui-dist\")
set(EMBED_swagger_1_FILES swagger-ui.css swagger-ui-bundle.js swagger-ui-standalone-preset.js
    favicon-16x16.png favicon-32x32.png)
")

set(DORVEX_EMBED_OUT ${DORVEX_GEN_DIR}/embedded_files.S ${DORVEX_GEN_DIR}/embedded_files.cpp)
add_custom_target(dorvex_embed
  COMMAND ${CMAKE_COMMAND} -DSETS_FILE=${DORVEX_EMBED_SETS_FILE} -DOUT_DIR=${DORVEX_GEN_DIR}
          -P ${CMAKE_SOURCE_DIR}/cmake/EmbedGenerate.cmake
  BYPRODUCTS ${DORVEX_EMBED_OUT}
  DEPENDS ${DORVEX_EMBED_DEPS} ${CMAKE_SOURCE_DIR}/cmake/EmbedGenerate.cmake
  COMMENT "Embedding files"
  VERBATIM)
# The generated table must exist before the library is configured to build.
if(NOT EXISTS ${DORVEX_GEN_DIR}/embedded_files.cpp)
  execute_process(COMMAND ${CMAKE_COMMAND} -DSETS_FILE=${DORVEX_EMBED_SETS_FILE} -DOUT_DIR=${DORVEX_GEN_DIR}
                  -P ${CMAKE_SOURCE_DIR}/cmake/EmbedGenerate.cmake)
endif()
target_sources(dorvex_lib PRIVATE ${DORVEX_EMBED_OUT})
set_source_files_properties(${DORVEX_GEN_DIR}/embedded_files.cpp PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
add_dependencies(dorvex_lib dorvex_embed)
