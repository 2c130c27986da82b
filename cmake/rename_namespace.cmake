# Moves generated protobuf code from namespace FROM into FROM::pb, so that the
# exchange protocol's messages (exchange.Ticker on the wire) do not collide with
# the model's records of the same names. Wire names are untouched.
# Usage: cmake -DFROM=exchange -DFILES=a.pb.h,a.pb.cc -P rename_namespace.cmake
string(REPLACE "," ";" FILES "${FILES}")
foreach(file ${FILES})
  file(READ ${file} text)
  string(REGEX REPLACE "\nnamespace ${FROM} {\n" "\nnamespace ${FROM} { namespace pb {\n" text "${text}")
  string(REGEX REPLACE "\n}  // namespace ${FROM}\n" "\n}}  // namespace ${FROM}::pb\n" text "${text}")
  string(REPLACE "::${FROM}::" "::${FROM}::pb::" text "${text}")
  file(WRITE ${file} "${text}")
endforeach()
