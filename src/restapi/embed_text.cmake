# Build-time step: writes a C++ source that defines `kestrane::restapi::NAME` as a string_view
# over the bytes of INPUT, kept byte for byte (a raw string literal cannot hold the delimiter
# chosen here, which the document never contains).
#
#   cmake -DINPUT=extensions.json -DOUTPUT=extension_document.cpp -DNAME=ExtensionsJSON
#         -DHEADER=restapi/extension_document.h -P embed_text.cmake
file(READ "${INPUT}" content)
set(delimiter "kestrane_text")
string(FIND "${content}" ")${delimiter}\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} contains the raw string delimiter ${delimiter}")
endif()
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT}. Do not edit.\n"
  "#include \"${HEADER}\"\n\n"
  "namespace kestrane::restapi {\n"
  "namespace {\n"
  "constexpr char kText[] = R\"${delimiter}(${content})${delimiter}\";\n"
  "}  // namespace\n\n"
  "constinit const std::string_view ${NAME}{kText, sizeof kText - 1};\n\n"
  "}  // namespace kestrane::restapi\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
