# The web front end: with node and npm present, `npm ci` (when node_modules is
# missing or the lock file changed), the typed client generated from the
# command descriptions, the type check and the Vite build into frontend/dist.
# Without them, or with BRELVO_BUILD_FRONTEND off, an existing frontend/dist
# is embedded as it is, else the placeholder pages.
#
# Sets BRELVO_FRONTEND_DIST, and BRELVO_FRONTEND_STAMP (the file the build
# step writes last) when the front end is built here.
option(BRELVO_BUILD_FRONTEND "Build the web front end with node and npm when they are present" ON)

set(BRELVO_FRONTEND_SOURCE ${PROJECT_SOURCE_DIR}/frontend)
set(BRELVO_FRONTEND_STAMP "")
find_program(BRELVO_NODE node)
find_program(BRELVO_NPM npm)

if(BRELVO_BUILD_FRONTEND AND BRELVO_NODE AND BRELVO_NPM)
  set(fe ${BRELVO_FRONTEND_SOURCE})
  set(out ${PROJECT_BINARY_DIR}/frontend)
  file(MAKE_DIRECTORY ${out})

  # node_modules/.package-lock.json is npm's own record of an install: it is
  # missing without node_modules and older than a lock file that changed.
  # scripts/setup may have installed them already: then nothing is done.
  add_custom_command(
    OUTPUT ${fe}/node_modules/.package-lock.json
    COMMAND sh -c "[ node_modules/.package-lock.json -nt package-lock.json ] || \"$0\" ci --no-audit --no-fund --loglevel=error" ${BRELVO_NPM}
    DEPENDS ${fe}/package.json ${fe}/package-lock.json
    WORKING_DIRECTORY ${fe}
    COMMENT "Installing the front end's npm packages"
    VERBATIM)

  add_custom_command(
    OUTPUT ${out}/commands.json
    COMMAND brelvo-describe-commands ${out}/commands.json
    DEPENDS brelvo-describe-commands
    COMMENT "Describing the commands for the front end"
    VERBATIM)

  file(GLOB_RECURSE fe_sources CONFIGURE_DEPENDS
    ${fe}/src/*.ts ${fe}/src/*.css ${fe}/*.html ${fe}/scripts/*.mjs ${fe}/public/*
    ${PROJECT_SOURCE_DIR}/lib/locales/messages/*.json)
  list(FILTER fe_sources EXCLUDE REGEX "/src/generated/")
  set(BRELVO_FRONTEND_STAMP ${out}/dist.stamp)
  add_custom_command(
    OUTPUT ${BRELVO_FRONTEND_STAMP}
    COMMAND ${BRELVO_NODE} scripts/gen-bindings.mjs ${out}/commands.json src/generated/bindings.ts
    COMMAND ${fe}/node_modules/.bin/tsc --noEmit -p ${fe}/tsconfig.json
    COMMAND ${fe}/node_modules/.bin/vite build --logLevel warn
    COMMAND ${CMAKE_COMMAND} -E touch ${BRELVO_FRONTEND_STAMP}
    DEPENDS ${fe}/node_modules/.package-lock.json ${out}/commands.json ${fe_sources}
      ${fe}/tsconfig.json ${fe}/vite.config.ts
    WORKING_DIRECTORY ${fe}
    COMMENT "Building the front end into frontend/dist"
    VERBATIM)
  add_custom_target(brelvo_frontend DEPENDS ${BRELVO_FRONTEND_STAMP})
  set(BRELVO_FRONTEND_DIST ${fe}/dist)
elseif(EXISTS ${BRELVO_FRONTEND_SOURCE}/dist/index.html)
  set(BRELVO_FRONTEND_DIST ${BRELVO_FRONTEND_SOURCE}/dist)
else()
  if(BRELVO_BUILD_FRONTEND)
    message(STATUS "node or npm not found: the placeholder pages are embedded")
  endif()
  set(BRELVO_FRONTEND_DIST ${BRELVO_FRONTEND_SOURCE}/placeholder)
endif()
