# Fails when a built setup bundle holds resources other than the ones its
# sources and the build's resource steps give it: a stale bundle would have
# the tests and the demo try what is no longer in the tree.
#   -DCONTENTS=<bundle>/Contents -DSOURCE=<source tree> -DBUILT=<build tree>
file(GLOB screens "${SOURCE}/resources/screens/*.json")
file(GLOB images "${BUILT}/resources/images/*.png")
set(stale "")
foreach(file "${SOURCE}/resources/Settings.json" "${BUILT}/resources/Strings.bin" ${screens} ${images})
  get_filename_component(name "${file}" NAME)
  set(copy "${CONTENTS}/Resources/${name}")
  if(NOT EXISTS "${copy}")
    list(APPEND stale "${name} (missing)")
    continue()
  endif()
  file(SHA256 "${file}" wanted)
  file(SHA256 "${copy}" held)
  if(NOT wanted STREQUAL held)
    list(APPEND stale "${name}")
  endif()
endforeach()
if(stale)
  message(FATAL_ERROR "${CONTENTS} is stale: ${stale}")
endif()
