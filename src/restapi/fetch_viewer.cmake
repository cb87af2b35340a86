# Build-time step: fetches the documentation viewer (the npm package redoc, at the pinned version)
# through npm, checks the package's SHA-256, and unpacks the standalone bundle and its licence
# files into OUTDIR.
#
#   cmake -DVERSION=2.5.0 -DSHA256=<hex> -DOUTDIR=<dir> -P fetch_viewer.cmake
#
# npm answers from its cache when it holds the package, so a rebuild needs no network.
find_program(NPM npm)
if(NOT NPM)
  message(FATAL_ERROR "npm not found: run scripts/install-deps, or configure with -DKESTRANE_DOCS_VIEWER=OFF")
endif()
set(work "${OUTDIR}/fetch")
file(REMOVE_RECURSE "${work}")
file(MAKE_DIRECTORY "${work}")
execute_process(
  COMMAND "${NPM}" pack "redoc@${VERSION}" --pack-destination "${work}" --silent --no-fund --no-audit
  WORKING_DIRECTORY "${work}"
  RESULT_VARIABLE packed
  OUTPUT_QUIET
  ERROR_VARIABLE npm_error)
set(tarball "${work}/redoc-${VERSION}.tgz")
if(NOT packed EQUAL 0 OR NOT EXISTS "${tarball}")
  message(FATAL_ERROR "npm pack redoc@${VERSION} failed: ${npm_error}")
endif()
file(SHA256 "${tarball}" actual)
if(NOT actual STREQUAL SHA256)
  message(FATAL_ERROR "redoc-${VERSION}.tgz has SHA-256 ${actual}, expected ${SHA256}")
endif()
file(ARCHIVE_EXTRACT INPUT "${tarball}" DESTINATION "${work}"
     PATTERNS package/LICENSE package/bundles/redoc.standalone.js package/bundles/redoc.standalone.js.LICENSE.txt)
file(COPY_FILE "${work}/package/LICENSE" "${OUTDIR}/LICENSE")
file(COPY_FILE "${work}/package/bundles/redoc.standalone.js.LICENSE.txt" "${OUTDIR}/redoc.standalone.js.LICENSE.txt")
# Last: the bundle is the step's output, so a failed step leaves none behind.
file(COPY_FILE "${work}/package/bundles/redoc.standalone.js" "${OUTDIR}/redoc.standalone.js")
file(REMOVE_RECURSE "${work}")
